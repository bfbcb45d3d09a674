#pragma once
// Worker state of the e-mail reports: the settings read by report_init from
// table system, and the scripts started in the background that are not yet reaped.
#include <ctime>
#include <string>
#include <vector>
#include <sys/types.h>

struct report_state {
    time_t last_check = 0;          // time of the last report pass or settings load
    int gsm_logout_enable = 0;
    time_t gsm_logout_limit = 0;    // seconds
    int reg_logout_enable = 0;
    time_t reg_logout_limit = 0;    // seconds
    int remain_timeout_enable = 0;
    int forward_sms_enable = 0;     // shown only; each gateway's own columns decide
    std::string report_mail;        // recipient of the reports, at most 63 characters

    std::vector<pid_t> scripts;     // started scripts, reaped without blocking
};
