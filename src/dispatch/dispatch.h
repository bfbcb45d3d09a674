#pragma once
// SMS dispatch: scheduler, send runs, automatic send.
#include <string_view>

struct worker;
struct zorv_slot;

// What checkcron returns when it opened a send run: the loop serves the run
// (w.run.open) from its next pass on and calls finish_send_run at its end.
inline constexpr int run_opened = -1;

// One scheduler pass: seconds until it wants to run again (0: at once), or
// run_opened. In the second edition, after a failed attempt to open the
// pass's own connection, the seconds until the next attempt (w.run.retry).
int checkcron(worker& w);
// Closes the message of the run that ended, and re-arms the automatic send;
// 0, the scheduler's result after a run.
int finish_send_run(worker& w);
// Dispatches one event word to the event table of the slot's state; `reply`
// is the text after the word (none for a TIMEOUT).
void zorv_handleEvent(worker& w, zorv_slot& slot, std::string_view event, std::string_view reply = {});
// Loads the automatic-send settings and re-arms the waiting automatic send.
int auto_send_init(worker& w);
// Replaces the waiting automatic-send message by the next one (none when off).
int change_auto(worker& w);
