#pragma once
// The worker's counters: plain integers bumped where things happen, read only
// when the exposition text is asked for (STATUS, the metrics file). Nothing on
// the hot path formats, allocates or runs a statement for them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct metrics {
    // Datagram kinds: one per entry of the router's prefix table, then one for
    // everything the table does not match (numbered replies, relayed traffic).
    static constexpr size_t datagram_kinds = 22;
    std::array<uint64_t, datagram_kinds> datagrams{};

    uint64_t auth_refused = 0;          // name and password matched no line

    uint64_t sms_stored = 0;            // received SMS stored in the inbox
    uint64_t sms_repeated = 0;          // received SMS seen before: acknowledged, not stored again

    uint64_t sends_confirmed = 0;       // send-log rows a line confirmed
    uint64_t sends_error = 0;           // send-log rows a line reported an error code for
    uint64_t numbers_queued = 0;        // numbers given a send-log row and queued

    uint64_t ussd_sent = 0;
    uint64_t ussd_answered = 0;
    uint64_t ussd_timed_out = 0;

    uint64_t background_sent = 0;       // command lines sent, repeats included
    uint64_t background_given_up = 0;   // commands dropped without an answer

    uint64_t scripts_started = 0;
    uint64_t scripts_failed = 0;        // could not be started

    // Statements: every one run, the failed ones, and the time of the
    // successful ones in fixed buckets (upper bounds in microseconds).
    static constexpr std::array<uint32_t, 12> statement_bounds_us{500,    1000,   2500,   5000,    10000,   25000,
                                                                  50000,  100000, 250000, 500000, 1000000, 2500000};
    uint64_t statements = 0;
    uint64_t statements_failed = 0;
    std::array<uint64_t, statement_bounds_us.size() + 1> statement_buckets{};   // last: above every bound
    uint64_t statement_us_sum = 0;
    bool last_statement_failed = false;

    uint64_t reconnections = 0;         // the database layer counts its own reconnections here

    time_t worker_start = 0;            // the worker's clock when it started
    unsigned long worker_restarts = 0;  // workers the supervisor started again before this one

    // Where the metrics file is next due (worker's clock), and whether the
    // last write failed (reported once per failing spell).
    time_t file_due = 0;
    bool file_failing = false;
};

// A statement that ran, with its time.
inline void count_statement(metrics& m, long us) {
    ++m.statements;
    m.last_statement_failed = false;
    uint64_t t = us > 0 ? static_cast<uint64_t>(us) : 0;
    m.statement_us_sum += t;
    size_t b = 0;
    while (b < m.statement_bounds_us.size() && t > m.statement_bounds_us[b]) ++b;
    ++m.statement_buckets[b];
}

// A statement that failed.
inline void count_failed_statement(metrics& m) {
    ++m.statements;
    ++m.statements_failed;
    m.last_statement_failed = true;
}
