// The send run's own steps in a pass of the loop: the end test, and the
// TIMEOUTs of slots that fell silent.
#include "dispatch/send_run.h"

#include <algorithm>

#include "worker/worker.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/pacing.h"
#include "dispatch/protocol.h"
#include "dispatch/queues.h"
#include "log/log.h"

namespace {

constexpr time_t silence = 5;   // seconds without a reply before a TIMEOUT

// TIMEOUT for a slot that is still silent, in slot order. A slot handed a
// number during this very pass, or whose line still waits for the pass's
// commit, is skipped. Silence is judged up to `heard`
// (everything that arrived before it has been read); the TIMEOUT is sent `now`.
void raise_timeout(worker& w, zorv_slot& s, time_t now, time_t heard, bool only_silent) {
    if (s.closed() || s.line_waiting || s.last >= heard || (only_silent && s.last + silence >= heard)) return;
    zorv_handleEvent(w, s, "TIMEOUT");
    s.last = now;
}

}  // namespace

void end_run(worker& w, std::vector<zorv_slot>& slots, const char* failure) {
    db_commit_pass(w.db);
    send_replies_after_commit(w);
    send_done(w, slots);
    if (failure) trace(w.log, "select error: %s\n", failure);
    pacing_end_run(w);
    release_all(w, &slots);
}

bool run_over(const std::vector<zorv_slot>& slots) {
    return std::all_of(slots.begin(), slots.end(),
                       [](const zorv_slot& s) {
                           return s.closed() || s.state == slot_state::ok || s.state == slot_state::rmsg;
                       });
}

bool end_run_if_over(worker& w, std::vector<zorv_slot>& slots) {
    w.run.zorvhead = slots;
    if (!w.run.index_of(slots).over()) return false;
    end_run(w, slots, nullptr);
    return true;
}

void time_out_every_slot(worker& w, std::vector<zorv_slot>& slots, time_t now, time_t heard) {
    for (zorv_slot& s : slots) raise_timeout(w, s, now, heard, false);
}

void time_out_silent_slots(worker& w, std::vector<zorv_slot>& slots, time_t now, time_t heard) {
    run_index& index = w.run.index_of(slots);
    for (size_t i : index.silent_before(slots, heard - silence)) {
        raise_timeout(w, slots[i], now, heard, true);
        index.rearm(slots, i);
    }
}
