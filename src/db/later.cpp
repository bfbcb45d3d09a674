// Writes kept for later and sent together.
#include "db/later.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "db/db_state.h"
#include "db/record.h"
#include "db/statement.h"
#include "db/waiting.h"
#include "log/log.h"

namespace {

constexpr const char* function = "db_send_later";
// Writes kept before they are sent without waiting for the pass's end.
constexpr size_t kept_limit = 256;

std::string joined(const std::vector<later_write>& writes) {
    std::string text = "start transaction";
    for (const later_write& w : writes) {
        text += ';';
        text += w.sql;
    }
    text += ";commit";
    return text;
}

void tell(const later_write& w, long matched) {
    if (w.done) w.done(matched);
}

// One by one, as db_query sends them.
void send_each(db_state& db, const std::vector<later_write>& writes) {
    for (const later_write& w : writes) {
        bool ok = run_statement(db, "db_query", w.sql) == 0;
        tell(w, ok ? static_cast<long>(mysql_affected_rows(db.conn())) : -1);
    }
}

// The results of `text`, "start transaction;w1;…;wn;commit" with `writes`
// writes, in order: false when one statement failed (the server ran none
// after it).
bool read_results(db_state& db, const std::string& text, size_t writes, std::vector<long>& matched) {
    MYSQL* h = db.conn();
    for (size_t i = 0;; ++i) {
        if (i >= 1 && i <= writes) matched.push_back(static_cast<long>(mysql_affected_rows(h)));
        int next = wait_next_result(db, h);
        if (next < 0) return true;
        if (next > 0) {
            fetch_failed(db, function, text);
            return false;
        }
    }
}

bool send_together(db_state& db, const std::vector<later_write>& writes) {
    auto start = std::chrono::steady_clock::now();
    std::string text = joined(writes);
    if (send_once(db, function, text) != 0) return false;
    std::vector<long> matched;
    matched.reserve(writes.size());
    if (!read_results(db, text, writes.size(), matched)) {
        roll_back(db);
        return false;
    }
    report_cost(db, function, start, text);
    for (size_t i = 0; i < writes.size(); ++i) tell(writes[i], matched[i]);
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
                done = [first = std::move(earlier.done), then = std::move(done)](long m) { first(m); then(m); };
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

size_t db_writes_kept(const db_state& db) {
    return static_cast<size_t>(
        std::count_if(db.later.begin(), db.later.end(), [](const later_write& w) { return !w.sql.empty(); }));
}
