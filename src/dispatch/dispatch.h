#pragma once
// SMS dispatch: scheduler, send runs, automatic send.
#include <string_view>

struct worker;
struct zorv_slot;

// One scheduler pass; seconds until it wants to run again (0: at once).
int checkcron(worker& w);
// Dispatches one event word to the event table of the slot's state; `reply`
// is the text after the word (none for a TIMEOUT).
void zorv_handleEvent(worker& w, zorv_slot& slot, std::string_view event, std::string_view reply = {});
// Loads the automatic-send settings and re-arms the waiting automatic send.
int auto_send_init(worker& w);
// Replaces the waiting automatic-send message by the next one (none when off).
int change_auto(worker& w);
