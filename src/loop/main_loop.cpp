#include "loop/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "worker/worker.h"
#include "db/later.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/pacing.h"
#include "dispatch/protocol.h"
#include "dispatch/queues.h"
#include "dispatch/send_run.h"
#include "gateway/gateway.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "log/log.h"
#include "metrics/report.h"
#include "loop/db_wait.h"
#include "loop/relay.h"
#include "loop/router.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd/plans.h"
#include "ussd/ussd_queue.h"

namespace {

constexpr long longest_wait = 5;
constexpr int scheduler_interval = 30;
constexpr timeval run_wait{5, 0};   // a pass of a send run waits at most this long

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
    // The second edition's pass waiting to open its own connection again
    // runs at that time only.
    if (w.run.retry.pending()) return now >= w.run.retry.at;
    if (now - l.interval >= l.last || (l.scheduler_wanted && !l.wanted_after_burst)) return true;
    return (l.scheduler_wanted || l.pass_put_off) && !put_off_pass(w);
}

// The wait of a pass whose scheduler was not due.
long wait_when_not_due(worker& w, time_t now) {
    if (w.run.retry.pending()) return std::clamp<long>(w.run.retry.at - now, 0, longest_wait);
    // A put-off pass looks again at once: it runs when the socket is empty.
    return w.loop.pass_put_off ? 0 : longest_wait;
}

// The first second at which the main loop's periodic work has something to do.
time_t next_timer(const worker& w) {
    return std::min({background_cmd_due(w), ussd_queue_due(w), day_change_due(w), ussd_plan_due(w), report_due(w),
                     metrics_file_due(w)});
}

// The main loop waits for its next datagram, the scheduler, or the first of
// its timers, whichever comes first.
void shorten_wait_to_timers(worker& w, time_t now) {
    time_t due = next_timer(w);
    if (due - now < w.loop.timeout) w.loop.timeout = std::max<long>(due - now, 0);
}

// What a send run's pass read goes with its writes. The rows read after the
// commit serve the next pass; but results handled while the commit was under
// way (their facts open the next pass) were charged against what this pass
// read, which those rows miss: the pass's own reads stay then.
void keep_reads_after_commit(worker& w, std::vector<db_result>& read, bool writes_sent) {
    if (!w.run.open || db_pass_open(w.db)) return;
    if (!keep_next_pass_reads(w, read) && writes_sent) forget_pass_reads(w);
}

// The end of a pass's database work. The writes kept for later go out once
// nothing more waits in the socket, so that a burst shares one round trip and
// one commit; the facts are committed as db_pass_end says, and the lines
// that follow from them leave after the commit.
void end_pass_writes(worker& w, bool facts_may_wait) {
    bool more_waiting = datagram_waiting(w.phpsock);
    w.loop.between_passes = true;
    if (!more_waiting) send_pass_writes(w);
    // A send run's next pass reads with this one's commit.
    std::vector<db_result> read = db_pass_end_reading(w.db, facts_may_wait && more_waiting, next_pass_reads(w));
    w.loop.between_passes = false;
    keep_reads_after_commit(w, read, !more_waiting);
    send_replies_after_commit(w);
}

// Whether datagrams were handled while the last pass's writes waited: their
// pass follows without a wait.
bool take_served_between_passes(worker& w) { return std::exchange(w.loop.served_between_passes, false); }

// Gateways silent for 92 seconds marked offline, relays idle for 1200
// seconds removed; silence judged up to what has been read.
void mark_silent_peers(worker& w, time_t heard) {
    zorvka_timeout(w, heard);
    expire_phplist(w, heard);
}

// checkcron again and again while it asks for at once; false when it opened
// a send run, which the loop serves from its next pass on.
bool run_scheduler(worker& w) {
    int wait;
    while ((wait = checkcron(w)) <= 0)
        if (wait == run_opened) return false;
    w.loop.timeout = std::min<long>(wait, longest_wait);
    return true;
}

// The end of a main-loop pass, after the scheduler (or after the send run the
// scheduler opened).
void end_main_pass(worker& w) {
    w.loop.interval = scheduler_interval;
    mark_silent_peers(w, read_horizon(w.phpsock, w.clock));
    metrics_file_tick(w);
    shorten_wait_to_timers(w, w.now());
    end_pass_writes(w, false);
}

// The periodic work of each context, side by side. The main loop's runs the
// queues' timers, then the scheduler; a run's pass its TIMEOUTs first, and
// after a silent wait no timers of the queues (what the send run loop of the
// daemon has always done); both then mark silent lines offline, expire idle
// relays and write the metrics file, and a run's pass resumes its held lines
// before it commits. The main loop waits for the first of its timers (the
// scheduler, the queues', the metrics file), at most 5 s; a run waits for its
// 5 s of silence only, since a pass that found nothing reads as silence.
//
//                           main loop     run, datagram    run, silent wait
//   the wait before it      first timer   5 s of silence   5 s of silence
//   the run's TIMEOUTs      -             silent slots     every slot
//   the queues' timers      yes           yes              -
//   the scheduler           when due      -                -
//   offline, relays         yes           yes              yes
//   metrics file            yes           yes              yes
//   held lines resumed      -             yes              yes
//   rested lines resumed    -             yes              yes
//   the pass's commit       yes           unless more wait unless more wait
void main_loop_work(worker& w) {
    run_scheduler_if_due(w);
    if (w.run.open) return;   // the rest of this pass follows the run's end
    metrics_file_tick(w);
    end_pass_writes(w, false);
}

void run_work(worker& w, std::vector<zorv_slot>& slots, time_t now, bool silent_wait) {
    // Read once for the pass: nothing reads the socket until its end.
    time_t heard = read_horizon(w.phpsock, w.clock);
    if (silent_wait) {
        time_out_every_slot(w, slots, now, heard);
    } else {
        time_out_silent_slots(w, slots, now, heard);
        run_periodic_jobs(w);
    }
    mark_silent_peers(w, heard);
    metrics_file_tick(w);
    resume_held(w, slots);
    resume_rested(w, slots);
    // Replies already waiting join this pass's transaction.
    end_pass_writes(w, true);
}

// The send run ended: its message is closed, and the scheduler's rule goes on
// where the run interrupted it.
void after_send_run(worker& w) {
    finish_send_run(w);
    if (!run_scheduler(w)) return;
    end_main_pass(w);
}

int send_run_pass(worker& w) {
    if (run_cycle(w, w.run.slots, run_wait) != run_cycle_end::go_on) after_send_run(w);
    return 0;
}

}  // namespace

void send_pass_writes(worker& w) {
    answer_keepalives_of_a_busy_pass(w);
    store_arrived_sms(w);
    db_send_later(w.db);
    // Every write kept before is done, and its keep-alive answered; those
    // handled meanwhile wait for the next pass's writes.
    std::erase_if(w.loop.awaiting_writes, [](const loop_state::awaiting_write& a) { return *a.answered; });
    // A send run's reads serve results handled during its commit; they are
    // replaced after it.
    if (w.run.zorvhead.empty()) forget_pass_reads(w);
}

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
        // An attempt the second edition makes again belongs to the pass it retries.
        if (!w.run.retry.pending()) w.loop.last = now;
        if (!run_scheduler(w)) return;
    } else {
        w.loop.timeout = wait_when_not_due(w, now);
    }
    w.loop.interval = scheduler_interval;
    mark_silent_peers(w, read_horizon(w.phpsock, w.clock));
    shorten_wait_to_timers(w, now);
}

run_cycle_end run_cycle(worker& w, std::vector<zorv_slot>& slots, timeval wait) {
    if (end_run_if_over(w, slots)) return run_cycle_end::over;
    // A wait cut short for a resting line's wake-up is no silence.
    bool for_pacing = false;
    wait = pacing_wait(w, wait, for_pacing);
    bool served = take_served_between_passes(w);
    if (served) wait = {0, 0};
    int nready = wait_for_phpsock(w.phpsock, wait);
    trace(w.log, "nready:%d,sec:%u,usec:%u\n", nready, static_cast<unsigned>(wait.tv_sec),
          static_cast<unsigned>(wait.tv_usec));
    time_t now = w.now();
    if (nready < 0) {
        // An interrupted wait is no failure: the next pass waits again.
        if (errno == EINTR) return run_cycle_end::go_on;
        end_run(w, slots, std::strerror(errno));
        return run_cycle_end::failed;
    }
    db_pass_begin(w.db);
    if (nready > 0) {
        route_outcome outcome = phpsock_callback(w, route_context::send_run(slots));
        // Where the edition says so, an unreadable datagram starts the next pass at once.
        if (w.policy.next_pass_after_unreadable && outcome == route_outcome::receive_failed) {
            end_pass_writes(w, true);
            return run_cycle_end::go_on;
        }
    }
    run_work(w, slots, now, nready == 0 && !for_pacing && !served);
    return run_cycle_end::go_on;
}

int main_loop_pass(worker& w) {
    if (w.run.open) return send_run_pass(w);
    timeval tv{take_served_between_passes(w) ? 0 : w.loop.timeout, 0};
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
        route_outcome outcome = phpsock_callback(w, route_context::main_loop());
        // A refused datagram, or one that could not be read where the edition
        // says so, ends the pass before its periodic work; the next pass
        // waits what is left of this one's wait.
        if (outcome == route_outcome::skip_pass ||
            (outcome == route_outcome::receive_failed && w.policy.next_pass_after_unreadable)) {
            w.loop.timeout = tv.tv_sec > 0 ? tv.tv_sec : 0;
            if (!datagram_waiting(w.phpsock)) send_pass_writes(w);
            return 0;
        }
    }
    main_loop_work(w);
    return 0;
}

int run_main_loop(worker& w) {
    serve_lines_while_db_waits(w);
    while (main_loop_pass(w) == 0) {
    }
    trace_err(w.log, "select error: %s\n", std::strerror(errno));
    return -1;
}
