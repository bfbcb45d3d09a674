#pragma once
// Worker state of the e-mail reports: the settings read by report_init.
#include <ctime>
#include <string>

struct report_state {
    time_t last_check = 0;
};
