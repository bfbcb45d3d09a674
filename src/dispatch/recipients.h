#pragma once
// The message row the scheduler picked, and its recipients turned into queued numbers.
#include <array>
#include <string>
#include <string_view>

#include "dispatch/queue_types.h"

struct worker;
class db_row;

struct picked_message {
    std::string id, userid;                   // as read, for the log line
    std::array<std::string, 3> receiverid;    // type 0: entry ids per level
    std::array<std::string, 3> groupid;       // type 1: group ids per level
    std::array<std::string, 3> recv;          // other types: conditions per level
    std::string msg;                          // NULL reads as empty
    long crontime = 0;
    std::string type;
    int total = 0;
};

// Columns 0..16 of the scheduler's pick queries.
picked_message read_picked(const db_row& row);

// The provider prefix table; telhead gets one empty queue per provider id.
prov_table load_prov_prefix(worker& w);

// Queues the recipients of `m` by its type (not 6 or 7); the gateway pin of a
// type-4 message, 0 when none.
int queue_recipients(worker& w, const picked_message& m, const prov_table& prefixes);

// A comma-separated list of ids as integers the daemon formats itself; "0" when empty.
std::string int_list(std::string_view list);
