#pragma once
// The database layer's object: what it connects with, where it reports, its
// counters, the host list, the shared link, and the statements that record
// what gateways did until the database has them. The worker owns it and hands
// it to every statement.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <mysql.h>

#include "db/db_counters.h"
#include "db/db_settings.h"
#include "db/journal.h"
#include "db/link.h"
#include "db/pending_facts.h"
#include "db/row_update.h"
#include "db/waiting.h"
#include "log/log.h"

// A write kept for later (db/later.h) and what is told its outcome: a
// statement, or an update of one row by its key, which may be merged with
// others. Neither: left out for a later write of the same key.
struct later_write {
    std::string sql;
    std::function<void(long matched, unsigned long long insert_id)> done;
    std::optional<row_update> update;
    bool left_out() const { return sql.empty() && !update; }
    // The write as a statement of its own.
    std::string statement() const { return update ? row_update_statement(*update) : sql; }
};

struct db_state {
    // The owner's settings, its threshold of a "large query" (microseconds) and
    // its output channels, read where they are when the layer needs them.
    db_state(const db_settings& c, const long& large_query, log_sink& l)
        : cfg(c), large_query_us(large_query), log(l) {}
    db_state(const db_state&) = delete;
    db_state& operator=(const db_state&) = delete;

    const db_settings& cfg;
    const long& large_query_us;
    log_sink& log;
    db_counters counters;

    std::vector<std::string> hosts;     // from $dbhost; never empty once connected
    size_t host = 0;                    // index of the host the last connection went to
    std::unique_ptr<db_link> shared;    // the worker's own link
    db_link* link = nullptr;            // the link statements go through now
    std::string connect_error;          // why the last connection attempt failed
    // A lost link is tried again at most once a second.
    std::chrono::steady_clock::time_point next_connect{};
    db_failure failure = db_failure::none;   // of the latest statement

    // The statements sent now are inside the transaction open on `link`, which
    // their caller writes again whole (a run's send log, a transaction of
    // facts): once one of them failed the rest are refused until it ends.
    // Changed only by the statement code (db/statement.h), as the link's
    // transaction is.
    bool in_transaction = false;

    // Recorded facts: statements written inside the run loop's pass transaction
    // (committed at the end of the pass), and those waiting to be written again.
    // Changed only by the recording code (db/record.h).
    bool batch = false;                 // the run loop is in a pass
    db_link* pass_link = nullptr;       // the link of the open pass transaction
    std::vector<std::string> in_pass;   // written in the open pass transaction
    // The pass's facts go to the server together: "start transaction" is sent
    // with the first of them, and the last `pass_unsent` of `in_pass` are on
    // file but not sent yet.
    bool pass_begun = false;
    size_t pass_unsent = 0;
    pass_journal in_pass_file;          // ... and appended to the file beside the journal
    // While the pass's commit is under way, the facts recorded meanwhile (by
    // datagrams served during its wait) are kept for the next pass, on file
    // after the committing ones; the passes ended so far number the passes.
    bool committing = false;
    std::vector<std::string> next_pass;
    bool next_pass_unfiled = false;     // one of them could not be put on file
    uint64_t passes_ended = 0;
    uint64_t committing_next = 0;       // the number of the next pass while committing
    // Reads sent after the pass's commit, in its round trip, and their rows
    // (db_pass_end_reading in db/mysql.h).
    std::vector<std::string> reads_with_commit;
    std::vector<MYSQL_RES*> rows_after_commit;
    pending_facts pending{log.clock};   // not stored yet, in order
    size_t journaled = 0;               // leading entries of `pending` already in the journal
    std::chrono::steady_clock::time_point next_flush{};
    std::string journal_path = "zorvcron.journal";

    // Writes kept for later, in the order they were made, and where the one
    // of each key stands (db/later.h).
    std::vector<later_write> later;
    std::unordered_map<std::string, size_t> later_keys;

    // What the daemon does while a statement waits for the server (db/waiting.h).
    db_waiter waiter;

    // The client handle of the link statements go through now; none before
    // the first connection.
    MYSQL* conn() const { return link ? &link->handle : nullptr; }
};
