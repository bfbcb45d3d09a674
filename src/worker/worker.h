#pragma once
// All state of one worker process. Every subsystem reaches it through `worker&`;
// the bottom layers (log, database, socket) are handed their own objects, which
// the worker owns (`log`, `db`, `phpsock`). Tests build a fresh one per case.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "base/clock.h"
#include "worker/edition.h"
#include "worker/settings.h"
#include "db/db_state.h"
#include "worker/dispatch_state.h"
#include "worker/background_cmd_types.h"
#include "worker/inbox_types.h"
#include "worker/registry_types.h"
#include "log/log.h"
#include "worker/metrics.h"
#include "worker/relay_types.h"
#include "net/udp.h"
#include "worker/report_state.h"
#include "worker/ussd_state.h"

// A keep-alive waits this long for the database (its write, or its pass while
// a statement is under way) before it is answered from memory.
inline constexpr auto keepalive_answer_bound = std::chrono::milliseconds(300);

// State of the main loop between its passes.
struct loop_state {
    time_t last = 0;           // start of the last scheduler run
    int interval = 1;          // 1 on the first pass, 30 afterwards
    long timeout = 2;          // next select wait, seconds
    // The latest datagram the main loop received (CRON, RECEIVE) asks for the
    // scheduler; until the next one arrives.
    bool scheduler_wanted = false;
    // A RECEIVE asked: its pass may wait while more datagrams are waiting.
    bool wanted_after_burst = false;
    // A pass a RECEIVE asked for, put off while a burst is served: since
    // when, and the datagrams served since (that RECEIVE included).
    bool pass_put_off = false;
    timeval put_off_since{};
    unsigned put_off_datagrams = 0;
    // Keep-alives held while the worker waits for the database (loop/db_wait.h),
    // by their number among the held datagrams, and when each is answered from
    // memory unless the loop took it first; in that order.
    struct held_keepalive {
        int64_t number;
        std::chrono::steady_clock::time_point due;
    };
    std::deque<held_keepalive> unanswered;
    // Keep-alives handled whose answer waits for their kept write: answered
    // with `text` when the write takes longer than the bound (whoever answers
    // first sets `answered`); in the order they were handled. `early`: the
    // write changes nothing in the row but its times, so a busy pass may
    // answer it as the write leaves.
    struct awaiting_write {
        std::shared_ptr<bool> answered;
        sockaddr_in to;
        std::string text;
        std::chrono::steady_clock::time_point due;
        bool early = false;
    };
    std::deque<awaiting_write> awaiting_writes;
    // While a pass's writes wait for the database, datagrams that need no
    // statement of their own are handled at once (loop/db_wait.h); their own
    // writes then wait for the next pass, which follows without a wait.
    bool between_passes = false;
    bool served_between_passes = false;
};

struct worker {
    edition_policy policy = main_edition;   // what the running program does differently
    settings cfg;
    worker_clock clock;
    log_sink log{clock};       // trace, diagnostics and the log file
    db_state db{cfg, policy.large_query_us, log};   // the database layer: connection, statements, facts
    int disable_status = 0;    // system-wide disable flag, from table system
    udp_socket phpsock;        // the one UDP socket

    gateway_registry kahead;                         // registry, newest row first
    time_t offline_marked = -1;                      // second of the last offline marking
    std::list<background_cmd> background_cmd_head;   // newest first
    std::list<phplist> phphead;                      // newest first
    inbox_state inbox;

    dispatch_state run;
    ussd_state ussd;
    report_state report;
    loop_state loop;
    ::metrics metrics;

    time_t now() const { return clock.now(); }

    worker() = default;
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;
};

// Re-reads the system-wide disable flag from table system.
void set_disable_status(worker& w);
