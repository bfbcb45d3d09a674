#pragma once
// The send run as state the loop serves: its end test and end, and the
// TIMEOUTs of its silent lines. The loop waits, routes the gateways' replies
// to the slots and runs the periodic work (loop/main_loop.h).
#include <ctime>
#include <vector>

struct worker;
struct zorv_slot;

// True when every slot is closed, finished ("OK") or resting ("RMSG").
bool run_over(const std::vector<zorv_slot>& slots);

// The end test at the top of every pass of a run: when no slot is left
// working, the pass's facts are committed, DONE is sent, the slots and queues
// are freed, and the result is true.
bool end_run_if_over(worker& w, std::vector<zorv_slot>& slots);

// Ends the run: the pass's facts committed, DONE sent, "select error: <failure>"
// after a failed wait (none otherwise), the slots and queues freed.
void end_run(worker& w, std::vector<zorv_slot>& slots, const char* failure);

// After a wait that ran out: every open slot gets a TIMEOUT (at most once in
// five seconds, so a walk). Silence is judged up to `heard` (everything that
// arrived before it has been read); the TIMEOUTs are sent `now`.
void time_out_every_slot(worker& w, std::vector<zorv_slot>& slots, time_t now, time_t heard);

// After a datagram: the open slots silent for more than 5 seconds before
// `heard` get a TIMEOUT, checked again as they come, since a TIMEOUT may hand
// a later slot a number.
void time_out_silent_slots(worker& w, std::vector<zorv_slot>& slots, time_t now, time_t heard);
