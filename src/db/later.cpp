// Writes kept for later and sent together.
#include "db/later.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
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
        bool ok = run_statement(db, "db_query", w.statement()) == 0;
        tell(w, ok ? last_outcome(db) : statement_outcome{});
    }
}

// A key as the usual case-insensitive collations see it, as far as ASCII goes.
std::string folded(std::string key) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// The writes from `first` on that one statement can write: a run of row
// updates of one shape, each of another key (two that may find the same row
// go in order, in two statements); else the write at `first` alone.
size_t run_end(const std::vector<later_write>& writes, size_t first) {
    const std::optional<row_update>& shape = writes[first].update;
    size_t end = first + 1;
    if (!shape) return end;
    std::set<std::string> keys{folded(shape->key)};
    while (end < writes.size() && writes[end].update && same_shape(*shape, *writes[end].update) &&
           keys.insert(folded(writes[end].update->key)).second)
        ++end;
    return end;
}

// The kept writes as the statements that write them: each alone, or a run
// merged into one update and the read of its rows; [begin, end) of each.
struct together {
    std::vector<std::string> statements{"start transaction"};
    std::vector<std::pair<size_t, size_t>> runs;
};

together plan_together(const std::vector<later_write>& writes) {
    together t;
    for (size_t first = 0; first < writes.size();) {
        size_t end = run_end(writes, first);
        if (end - first == 1) {
            t.statements.push_back(writes[first].statement());
        } else {
            std::vector<const row_update*> run;
            for (size_t i = first; i < end; ++i) run.push_back(&*writes[i].update);
            t.statements.push_back(merged_update_statement(run));
            t.statements.push_back(merged_update_rows_statement(run));
        }
        t.runs.emplace_back(first, end);
        first = end;
    }
    t.statements.push_back("commit");
    return t;
}

// Each update of a merged run told how many rows of its key there are, from
// the rows (i, count) of the read after it; a key without one is not known.
void tell_run(const std::vector<later_write>& writes, std::pair<size_t, size_t> run, MYSQL_RES* counts) {
    std::vector<long> found(run.second - run.first, -1);
    while (MYSQL_ROW row = counts ? mysql_fetch_row(counts) : nullptr) {
        long i = row[0] ? std::atol(row[0]) : 0;
        if (i >= 1 && static_cast<size_t>(i) <= found.size() && row[1]) found[i - 1] = std::atol(row[1]);
    }
    for (size_t i = run.first; i < run.second; ++i) tell(writes[i], {found[i - run.first], 0});
}

// "start transaction;w1;…;wn;commit" in one round trip.
bool send_together(db_state& db, const std::vector<later_write>& writes) {
    together t = plan_together(writes);
    std::vector<statement_outcome> done;
    done.reserve(t.statements.size());
    std::vector<MYSQL_RES*> rows;
    bool sent = run_together(db, function, t.statements, done, &rows);
    if (sent) {
        size_t statement = 1, read = 0;
        for (std::pair<size_t, size_t> run : t.runs) {
            if (run.second - run.first == 1) {
                tell(writes[run.first], done[statement++]);
                continue;
            }
            tell_run(writes, run, read < rows.size() ? rows[read++] : nullptr);
            statement += 2;
        }
    }
    for (MYSQL_RES* r : rows) mysql_free_result(r);
    if (!sent) roll_back(db);
    return sent;
}

void keep(db_state& db, later_write write, const std::string& key) {
    if (!key.empty()) {
        auto [kept, added] = db.later_keys.try_emplace(key, db.later.size());
        // The earlier write is left out: every column it writes, this one
        // writes after it.
        if (!added) {
            // What the earlier write was to tell is told first, with this one's outcome.
            later_write& earlier = db.later[kept->second];
            if (earlier.done && write.done)
                write.done = [first = std::move(earlier.done), then = std::move(write.done)](long m,
                                                                                             unsigned long long id) {
                    first(m, id);
                    then(m, id);
                };
            else if (earlier.done)
                write.done = std::move(earlier.done);
            earlier = {};
            kept->second = db.later.size();
        }
    }
    db.later.push_back(std::move(write));
    if (db.later.size() >= kept_limit) db_send_later(db);
}

}  // namespace

void db_write_later(db_state& db, std::string sql, later_outcome done, const std::string& key) {
    keep(db, {std::move(sql), std::move(done), {}}, key);
}

void db_update_later(db_state& db, row_update u, later_outcome done, const std::string& key) {
    keep(db, {{}, std::move(done), std::move(u)}, key);
}

void db_send_later(db_state& db) {
    if (db.later.empty()) return;
    std::vector<later_write> writes;
    writes.reserve(db.later.size());
    for (later_write& w : db.later)
        if (!w.left_out()) writes.push_back(std::move(w));
    db.later.clear();
    db.later_keys.clear();
    // What is written stands on its own, after the facts recorded so far.
    db_commit_pass(db);
    if (writes.size() == 1 || db.in_transaction || !send_together(db, writes)) send_each(db, writes);
}

bool db_later_has_room(const db_state& db) { return db.later.size() + 2 < kept_limit; }

size_t db_writes_kept(const db_state& db) {
    return static_cast<size_t>(
        std::count_if(db.later.begin(), db.later.end(), [](const later_write& w) { return !w.left_out(); }));
}
