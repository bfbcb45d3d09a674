#pragma once
// State of the database layer: the host list, the shared link, and the
// statements that record what gateways did until the database has them.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "db/link.h"

struct db_state {
    std::vector<std::string> hosts;     // from $dbhost; never empty once connected
    size_t host = 0;                    // index of the host the last connection went to
    std::unique_ptr<db_link> shared;    // the worker's own link
    db_link* link = nullptr;            // the link statements go through now
    std::string connect_error;          // why the last connection attempt failed
    // A lost link is tried again at most once a second.
    std::chrono::steady_clock::time_point next_connect{};
    db_failure failure = db_failure::none;   // of the latest statement

    // An explicit transaction of a caller (a run's send log) is open on `link`;
    // once one of its statements failed the rest are refused until it ends.
    bool in_transaction = false;
    bool transaction_broken = false;

    // Recorded facts: statements written inside the run loop's pass transaction
    // (committed at the end of the pass), and those waiting to be written again.
    bool batch = false;                 // the run loop is in a pass
    db_link* pass_link = nullptr;       // the link of the open pass transaction
    std::vector<std::string> in_pass;   // written in the open pass transaction
    std::deque<std::string> pending;    // not stored yet, in order
    size_t journaled = 0;               // leading entries of `pending` already in the journal
    std::chrono::steady_clock::time_point next_flush{};
    std::string journal_path = "zorvcron.journal";
};
