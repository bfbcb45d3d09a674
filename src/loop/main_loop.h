#pragma once
// The worker's one loop. Each pass waits for one datagram or the end of its
// wait, routes the datagram, and runs the periodic work of its context: the
// main loop's, or, while the scheduler's send run is open (w.run.open), the
// run's, which also steps the run. The run is state the loop serves, never a
// loop of its own.
#include <sys/time.h>
#include <vector>

struct worker;
struct zorv_slot;

// One pass of the loop, in the context of the moment. -1 when the main loop's
// wait failed (the worker then ends).
int main_loop_pass(worker& w);

// The writes of the pass once nothing more waits: the received SMS stored
// (their senders asked together), then every kept write in one transaction,
// after which what depends on them is answered.
void send_pass_writes(worker& w);

// Passes until the wait fails; prints "select error" and returns -1 then.
int run_main_loop(worker& w);

// The timers of the queues and the daemon's periodic checks, in this order,
// at one reading of the clock (the reports read their own): background-command
// repeats, USSD sends and time-outs, the daily quota renewal, the USSD plan
// pass, the reports.
void run_periodic_jobs(worker& w);

// The scheduler rule of the main loop, after the datagram of the pass: the
// periodic work, then checkcron when due; sets the next timeout. When the
// scheduler opens a send run, the rest of the pass waits for the run's end.
void run_scheduler_if_due(worker& w);

// One pass of an open send run, with a wait of at most `wait`: the run's end
// test, one datagram or the silence, the run's TIMEOUTs and periodic work.
enum class run_cycle_end { go_on, over, failed };
run_cycle_end run_cycle(worker& w, std::vector<zorv_slot>& slots, timeval wait);
