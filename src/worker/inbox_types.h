#pragma once
// Received SMS whose inbox insert lost its connection after it was sent: the
// row may or may not be there. A repetition of the SMS is first looked for.
#include <string>
#include <vector>

struct unsure_sms {
    int zorvid = 0;
    std::string srcnum;
    std::string smscnum;
    std::string msg;
    bool operator==(const unsure_sms&) const = default;
};

struct inbox_state {
    std::vector<unsure_sms> unsure;   // oldest first, at most a few hundred
    unsigned long long last_id = 0;   // id of the inbox row stored last; rows after it are new
};
