#include "net/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/worker.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "gateway/gateway.h"
#include "log/log.h"
#include "metrics/report.h"
#include "net/router.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd/ussd.h"

namespace {

constexpr long longest_wait = 5;
constexpr int scheduler_interval = 30;

bool scheduler_due(const worker& w, time_t now) {
    const loop_state& l = w.loop;
    return now - l.interval >= l.last || l.scheduler_wanted;
}

}  // namespace

void run_scheduler_if_due(worker& w) {
    time_t now = w.now();
    auto_ussd_check(w);
    report_check(w, 0);
    if (scheduler_due(w, now)) {
        w.loop.last = now;
        int wait;
        while ((wait = checkcron(w)) <= 0) {
        }
        w.loop.timeout = std::min<long>(wait, longest_wait);
    } else {
        w.loop.timeout = longest_wait;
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
