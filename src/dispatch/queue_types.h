#pragma once
// Queued numbers of a send run: one stack per provider (per gateway for the
// message types 6 and 7), newest number on top.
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
