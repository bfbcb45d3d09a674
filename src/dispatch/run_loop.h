#pragma once
// The send run loop: serves every datagram while the run's gateways work.
#include <vector>
#include <sys/time.h>

struct worker;
struct zorv_slot;

enum class run_cycle_end { go_on, over, failed };

// Runs the send run to its end: 0 when no slot is left working, -1 when the
// wait failed. Either way DONE is sent and the slots and queues are freed.
int do_select(worker& w, std::vector<zorv_slot>& slots);

// One cycle of do_select with a wait of at most `wait`.
run_cycle_end run_cycle(worker& w, std::vector<zorv_slot>& slots, timeval wait);

// True when every slot is closed, finished ("OK") or resting ("RMSG").
bool run_over(const std::vector<zorv_slot>& slots);
