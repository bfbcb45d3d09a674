#pragma once
// The send protocol between the daemon and one gateway of a send run.
#include <span>
#include <string>

struct worker;
struct zorv_slot;

// Sends the slot its first MSG line and puts it into state "MSG" with 3 tries;
// a slot whose send fails is closed.
void announce_message(worker& w, zorv_slot& slot);
// Sends the line of the slot's state again (MSG, PASSWORD or SEND).
int dolastsend(worker& w, zorv_slot& slot);
// Slots that waited for the database get their next number, once it can
// record again.
void resume_held(worker& w, std::span<zorv_slot> slots);

// Logs "DONE" and sends the DONE line to every slot that is not closed.
void send_done(worker& w, std::span<zorv_slot> slots);
