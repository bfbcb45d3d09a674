#pragma once
// One gateway's part in a send run. The router reads `sock` and `run_id`
// and writes `args` and `last`; the send protocol owns everything else.
#include <string>
#include <ctime>

struct zorv_slot {
    int sock = -1;          // -1: closed, takes no part and gets no event
    int run_id = 0;         // slot index * 65536 + message id
    std::string args;       // while a reply is handled: text after the event word
    time_t last = 0;        // last reply or timeout
};
