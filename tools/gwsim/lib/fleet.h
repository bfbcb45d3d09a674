#pragma once
// Many simulated gateway lines in one process on loopback, for load: each line
// has a socket of its own, sends keep-alives and received SMS on a schedule,
// repeats every unacknowledged SMS like a real gateway, and answers the send
// protocol, USSD commands and background commands. Single-threaded.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gwsim {

struct credentials {
    std::string name, password;
};

// `count` lines numbered from `first`: "%d" in a pattern (also "%04d" and the
// like) becomes the line's number, e.g. ("gw%04d", "pw%d", 1, 3) gives
// gw0001/pw1, gw0002/pw2, gw0003/pw3.
std::vector<credentials> credentials_from_pattern(std::string_view name_pattern, std::string_view password_pattern,
                                                  int first, int count);

// One line per gateway: name and password separated by blanks, tabs or a
// comma; empty lines and lines starting with '#' are skipped. Throws
// std::runtime_error when the file cannot be read or a line has no password.
std::vector<credentials> credentials_from_file(const std::string& path);

struct database {
    std::string host = "127.0.0.1", user = "zorv", password, name = "zorv";
    int port = 3306;
};

// Inserts a `zorv` row for every line that has none (by name), with the given
// provider and the SIM identity the lines report; how many rows were inserted.
// Throws std::runtime_error on a database error.
int insert_lines(const database& db, const std::vector<credentials>& lines, int provider);

// Inserts a `prov` row for the provider when it has none (no number
// prefixes), so that messages to the lines' numbers can be queued; whether it
// inserted one. Throws std::runtime_error on a database error.
bool insert_provider(const database& db, int provider);

// Sends `word` to the daemon on 127.0.0.1:`daemon_port` (e.g. "zorv": reload
// the lines); whether "OK" came back within `wait_ms`.
bool tell_daemon(int daemon_port, std::string_view word, int wait_ms = 1000);

struct load_options {
    int daemon_port = 44444;
    double duration = 10;        // seconds of new keep-alives and SMS
    double settle = 3;           // seconds after that for late answers and repeats

    // Keep-alives: every `keepalive_interval` seconds per line, spread evenly;
    // or, with `keepalive_outstanding` > 0 (whatever the interval), back to back with at most that
    // many unanswered at a time; with neither, one per line at the start (at
    // most 64 unanswered at a time). `keepalive_budget` >= 0 caps the total.
    double keepalive_interval = 0;
    int keepalive_outstanding = 0;
    long keepalive_budget = -1;
    double keepalive_timeout = 3;   // seconds before a keep-alive counts unanswered

    // Received SMS: `sms_rate` per second over all lines, or with
    // `sms_outstanding` > 0 back to back with at most that many unacknowledged;
    // `sms_count` > 0 caps how many distinct SMS are sent. An unacknowledged SMS
    // is repeated every `repeat_after` seconds, at most `repeat_limit` times.
    double sms_rate = 0;
    int sms_outstanding = 0;
    long sms_count = 0;
    double repeat_after = 5;
    int repeat_limit = 5;
    std::string srcnum_pattern = "1380000%04d";   // "%d" (with width) becomes a running number
    std::string sms_text = "load test";

    // Send protocol: the delay of every answer, and the shares of SEND lines
    // answered with an error code or not at all (the rest: OK).
    int send_latency_ms = 0;
    double error_share = 0, silent_share = 0;
    int error_code = 21;

    std::string ussd_text = "Your balance is 10.00";   // the answer to every USSD command

    // Told of every keep-alive and received SMS sent, answered or given up,
    // for a caller that judges each by when it happened.
    std::function<void(const struct line_event&)> on_event;

    // What the lines report in their keep-alives; "%d" becomes the line's index.
    std::string num_pattern = "1390%07d";
    std::string imsi_pattern = "46000%010d";
    std::string gsm_status = "LOGIN";

    // Called about every `progress_every` seconds during the run.
    std::function<void(const struct load_stats&)> progress;
    double progress_every = 1;
    // Called on every turn of the loop (at least every 5 ms); false ends the run.
    std::function<bool(const struct load_stats&)> keep_going;
};

// What happened to one keep-alive or received SMS of a line. Times are
// seconds since the start of the run.
struct line_event {
    enum class kind {
        keepalive_sent,
        keepalive_answered,   // its own answer, before the line gave it up
        keepalive_given_up,   // unanswered within the time-out, or replaced by the line's next one
        sms_sent,             // the first sending; repetitions are not told
        sms_answered,
        sms_given_up,         // repeated `repeat_limit` times, or still open when the run ended
    };
    kind what;
    size_t line = 0;             // index of the line in the fleet
    int serial = 0;              // of the keep-alive or the SMS
    double sent = 0;             // when the keep-alive left, or the SMS was first sent
    double at = 0;               // when this happened (= sent for the *_sent kinds)
    bool ok = true;              // answers: status 200, or "OK" for an SMS
    std::string_view srcnum;     // SMS: its sender number
};

struct latencies {
    std::vector<uint32_t> us;   // one per answer, in microseconds
    double percentile(double p) const;   // in milliseconds; 0 without answers
};

struct load_stats {
    double elapsed = 0;   // seconds since the start of the run
    // Keep-alives.
    long ka_sent = 0, ka_answered = 0, ka_refused = 0, ka_unanswered = 0;
    long ka_refused_unknown = 0, ka_refused_no_row = 0;   // of the refused: status 404 and 304
    long ka_late = 0;   // answers to a keep-alive the line had already given up
    latencies ka_latency;
    // Received SMS: distinct ones sent, acknowledged, repetitions, never acknowledged.
    long sms_sent = 0, sms_answered = 0, sms_refused = 0, sms_repeated = 0, sms_lost = 0;
    latencies sms_latency;   // first send to acknowledgement
    // Send protocol as seen by the lines.
    long msg_lines = 0, send_lines = 0, send_ok = 0, send_error = 0, send_silent = 0, done_lines = 0;
    double first_msg_at = -1, first_send_at = -1, last_ok_at = -1;   // seconds since the start
    // Commands.
    long ussd_answered = 0, background_answered = 0;
    long outstanding_ka = 0, outstanding_sms = 0;

    std::string progress_line() const;
    std::string summary() const;
};

// Loopback source addresses for the lines' sockets, in host byte order, from
// "127.0.0.1-127.0.0.8", "127.0.0.1,127.0.0.5" or a comma list of both
// (ranges inclusive, in the order given). One address offers fewer than
// 30,000 ephemeral ports; spreading the lines over several lifts that bound.
// Throws std::runtime_error on anything else, or on an address outside
// 127.0.0.0/8.
std::vector<uint32_t> sources_from_text(std::string_view text);

// How the lines hold their sockets. `per_line`: every line a socket of its
// own, bound to its source address. `shared`, for fleets larger than the
// limit of open descriptors: one socket for every S lines, S the number of
// source addresses; line i sends from sources[i % S] at the port of socket
// i / S, the socket bound to every address and the replies told apart by the
// address they were sent to. Either way every line has an address and port
// of its own.
enum class line_sockets { per_line, shared };

class fleet {
public:
    // Line i sends from sources[i % sources.size()] (127.0.0.1 when none are
    // given) at a port the kernel picks. Throws std::runtime_error when a
    // socket cannot be made or bound.
    explicit fleet(std::vector<credentials> lines, const std::vector<uint32_t>& sources = {},
                   line_sockets sockets = line_sockets::per_line);
    ~fleet();
    fleet(const fleet&) = delete;
    fleet& operator=(const fleet&) = delete;

    size_t size() const;
    // The sockets the lines hold.
    size_t socket_count() const;
    const credentials& line(size_t i) const;
    // The line's number and SIM as reported in keep-alives under `o`.
    static std::string num_of(const load_options& o, size_t i);
    static std::string imsi_of(const load_options& o, size_t i);

    // Runs until the duration and settle time have passed, everything is
    // answered after the duration, or `keep_going` says stop. The sockets stay
    // open between runs, so the daemon keeps the lines' addresses.
    load_stats run(const load_options& o);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace gwsim
