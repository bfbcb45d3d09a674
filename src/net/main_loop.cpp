#include "net/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/worker.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/queues.h"
#include "gateway/background_cmd.h"
#include "gateway/gateway.h"
#include "log/log.h"
#include "metrics/report.h"
#include "net/router.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd/plans.h"
#include "ussd/ussd_queue.h"

namespace {

constexpr long longest_wait = 5;
constexpr int scheduler_interval = 30;

// A pass a RECEIVE asks for waits while more datagrams are already waiting,
// so that a burst of SMS costs one pass; at most this long or this many
// datagrams after that RECEIVE.
constexpr long put_off_limit_us = 1000000;
constexpr unsigned put_off_limit_datagrams = 1000;

long us_since(const timeval& then, const timeval& now) {
    return (now.tv_sec - then.tv_sec) * 1000000L + (now.tv_usec - then.tv_usec);
}

// Whether the pass a RECEIVE asked for is put off now (and from when).
bool put_off_pass(worker& w) {
    loop_state& l = w.loop;
    if (!datagram_waiting(w.phpsock)) return false;
    if (!l.pass_put_off) {
        l.pass_put_off = true;
        l.put_off_since = w.clock.now_tv();
        l.put_off_datagrams = 1;
        return true;
    }
    return l.put_off_datagrams < put_off_limit_datagrams &&
           us_since(l.put_off_since, w.clock.now_tv()) < put_off_limit_us;
}

bool scheduler_due(worker& w, time_t now) {
    loop_state& l = w.loop;
    if (now - l.interval >= l.last || (l.scheduler_wanted && !l.wanted_after_burst)) return true;
    return (l.scheduler_wanted || l.pass_put_off) && !put_off_pass(w);
}

}  // namespace

void run_periodic_jobs(worker& w) {
    time_t now = w.now();
    // Silence is judged only up to what has been read: an answer waiting in
    // the socket is never taken for a missing one.
    time_t heard = read_horizon(w.phpsock, w.clock);
    background_cmd_check(w, heard);   // background commands repeated or given up
    ussd_delay_check(w, now);         // USSD commands whose delay is over sent
    ussd_timeout_check(w, heard);     // USSD commands without an answer dropped
    remain_count_day_check(w, now);   // the daily SMS quotas renewed
    ussd_plan_check(w, now);          // the USSD plan pass
    report_check(w, 0);               // the e-mail reports
}

void run_scheduler_if_due(worker& w) {
    time_t now = w.now();
    run_periodic_jobs(w);
    if (scheduler_due(w, now)) {
        w.loop.pass_put_off = false;
        w.loop.last = now;
        int wait;
        while ((wait = checkcron(w)) <= 0) {
        }
        w.loop.timeout = std::min<long>(wait, longest_wait);
    } else {
        // A put-off pass looks again at once: it runs when the socket is empty.
        w.loop.timeout = w.loop.pass_put_off ? 0 : longest_wait;
    }
    w.loop.interval = scheduler_interval;
    zorvka_timeout(w);
}

int main_loop_pass(worker& w) {
    timeval tv{w.loop.timeout, 0};
    trace(w.log, "sleep:%lds, %ldus\n", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    int nready = wait_for_phpsock(w.phpsock, tv);
    trace(w.log, "only phpsock nready:%d\n", nready);
    if (nready < 0) {
        // An interrupted wait is no failure: the loop goes on.
        if (errno == EINTR) return 0;
        return -1;
    }
    if (nready > 0) {
        if (w.loop.pass_put_off) ++w.loop.put_off_datagrams;
        route_outcome outcome = phpsock_callback(w, {});
        // A refused datagram, or one that could not be read where the edition
        // says so, ends the pass before its periodic work; the next pass
        // waits what is left of this one's wait.
        if (outcome == route_outcome::skip_pass ||
            (outcome == route_outcome::receive_failed && w.policy.next_pass_after_unreadable)) {
            w.loop.timeout = tv.tv_sec > 0 ? tv.tv_sec : 0;
            return 0;
        }
    }
    run_scheduler_if_due(w);
    metrics_file_tick(w);
    db_pass_end(w.db, false);
    return 0;
}

void serve_while_waiting(worker& w, unsigned seconds) {
    if (w.clock.manual) {
        w.clock.advance(seconds);
        return;
    }
    using steady = std::chrono::steady_clock;
    const auto until = steady::now() + std::chrono::seconds(seconds);
    for (auto left = until - steady::now(); left > left.zero(); left = until - steady::now()) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        if (wait_for_phpsock(w.phpsock, tv) > 0) phpsock_callback(w, {});
        metrics_file_tick(w);
    }
}

int run_main_loop(worker& w) {
    while (main_loop_pass(w) == 0) {
    }
    trace_err(w.log, "select error: %s\n", std::strerror(errno));
    return -1;
}
