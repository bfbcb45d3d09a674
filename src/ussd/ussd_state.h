#pragma once
// Worker state of the USSD automation: queued commands and loaded plans.
#include <ctime>

struct ussd_state {
    time_t auto_check_time = 0;
};
