#pragma once
// The worker's main loop: one datagram per pass, then the periodic work.

struct worker;

// One pass: wait for phpsock at most w.loop.timeout seconds, route one datagram,
// run the periodic work. -1 when the wait failed (the worker then ends).
int main_loop_pass(worker& w);

// Passes until the wait fails; prints "select error" and returns -1 then.
int run_main_loop(worker& w);

// The periodic work of both loops, in this order, at one reading of the clock
// (the reports read their own): background-command repeats, USSD sends and
// time-outs, the daily quota renewal, the USSD plan pass, the reports. The main
// loop runs it once a pass, the send run loop after every datagram it routes.
void run_periodic_jobs(worker& w);

// The scheduler rule of the main loop, after the datagram of the pass: the
// periodic work, then checkcron when due; sets the next timeout.
void run_scheduler_if_due(worker& w);

// Waits `seconds` while still answering: every datagram that arrives is routed
// as in the main loop (no scheduler pass is started from here). With the tests'
// clock the clock moves instead.
void serve_while_waiting(worker& w, unsigned seconds);
