/*
 * Turns the worker's counters and gauge values into one page of Prometheus text. render_metrics
 * owns the output string and the writer appends to it by reference, so the text follows the order
 * of the calls. A family's header must come before its samples, and its samples must stay
 * together: counter and gauge see to that for a single series, while labelled families call family
 * first and then sample for each label set. The counters are only read.
 */
#include "metrics/exposition.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "net/datagram_kinds.h"

namespace {

// Appends at once to a string it does not own, which must outlive it. Code that appends to the
// same string directly therefore lands in sequence.
class writer {
public:
    explicit writer(std::string& out) : out_(out) {}

    // The help text goes out unescaped, so it must hold no line feed or backslash: a line feed
    // would end the HELP line early and leave the remainder as a line of its own.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // The labels must arrive already rendered with their braces; the empty default gives a bare
    // name, as in "zorvcron_db_up 1".
    void sample(const char* name, uint64_t value, std::string_view labels = {}) {
        out_ += name;
        out_ += labels;
        // A blank, at most 20 digits, the line feed and the NUL take 23 bytes, so no 64-bit value
        // is cut.
        char buf[32];
        std::snprintf(buf, sizeof buf, " %" PRIu64 "\n", value);
        out_ += buf;
    }

    void counter(const char* name, const char* help, uint64_t value) {
        family(name, "counter", help);
        sample(name, value);
    }

    void gauge(const char* name, const char* help, uint64_t value) {
        family(name, "gauge", help);
        sample(name, value);
    }

private:
    std::string& out_;
};

using label_pair = std::pair<const char*, std::string_view>;

// Values are escaped here but keys are not, so a key must be a valid label name. The pairs
// provider, 3 and outcome, error give {provider="3",outcome="error"}.
std::string labels(std::initializer_list<label_pair> pairs) {
    std::string out = "{";
    for (const auto& [key, value] : pairs) {
        if (out.size() > 1) out += ',';
        out += std::string(key) + "=\"" + escape_label_value(value) + "\"";
    }
    return out + "}";
}

std::string label(const char* key, std::string_view value) { return labels({{key, value}}); }

// Microseconds as seconds, exactly.
std::string seconds(uint64_t us) {
    char buf[48];
    // The remainder is a fraction, so it is padded to six digits: 2500 us gives 0.002500, where an
    // unpadded 2500 would read as a quarter of a second.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
    return buf;
}

// A bucket bound as a short decimal: 0.0005, 0.001, 2.5, 1.
std::string bound(uint32_t us) {
    // The text has a point before its last six digits, so stripping zeros stops there at the
    // latest and whole seconds keep theirs: 10000000 gives "10.000000", then "10.", then "10",
    // while 2500 gives "0.0025".
    std::string s = seconds(us);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Prometheus buckets are cumulative, while statement_buckets holds separate counts, so a running
// total is written: counts of 3, 2 and 0 appear as 3, 5 and 5. After the last bucket that total
// also serves as the count, which the format requires to equal the +Inf bucket.
void statement_histogram(writer& w, std::string& out, const db_counters& m) {
    const char* name = "zorvcron_db_statement_duration_seconds";
    w.family(name, "histogram", "Time of the database statements that succeeded, from sending to the stored result.");
    uint64_t cumulative = 0;
    for (size_t b = 0; b < m.statement_buckets.size(); ++b) {
        cumulative += m.statement_buckets[b];
        // A bucket past the last bound has no upper limit and takes the label +Inf.
        std::string le = b < m.statement_bounds_us.size() ? bound(m.statement_bounds_us[b]) : "+Inf";
        w.sample("zorvcron_db_statement_duration_seconds_bucket", cumulative, label("le", le));
    }
    // Appended directly because sample takes whole numbers only and the sum has a fraction; `out`
    // must be the string `w` writes to, or this line would land elsewhere.
    out += "zorvcron_db_statement_duration_seconds_sum " + seconds(m.statement_us_sum) + "\n";
    w.sample("zorvcron_db_statement_duration_seconds_count", cumulative);
}

// Both outcomes of each provider with series of its own, in id order, then
// "other" once providers beyond the limit reported.
void provider_results_family(writer& w, const provider_sends& p) {
    const char* name = "zorvcron_provider_sends_total";
    w.family(name, "counter",
             "Send-log results reported by the lines, by the line's provider (an id of table prov; "
             "providers beyond the first 16 to report as other) and outcome.");
    // The counters are const, so the first `count` entries are copied for sorting; `count` must
    // not exceed the size of the array.
    std::vector<provider_results> named(p.named.begin(), p.named.begin() + static_cast<std::ptrdiff_t>(p.count));
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.provider < b.provider; });
    // Writes both outcomes even when one is zero, so a provider's error series exists before its
    // first error.
    auto both = [&](const std::string& provider, const provider_results& r) {
        w.sample(name, r.confirmed, labels({{"provider", provider}, {"outcome", "confirmed"}}));
        w.sample(name, r.error, labels({{"provider", provider}, {"outcome", "error"}}));
    };
    for (const provider_results& r : named) both(std::to_string(r.provider), r);
    // Nothing is written for "other" while both of its counts are zero.
    if (p.other.confirmed + p.other.error > 0) both("other", p.other);
}

}  // namespace

// Each input character is handled once, so the added backslashes are not escaped again. The
// backslash itself needs escaping because a value ending in one would otherwise make the closing
// quote part of the value.
std::string escape_label_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string render_metrics(const metrics& m, const db_counters& db, const metrics_gauges& g) {
    std::string out;
    out.reserve(8192);
    writer w(out);

    w.family("zorvcron_info", "gauge", "Always 1; the label names the running edition.");
    w.sample("zorvcron_info", 1, label("edition", g.edition));
    // A start time below zero is shown as 0, since the cast to unsigned would turn it into a huge
    // number.
    w.gauge("zorvcron_worker_start_time_seconds", "When the worker process started, in seconds since the epoch.",
            static_cast<uint64_t>(m.worker_start > 0 ? m.worker_start : 0));
    w.counter("zorvcron_worker_restarts_total", "Workers the supervisor started again after a worker ended.",
              m.worker_restarts);

    w.family("zorvcron_datagrams_total", "counter",
             "Datagrams received, by the router's kind (other: numbered replies, relayed traffic).");
    // Counts and names are paired by index, so m.datagrams must keep the order of
    // datagram_kind_names and hold an entry for each name.
    for (size_t i = 0; i < datagram_kind_count; ++i)
        w.sample("zorvcron_datagrams_total", m.datagrams[i], label("kind", datagram_kind_names[i]));
    w.counter("zorvcron_auth_refused_total", "Datagrams whose line name and password matched no registered line.",
              m.auth_refused);

    w.gauge("zorvcron_lines_registered", "Lines in the registry (rows of table zorv at the last reload).",
            g.lines_registered);
    w.gauge("zorvcron_lines_online", "Registered lines with an accepted keep-alive in the last 92 seconds.",
            g.lines_online);
    w.gauge("zorvcron_last_keepalive_age_seconds",
            "Seconds since the last keep-alive of a registered line (since the worker started, before the first).",
            g.keepalive_age);

    w.counter("zorvcron_sms_received_total", "Received SMS stored in the inbox.", m.sms_stored);
    w.counter("zorvcron_sms_repeated_total", "Received SMS a line sent again: acknowledged, not stored twice.",
              m.sms_repeated);

    w.gauge("zorvcron_send_run_active", "1 while a send run is in progress.", g.send_run ? 1 : 0);
    w.gauge("zorvcron_send_numbers_waiting", "Numbers of the running send run not yet handed to a line.",
            g.numbers_waiting);
    w.gauge("zorvcron_messages_due", "Due messages waiting to be picked, as the last scheduler pass that read them left them.",
            m.messages_due);
    w.gauge("zorvcron_messages_due_oldest_age_seconds", "Seconds since the oldest of the waiting due messages became due.",
            g.oldest_due_age);
    w.counter("zorvcron_numbers_queued_total", "Numbers given a send-log row and queued for sending.",
              m.numbers_queued);
    w.gauge("zorvcron_lines_resting", "Lines of the running send run resting for their gap or their hourly cap.",
            g.lines_resting);
    w.counter("zorvcron_numbers_left_for_caps_total",
              "Numbers send runs left unsent because every line of their provider was at its recipient cap.",
              m.numbers_left_for_caps);
    w.family("zorvcron_sends_total", "counter", "Send-log results reported by the lines, by outcome.");
    w.sample("zorvcron_sends_total", m.sends_confirmed, label("outcome", "confirmed"));
    w.sample("zorvcron_sends_total", m.sends_error, label("outcome", "error"));
    provider_results_family(w, m.sends_by_provider);

    w.counter("zorvcron_ussd_sent_total", "USSD commands sent to lines.", m.ussd_sent);
    w.counter("zorvcron_ussd_answered_total", "USSD commands a line answered.", m.ussd_answered);
    w.counter("zorvcron_ussd_timeouts_total", "USSD commands dropped without an answer after 30 seconds.",
              m.ussd_timed_out);
    w.gauge("zorvcron_ussd_commands_waiting", "USSD commands queued or awaiting their answer.", g.ussd_waiting);

    w.counter("zorvcron_background_commands_sent_total", "Background command lines sent to lines, repeats included.",
              m.background_sent);
    w.counter("zorvcron_background_commands_given_up_total", "Background commands dropped without an answer.",
              m.background_given_up);
    w.gauge("zorvcron_background_commands_waiting", "Background commands awaiting their answer.",
            g.background_waiting);

    w.counter("zorvcron_scripts_started_total", "Front-end scripts started (mail and HTTP forwarding).",
              m.scripts_started);
    w.counter("zorvcron_scripts_failed_total", "Front-end scripts that could not be started.", m.scripts_failed);

    w.gauge("zorvcron_db_up", "1 while the worker has a database connection and its last statement succeeded.",
            g.db_up ? 1 : 0);
    w.gauge("zorvcron_db_facts_pending", "Facts (what lines did) waiting in memory and the journal to be stored.",
            g.facts_pending);
    w.gauge("zorvcron_db_facts_pending_oldest_age_seconds", "Seconds the oldest pending fact has waited to be stored.",
            g.oldest_fact_age);
    w.counter("zorvcron_db_statements_total", "Database statements run.", db.statements);
    w.counter("zorvcron_db_statement_failures_total", "Database statements that failed.", db.statements_failed);
    statement_histogram(w, out, db);
    w.counter("zorvcron_db_reconnections_total", "Connections to the database made again after one was lost.",
              db.reconnections);
    return out;
}
