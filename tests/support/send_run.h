#pragma once
// A send run of many numbers over many simulated lines against the real
// daemon, with what each line saw: for the tests that take the database away
// in the middle of a run.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "worker/worker.h"
#include "gwsim.h"

// The last few thousand characters of a trace, for a failure message.
std::string tail_of(const std::string& text);

struct send_run_fleet {
    using clock = std::chrono::steady_clock;

    // `lines` rows in zorv (provider 1) and the provider row, written through `db`.
    send_run_fleet(worker& db, int lines);

    std::vector<std::unique_ptr<gwsim::gateway>> lines;
    std::vector<gwsim::gateway*> all;
    // When each SEND line first named its send-log row.
    std::map<int, clock::time_point> first_send;

    // One keep-alive from every line, until every row is alive.
    bool register_all(worker& db, int daemon_port);
    // Queues one message to `numbers` numbers of provider 1, from `first` on.
    static void queue_message(worker& db, int numbers, int first = 100000);
    // Queues it and has the daemon run its scheduler at once (CRON).
    static void start(worker& db, int daemon_port, int numbers, int first = 100000);
    size_t confirmed() const;
    // Serves every line until `done()` or the time-out.
    bool serve_until(const std::function<bool()>& done, int timeout_ms);
    // New send-log rows handed out between `from` and `to`.
    int handed_out_between(clock::time_point from, clock::time_point to) const;
    // Every confirmation the lines gave, checked against the send log: stored
    // exactly once with its line and SMS number. Failures are reported.
    void expect_every_confirmation_stored(worker& db) const;
    // No line was given the same send-log row twice (a SEND line sent again).
    void expect_no_row_given_twice() const;
};
