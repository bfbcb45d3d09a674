#pragma once
// The worker's counters: plain integers bumped where things happen, read only
// when the exposition text is asked for (STATUS, the metrics file). Nothing on
// the hot path formats, allocates or runs a statement for them. The database
// layer keeps its own (db/db_counters.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "worker/provider_sends.h"
#include "net/datagram_kinds.h"

struct metrics {
    // Datagrams received, by kind (net/datagram_kinds.h).
    std::array<uint64_t, datagram_kind_count> datagrams{};

    uint64_t auth_refused = 0;          // name and password matched no line

    uint64_t sms_stored = 0;            // received SMS stored in the inbox
    uint64_t sms_repeated = 0;          // received SMS seen before: acknowledged, not stored again

    uint64_t sends_confirmed = 0;       // send-log rows a line confirmed
    uint64_t sends_error = 0;           // send-log rows a line reported an error code for
    uint64_t numbers_queued = 0;        // numbers given a send-log row and queued
    uint64_t numbers_left_for_caps = 0; // numbers a run left unsent: every line at its recipient cap
    provider_sends sends_by_provider;   // the same results, by the line's provider

    // Due messages the last scheduler pass that read them left waiting, and
    // the crontime of the oldest (0 when none).
    uint64_t messages_due = 0;
    time_t oldest_due = 0;

    time_t last_keepalive = 0;          // the worker's clock at the last keep-alive of a registered line

    uint64_t ussd_sent = 0;
    uint64_t ussd_answered = 0;
    uint64_t ussd_timed_out = 0;

    uint64_t background_sent = 0;       // command lines sent, repeats included
    uint64_t background_given_up = 0;   // commands dropped without an answer

    uint64_t scripts_started = 0;
    uint64_t scripts_failed = 0;        // could not be started

    time_t worker_start = 0;            // the worker's clock when it started
    unsigned long worker_restarts = 0;  // workers the supervisor started again before this one

    // Where the metrics file is next due (worker's clock), and whether the
    // last write failed (reported once per failing spell).
    time_t file_due = 0;
    bool file_failing = false;
};

enum class send_outcome { confirmed, error };

// A result a line reported for a number: counted in all and for its provider.
inline void count_send_result(metrics& m, int provider, send_outcome o) {
    provider_results& p = m.sends_by_provider.of(provider);
    if (o == send_outcome::confirmed) {
        ++m.sends_confirmed;
        ++p.confirmed;
    } else {
        ++m.sends_error;
        ++p.error;
    }
}
