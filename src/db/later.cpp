// Writes kept for later and sent together.
#include "db/later.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "db/db_state.h"
#include "db/record.h"
#include "db/statement.h"
#include "log/log.h"

namespace {

constexpr const char* function = "db_send_later";
// Writes kept before they are sent without waiting for the pass's end.
constexpr size_t kept_limit = 256;

void tell(const later_write& w, statement_outcome o) {
    if (w.done) w.done(o.matched, o.insert_id);
}

// One by one, as db_query sends them.
void send_each(db_state& db, const std::vector<later_write>& writes) {
    for (const later_write& w : writes) {
        bool ok = run_statement(db, "db_query", w.sql) == 0;
        tell(w, ok ? last_outcome(db) : statement_outcome{});
    }
}

// "start transaction;w1;…;wn;commit" in one round trip.
bool send_together(db_state& db, const std::vector<later_write>& writes) {
    std::vector<std::string> statements{"start transaction"};
    for (const later_write& w : writes) statements.push_back(w.sql);
    statements.push_back("commit");
    std::vector<statement_outcome> done;
    done.reserve(statements.size());
    if (!run_together(db, function, statements, done)) {
        roll_back(db);
        return false;
    }
    for (size_t i = 0; i < writes.size(); ++i) tell(writes[i], done[i + 1]);
    return true;
}

}  // namespace

void db_write_later(db_state& db, std::string sql, later_outcome done, const std::string& key) {
    if (!key.empty()) {
        auto [kept, added] = db.later_keys.try_emplace(key, db.later.size());
        // The earlier write is left out: every column it writes, this one
        // writes after it.
        if (!added) {
            // What the earlier write was to tell is told first, with this one's outcome.
            later_write& earlier = db.later[kept->second];
            if (earlier.done && done)
                done = [first = std::move(earlier.done), then = std::move(done)](long m, unsigned long long id) {
                    first(m, id);
                    then(m, id);
                };
            else if (earlier.done)
                done = std::move(earlier.done);
            earlier = {};
            kept->second = db.later.size();
        }
    }
    db.later.push_back({std::move(sql), std::move(done)});
    if (db.later.size() >= kept_limit) db_send_later(db);
}

void db_send_later(db_state& db) {
    if (db.later.empty()) return;
    std::vector<later_write> writes;
    writes.reserve(db.later.size());
    for (later_write& w : db.later)
        if (!w.sql.empty()) writes.push_back(std::move(w));
    db.later.clear();
    db.later_keys.clear();
    // What is written stands on its own, after the facts recorded so far.
    db_commit_pass(db);
    if (writes.size() == 1 || db.in_transaction || !send_together(db, writes)) send_each(db, writes);
}

bool db_later_has_room(const db_state& db) { return db.later.size() + 2 < kept_limit; }

size_t db_writes_kept(const db_state& db) {
    return static_cast<size_t>(
        std::count_if(db.later.begin(), db.later.end(), [](const later_write& w) { return !w.sql.empty(); }));
}
