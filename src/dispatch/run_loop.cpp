// The send run loop: a nested event loop on phpsock for the length of a run.
#include "dispatch/run_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/worker.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/protocol.h"
#include "dispatch/queues.h"
#include "gateway/gateway.h"
#include "log/log.h"
#include "metrics/report.h"
#include "net/main_loop.h"
#include "net/router.h"
#include "net/udp.h"

namespace {

constexpr time_t silence = 5;   // seconds without a reply before a TIMEOUT

// TIMEOUT for a slot that is still silent, in slot order. A slot handed a
// number during this very pass is skipped. Silence is judged up to `heard`
// (everything that arrived before it has been read); the TIMEOUT is sent `now`.
void raise_timeout(worker& w, zorv_slot& s, time_t now, time_t heard, bool only_silent) {
    if (s.closed() || s.last >= heard || (only_silent && s.last + silence >= heard)) return;
    zorv_handleEvent(w, s, "TIMEOUT");
    s.last = now;
}

// After a silent wait every open slot gets a TIMEOUT (at most once in five
// seconds, so a walk); after a datagram only the slots the silence timer
// names, which are checked again as they come, since a TIMEOUT may hand a
// later slot a number.
void raise_timeouts(worker& w, std::vector<zorv_slot>& slots, time_t now, bool only_silent) {
    time_t heard = read_horizon(w.phpsock, w.clock);
    if (!only_silent) {
        for (zorv_slot& s : slots) raise_timeout(w, s, now, heard, false);
        return;
    }
    run_index& index = w.run.index_of(slots);
    for (size_t i : index.silent_before(slots, heard - silence)) {
        raise_timeout(w, slots[i], now, heard, true);
        index.rearm(slots, i);
    }
}

void end_run(worker& w, std::vector<zorv_slot>& slots, const char* failure) {
    db_commit_pass(w.db);
    send_done(w, slots);
    if (failure) trace(w.log, "select error: %s\n", failure);
    release_all(w, &slots);
}

}  // namespace

bool run_over(const std::vector<zorv_slot>& slots) {
    return std::all_of(slots.begin(), slots.end(),
                       [](const zorv_slot& s) {
                           return s.closed() || s.state == slot_state::ok || s.state == slot_state::rmsg;
                       });
}

run_cycle_end run_cycle(worker& w, std::vector<zorv_slot>& slots, timeval wait) {
    w.run.zorvhead = slots;
    if (w.run.index_of(slots).over()) {
        end_run(w, slots, nullptr);
        return run_cycle_end::over;
    }
    int nready = wait_for_phpsock(w.phpsock, wait);
    trace(w.log, "nready:%d,sec:%u,usec:%u\n", nready, static_cast<unsigned>(wait.tv_sec),
          static_cast<unsigned>(wait.tv_usec));
    time_t now = w.now();
    if (nready < 0) {
        // An interrupted wait is no failure: the next cycle waits again.
        if (errno == EINTR) return run_cycle_end::go_on;
        end_run(w, slots, std::strerror(errno));
        return run_cycle_end::failed;
    }
    db_pass_begin(w.db);
    if (nready == 0) {
        raise_timeouts(w, slots, now, false);
    } else {
        route_outcome outcome = phpsock_callback(w, slots);
        // Where the edition says so, an unreadable datagram starts the next cycle at once.
        if (w.policy.next_pass_after_unreadable && outcome == route_outcome::receive_failed) {
            db_pass_end(w.db, datagram_waiting(w.phpsock));
            return run_cycle_end::go_on;
        }
        raise_timeouts(w, slots, now, true);
        run_periodic_jobs(w);
    }
    zorvka_timeout(w);
    metrics_file_tick(w);
    resume_held(w, slots);
    // Replies already waiting join this pass's transaction.
    db_pass_end(w.db, datagram_waiting(w.phpsock));
    return run_cycle_end::go_on;
}

int do_select(worker& w, std::vector<zorv_slot>& slots) {
    for (;;) {
        switch (run_cycle(w, slots, timeval{5, 0})) {
            case run_cycle_end::over: return 0;
            case run_cycle_end::failed: return -1;
            case run_cycle_end::go_on: break;
        }
    }
}
