#pragma once
// The scheduler pass around its send run, in two halves so that the run in
// between can also be driven cycle by cycle.
#include <optional>

#include "dispatch/recipients.h"

struct worker;

// Gives up stale messages, picks the next one and, when it is due and a
// gateway is online, queues its numbers and opens the run's slots in
// w.run.slots. The pass's result when it ends before a run (3600, seconds to
// wait, 60); none when the run is ready.
std::optional<int> open_run(worker& w, picked_message& m);

// Closes the message after its run and re-arms the automatic send; 0.
int close_run(worker& w, const picked_message& m);

// Text of a message as sent: at most 3499 bytes, up to its first NUL byte.
std::string sendable_text(const std::string& msg);
