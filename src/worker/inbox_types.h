#pragma once
// Received SMS waiting for the end of their pass to be stored, and those
// whose inbox insert lost its connection after it was sent: the row may or
// may not be there. A repetition of such an SMS is first looked for.
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <netinet/in.h>

#include "db/mysql.h"

// A received SMS, its line as the registry had it, and where its
// acknowledgement goes.
struct arrived_sms {
    int zorvid = 0;
    std::string name;
    int provider = 0;
    int group_id = 0;
    std::optional<int> serial;
    std::string srcnum, smscnum, msg;
    sockaddr_in from{};
};

struct unsure_sms {
    int zorvid = 0;
    std::string srcnum;
    std::string smscnum;
    std::string msg;
    bool operator==(const unsure_sms&) const = default;
};

// What the SMS waiting to be stored need to know (their senders in the phone
// book, how their lines forward them), read ahead with a read that went
// anyway: the rows, and for which senders and lines they were asked.
struct sms_lookups_ahead {
    std::vector<db_result> rows;
    std::vector<std::string> srcnums;
    std::vector<int> lines;
    std::chrono::steady_clock::time_point at{};
};

struct inbox_state {
    std::vector<arrived_sms> arrived;   // in this pass, not yet stored, in arrival order
    sms_lookups_ahead ahead;            // none: rows empty
    std::vector<unsure_sms> unsure;   // oldest first, at most a few hundred
    unsigned long long last_id = 0;   // id of the inbox row stored last; rows after it are new
};
