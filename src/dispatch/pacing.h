#pragma once
// Pacing of a send run (worker/pacing_types.h): which rules hold for a line,
// whether it must rest before its next number, which number it may take, and
// what it did. With pacing off none of it reads, writes or changes anything.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <sys/time.h>

#include "worker/pacing_types.h"
#include "worker/queue_types.h"

struct worker;
struct zorv_slot;

// At the start of a run, once its slots are open: the rules of the run's
// providers, the lines' SMS of the last hour and distinct recipients (from the
// send log), and the numbers kept for the line that last reached them.
// `per_line_queues`: the message has a queue per line, nothing is kept.
void pacing_start_run(worker& w, bool per_line_queues);
// The rule the slot's line keeps to; none when its provider is not paced.
const pacing_rule* pacing_of(worker& w, const zorv_slot& slot);
// The worker's clock in milliseconds.
int64_t pacing_now_ms(const worker& w);

// When the slot's line may have its next number (the worker's clock, ms): 0
// when it may now. `long_rest` is set when the rest is for the hourly cap.
int64_t pacing_rest_until(worker& w, const zorv_slot& slot, bool& long_rest);
// Whether the slot may still find a number: its kept ones or its queue.
bool pacing_has_work(worker& w, const zorv_slot& slot);
// The slot starts to rest until `until`: it is woken then, and a long rest
// gives its kept numbers to the other lines.
void pacing_rest(worker& w, zorv_slot& slot, int64_t until, bool long_rest);
// The slot's state changed from or to "PACE", or it can send no more.
void pacing_state_changed(worker& w, const zorv_slot& slot, bool resting_before, bool resting_now, bool done);

// The next number the slot may take out of `queue`: its kept numbers first,
// then the first it has not failed and its recipient cap allows (without
// pacing, the first it has not failed); none when there is none.
std::unique_ptr<telstr> pacing_take(worker& w, zorv_slot& slot, tel_queue& queue);
// The slot's line confirmed its SMS to `number`.
void pacing_sent(worker& w, const zorv_slot& slot, const std::string& number);

// The positions of resting slots whose rest is over, each taken out of the
// wake list; after a queue ran empty, those that have nothing left; and the
// finished slots of queues that were given kept numbers back.
struct pacing_due {
    std::vector<size_t> woken, done;
    std::vector<int> refilled;   // queues
};
pacing_due pacing_due_slots(worker& w, std::span<const zorv_slot> slots);
// `wait` shortened to the first wake of a resting slot; `shortened` says so.
timeval pacing_wait(const worker& w, timeval wait, bool& shortened);
// At the run's end: the numbers no line could take for its caps are traced
// with their reason and counted; the run's pacing is forgotten.
void pacing_end_run(worker& w);
