// zorvctl status: the daemon's STATUS answer (its metrics) made readable.
#include <cinttypes>
#include <ctime>

#include "commands.h"
#include "daemon_link.h"
#include "exposition_reader.h"
#include "json.h"
#include "table.h"

namespace zorvctl {

namespace {

// Looks up one metric as a whole number; a sample that is absent reads as 0, so callers can't tell
// it from a real zero. It holds a reference, so the sample vector must outlive it.
struct counts {
    const std::vector<sample>& samples;
    int64_t operator()(std::string_view name, std::string_view labels = {}) const {
        return static_cast<int64_t>(find_sample(samples, name, labels).value_or(0));
    }
};

// Shows the three largest units at most, starting from the first that is not zero: 93784 seconds
// become "1d 02h 03m" with the seconds dropped, and 3725 become "1h 02m 05s". A negative span, as
// when the local clock is behind the start time, is shown as "0s".
std::string duration_text(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    char buf[64];
    if (d > 0) std::snprintf(buf, sizeof buf, "%" PRId64 "d %02" PRId64 "h %02" PRId64 "m", d, h, m);
    else if (h > 0) std::snprintf(buf, sizeof buf, "%" PRId64 "h %02" PRId64 "m %02" PRId64 "s", h, m, s);
    else if (m > 0) std::snprintf(buf, sizeof buf, "%" PRId64 "m %02" PRId64 "s", m, s);
    else std::snprintf(buf, sizeof buf, "%" PRId64 "s", s);
    return buf;
}

std::string n(int64_t v) { return std::to_string(v); }

// Datagram counts by kind, the kinds that occurred.
std::vector<std::pair<std::string, int64_t>> datagram_kinds(const std::vector<sample>& samples) {
    // Kinds keep the order of the samples, and a sample without a kind label is listed as "?".
    // Both the JSON object and the text summary are built from this list.
    std::vector<std::pair<std::string, int64_t>> out;
    for (const sample& s : samples)
        if (s.name == "zorvcron_datagrams_total" && s.value > 0)
            out.emplace_back(label_value(s.labels, "kind").value_or("?"), static_cast<int64_t>(s.value));
    return out;
}

}  // namespace

// Asks the daemon once and derives everything from that single answer, so the figures in one
// report belong together. An unusable answer returns early with a failed status; otherwise the
// same samples feed either the JSON object or the aligned text.
outcome status_command(const invocation& inv, const settings& s) {
    outcome o;
    auto answer = ask_daemon(s.phpport, "STATUS");
    std::vector<sample> samples = answer ? read_exposition(*answer) : std::vector<sample>{};
    // Any reply counts as an answer, so the worker start time serves as proof that it really holds
    // metrics. It is also the one sample the uptime can't do without: read as 0, it would give an
    // uptime counted from 1970.
    if (!answer || !find_sample(samples, "zorvcron_worker_start_time_seconds")) {
        o.status = failed;
        o.error = answer ? "the daemon on 127.0.0.1:" + std::to_string(s.phpport) + " answered STATUS with no metrics"
                         : not_answering(s.phpport, "STATUS");
        // JSON callers still get an object on failure, with answering set to false, while the
        // message travels separately in o.error.
        if (inv.json) {
            json_writer j;
            j.begin_object().key("answering").value(false).key("port").value(s.phpport).end_object();
            o.out = j.str();
        }
        return o;
    }
    counts c{samples};
    // Stays "?" when the info sample is missing or has no edition label; if there were several
    // such samples, the last would win.
    std::string edition = "?";
    for (const sample& x : samples)
        if (x.name == "zorvcron_info") edition = label_value(x.labels, "edition").value_or("?");
    int64_t started = c("zorvcron_worker_start_time_seconds");
    // Measured against this machine's clock at the time of the call. The JSON output carries the
    // raw difference, whereas the text output passes it through duration_text, which cuts negative
    // values to zero.
    int64_t uptime = static_cast<int64_t>(std::time(nullptr)) - started;
    bool run = c("zorvcron_send_run_active") != 0;
    bool db_up = c("zorvcron_db_up") != 0;
    auto kinds = datagram_kinds(samples);
    // The total is the sum over the listed kinds, and only the text output shows it; JSON readers
    // get the counts per kind.
    int64_t datagrams = 0;
    for (const auto& k : kinds) datagrams += k.second;

    if (inv.json) {
        json_writer j;
        // Values are written in the order they are to appear, and each begin_object needs its
        // end_object before the next key of the outer level. Key names here are what scripts read,
        // so renaming one changes the output they depend on.
        j.begin_object();
        j.key("answering").value(true).key("port").value(s.phpport).key("edition").value(edition);
        j.key("worker_start").value(started).key("uptime_seconds").value(uptime);
        j.key("worker_restarts").value(c("zorvcron_worker_restarts_total"));
        j.key("lines").begin_object().key("registered").value(c("zorvcron_lines_registered"));
        j.key("online").value(c("zorvcron_lines_online")).end_object();
        j.key("send_run").value(run).key("numbers_waiting").value(c("zorvcron_send_numbers_waiting"));
        j.key("ussd_waiting").value(c("zorvcron_ussd_commands_waiting"));
        j.key("background_waiting").value(c("zorvcron_background_commands_waiting"));
        j.key("database_up").value(db_up);
        // Groups the running totals apart from the current state above. The datagrams object
        // nested in it is written even when no kind occurred, and is then empty.
        j.key("since_start").begin_object();
        j.key("datagrams").begin_object();
        for (const auto& [kind, count] : kinds) j.key(kind).value(count);
        j.end_object();
        j.key("auth_refused").value(c("zorvcron_auth_refused_total"));
        j.key("sms_received").value(c("zorvcron_sms_received_total"));
        j.key("sms_repeated").value(c("zorvcron_sms_repeated_total"));
        j.key("numbers_queued").value(c("zorvcron_numbers_queued_total"));
        // Confirmed and failed sends share one metric name, so the label text selects which of the
        // two is read.
        j.key("sends_confirmed").value(c("zorvcron_sends_total", "outcome=\"confirmed\""));
        j.key("sends_error").value(c("zorvcron_sends_total", "outcome=\"error\""));
        j.key("ussd_sent").value(c("zorvcron_ussd_sent_total"));
        j.key("ussd_answered").value(c("zorvcron_ussd_answered_total"));
        j.key("ussd_timeouts").value(c("zorvcron_ussd_timeouts_total"));
        j.key("background_sent").value(c("zorvcron_background_commands_sent_total"));
        j.key("background_given_up").value(c("zorvcron_background_commands_given_up_total"));
        j.key("scripts_started").value(c("zorvcron_scripts_started_total"));
        j.key("scripts_failed").value(c("zorvcron_scripts_failed_total"));
        j.key("statements").value(c("zorvcron_db_statements_total"));
        j.key("statements_failed").value(c("zorvcron_db_statement_failures_total"));
        j.key("reconnections").value(c("zorvcron_db_reconnections_total"));
        // Closes since_start first and then the outermost object.
        j.end_object().end_object();
        o.out = j.str();
        return o;
    }

    std::string kind_list;
    // The separator is added before every entry but the first, giving for example "a 3, b 2"; with
    // no kinds the string stays empty and the parentheses are left out below.
    for (const auto& [kind, count] : kinds) kind_list += (kind_list.empty() ? "" : ", ") + kind + " " + n(count);
    // The order here is the order on screen. A pair with an empty value prints as a bare heading,
    // and the two leading blanks in the keys after "since start:" indent them beneath it.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"daemon", "answering on 127.0.0.1:" + n(s.phpport) + " (" + edition + ")"},
        {"uptime", duration_text(uptime) + ", worker restarts " + n(c("zorvcron_worker_restarts_total"))},
        {"lines", n(c("zorvcron_lines_registered")) + " registered, " + n(c("zorvcron_lines_online")) + " online"},
        {"send run", run ? "in progress, " + n(c("zorvcron_send_numbers_waiting")) + " numbers waiting" : "none"},
        {"USSD commands", n(c("zorvcron_ussd_commands_waiting")) + " waiting"},
        {"background commands", n(c("zorvcron_background_commands_waiting")) + " waiting"},
        {"database", db_up ? "connected" : "down (not connected, or its last statement failed)"},
        {"since start:", ""},
        {"  datagrams", n(datagrams) + (kind_list.empty() ? "" : " (" + kind_list + ")")},
        {"  refused logins", n(c("zorvcron_auth_refused_total"))},
        {"  SMS received", n(c("zorvcron_sms_received_total")) + " stored, " + n(c("zorvcron_sms_repeated_total")) +
                               " repeated"},
        {"  numbers queued", n(c("zorvcron_numbers_queued_total"))},
        {"  sends", n(c("zorvcron_sends_total", "outcome=\"confirmed\"")) + " confirmed, " +
                        n(c("zorvcron_sends_total", "outcome=\"error\"")) + " error"},
        {"  USSD commands", n(c("zorvcron_ussd_sent_total")) + " sent, " + n(c("zorvcron_ussd_answered_total")) +
                                " answered, " + n(c("zorvcron_ussd_timeouts_total")) + " timed out"},
        {"  background commands", n(c("zorvcron_background_commands_sent_total")) + " sent, " +
                                      n(c("zorvcron_background_commands_given_up_total")) + " given up"},
        {"  scripts", n(c("zorvcron_scripts_started_total")) + " started, " + n(c("zorvcron_scripts_failed_total")) +
                          " failed"},
        {"  statements", n(c("zorvcron_db_statements_total")) + ", " + n(c("zorvcron_db_statement_failures_total")) +
                             " failed, " + n(c("zorvcron_db_reconnections_total")) + " reconnections"},
    };
    o.out = key_values(lines);
    return o;
}

}  // namespace zorvctl
