#pragma once
// Worker state of the SMS dispatch: the running send run and the automatic send.
#include <span>
#include "dispatch/slot.h"

struct dispatch_state {
    std::span<zorv_slot> zorvhead;   // the running send run's slots, empty outside a run
};
