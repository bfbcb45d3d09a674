#pragma once
// The message a send run sends, and its queued numbers: one stack per
// provider (per gateway for the message types 6 and 7), newest number on top.
#include <array>
#include <forward_list>
#include <list>
#include <memory>
#include <string>
#include <vector>

struct zorv_slot;

// One queued number with the slots that reported an error for it.
struct telstr {
    std::string text;                            // as sent, prefix included
    int sends_id = 0;                            // its row in sends
    std::forward_list<const zorv_slot*> failed;  // newest first; never offered to these again
};

using tel_queue = std::list<std::unique_ptr<telstr>>;   // front is the head

// Prefixes of one provider row: `local` numbers go out as they are, every
// other number (unless it begins with "+") gets `inter` in front.
struct prov_prefix {
    bool present = false;   // a prov row with this id exists
    std::string inter;
    std::string local;
};
// Entry k-1 serves provider id k.
using prov_table = std::vector<prov_prefix>;

// A message as the scheduler picked it.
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
