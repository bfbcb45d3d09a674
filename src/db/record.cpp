#include "db/record.h"

#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <unistd.h>

#include "db/db_state.h"
#include "db/journal.h"
#include "db/statement.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";
constexpr size_t pass_limit = 64;        // facts one pass transaction holds at most
constexpr size_t flush_batch = 500;      // pending facts written per transaction
constexpr int conflict_tries = 3;        // a whole transaction, refused for a conflict, before one by one

using steady = std::chrono::steady_clock;

// Runs one statement on the current link, timed and reported as db_query does.
bool run(db_state& db, const std::string& sql) { return run_statement(db, "db_query", sql) == 0; }

// Writes `facts` in one transaction; true once committed. A statement the
// server refuses as such is reported and left out.
bool write_transaction(db_state& db, std::span<const std::string> facts) {
    if (!begin_quietly(db)) return false;
    join_transaction(db);
    bool broken = false;
    for (const std::string& f : facts) {
        if (!run(db, f) && db.failure != db_failure::other) {
            broken = true;
            break;
        }
    }
    leave_transaction(db);
    if (!broken && commit_quietly(db)) return true;
    roll_back(db);
    return false;
}

// Writes `facts` in order: in one transaction, again whole after a conflict;
// when conflicts keep refusing it (rows that another node writes all the
// time), one statement at a time. How many of the leading facts are stored.
size_t write_facts(db_state& db, std::span<const std::string> facts) {
    for (int attempt = 1; attempt <= conflict_tries; ++attempt) {
        if (write_transaction(db, facts)) return facts.size();
        if (db.failure != db_failure::conflict) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    size_t written = 0;
    for (const std::string& f : facts) {
        if (!run(db, f) && db.failure != db_failure::other) break;
        ++written;
    }
    return written;
}

void keep_pending(db_state& db, std::vector<std::string> facts, size_t from) {
    for (size_t i = from; i < facts.size(); ++i) db.pending.push_back(std::move(facts[i]));
}

// True when every pending fact is in the journal.
bool journal_sync(db_state& db) {
    if (db.journaled >= db.pending.size()) return true;
    if (journal_append(db.journal_path, db.pending.statements(), db.journaled)) {
        db.journaled = db.pending.size();
        return true;
    }
    dlog(db.log, "db_record", module, __LINE__, "journal %s not written", db.journal_path.c_str());
    return false;
}

// The pass transaction is over: its facts leave it.
std::vector<std::string> end_pass(db_state& db) {
    std::vector<std::string> facts = std::move(db.in_pass);
    db.in_pass.clear();
    db.pass_link = nullptr;
    db.pass_begun = false;
    db.pass_unsent = 0;
    ++db.passes_ended;
    return facts;
}

// Facts recorded while the pass's commit was under way follow the pass's own
// in the pending ones, when the pass could not be committed.
void keep_next_pass_pending(db_state& db) {
    keep_pending(db, std::move(db.next_pass), 0);
    db.next_pass.clear();
    db.next_pass_unfiled = false;
}

// Sends the pass's facts not sent yet over its link, in one round trip:
// "start transaction" first when the pass's transaction is not begun,
// "commit" last when `commit`. False when the transaction is lost.
bool send_pass_facts(db_state& db, bool commit) {
    std::vector<std::string> statements;
    if (!db.pass_begun) statements.emplace_back("start transaction");
    statements.insert(statements.end(), db.in_pass.end() - static_cast<long>(db.pass_unsent), db.in_pass.end());
    if (commit) statements.emplace_back("commit");
    if (statements.empty()) return true;
    // Facts sent into a transaction the link has since lost are gone with it.
    if (db.pass_begun && db.link->transaction != db_transaction::open) return false;
    if (!db_link_usable(db)) return false;
    if (!db.pass_begun) db.link->transaction = db_transaction::open;
    // Reads after the commit would miss the facts still pending.
    bool reading = commit && !db.reads_with_commit.empty() && db.pending.empty();
    if (reading) statements.insert(statements.end(), db.reads_with_commit.begin(), db.reads_with_commit.end());
    std::vector<statement_outcome> done;
    std::vector<MYSQL_RES*> rows;
    join_transaction(db);
    bool sent = run_together(db, "db_query", statements, done, reading ? &rows : nullptr);
    leave_transaction(db);
    if (sent && rows.size() == db.reads_with_commit.size()) db.rows_after_commit.swap(rows);
    for (MYSQL_RES* r : rows) mysql_free_result(r);
    if (!sent) return false;
    db.pass_begun = !commit;
    db.pass_unsent = 0;
    if (commit) db.link->transaction = db_transaction::none;
    return true;
}

// The pass transaction failed: written again, or what is left kept pending.
// The file of the pass's facts is emptied only once they are stored or in
// the journal.
void redo_pass(db_state& db, std::vector<std::string> facts) {
    size_t written = db.failure == db_failure::conflict ? write_facts(db, facts) : 0;
    keep_pending(db, std::move(facts), written);
    keep_next_pass_pending(db);
    if (journal_sync(db)) db.in_pass_file.clear();
}

// Appends a fact of a pass to the file beside the journal; false (and said)
// when the file cannot be written: its pass is then committed at once.
bool file_fact(db_state& db, const std::string& sql) {
    if (db.in_pass_file.append(db.journal_path, sql)) return true;
    dlog(db.log, "db_record", module, __LINE__, "%s not written: committed at once",
         pass_journal::path_beside(db.journal_path).c_str());
    return false;
}

// A fact recorded while the pass's commit is under way: on file after the
// committing facts, for the next pass.
void join_next_pass(db_state& db, std::string sql) {
    db.next_pass.push_back(std::move(sql));
    if (!file_fact(db, db.next_pass.back())) db.next_pass_unfiled = true;
}

// The pass was committed: the facts recorded meanwhile open the next one,
// and are all the file holds. Where they are not all on file, that pass is
// committed at once.
void open_next_pass(db_state& db, db_link* link) {
    if (db.next_pass.empty()) {
        db.in_pass_file.clear();
        return;
    }
    db.in_pass = std::move(db.next_pass);
    db.next_pass.clear();
    db.pass_link = link;
    db.pass_unsent = db.in_pass.size();
    bool filed = !std::exchange(db.next_pass_unfiled, false) && db.in_pass_file.replace(db.journal_path, db.in_pass);
    if (!filed) db_commit_pass(db);
}

// A fact joins the open pass transaction: on file before anything that
// follows from it leaves the worker. Where the file cannot be written, the
// transaction is committed at once instead.
void join_pass(db_state& db, std::string sql) {
    db.in_pass.push_back(std::move(sql));
    ++db.pass_unsent;
    if (!file_fact(db, db.in_pass.back())) db_commit_pass(db);
}

}  // namespace

int db_record(db_state& db, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    // Without a database at all (a worker that never connected) the
    // statement fails as any other would.
    if (!db.link) return run(db, sql) ? 0 : -1;
    if (db.committing) {
        join_next_pass(db, std::move(sql));
        return 0;
    }
    // Facts are stored in the order they happened.
    if (!db.pending.empty() && !db_flush_pending(db)) {
        db.pending.push_back(std::move(sql));
        return 0;
    }
    if (db.pass_link && (!db.batch || db.pass_link != db.link)) db_commit_pass(db);
    // Inside the run loop's pass the fact is on file now and goes to the
    // server with the pass's other facts.
    if (db.batch && db_link_usable(db)) {
        db.pass_link = db.link;
        join_pass(db, std::move(sql));
        return 0;
    }
    if (run(db, sql)) return 0;
    if (db.failure == db_failure::other) return -1;
    db.pending.push_back(std::move(sql));
    return 0;
}

void db_send_pass_facts(db_state& db) {
    if (!db.pass_link || db.pass_unsent == 0) return;
    db_link* current = db.link;
    db.link = db.pass_link;
    if (!send_pass_facts(db, false)) {
        roll_back(db);
        redo_pass(db, end_pass(db));
    }
    db.link = current;
}

bool db_recording_blocked(db_state& db) {
    // A worker that never connected (tools, fuzzing) has nothing to wait for.
    if (!db.link) return false;
    // A lost link is taken up again here too (at most once a second): a run
    // whose lines all wait sends no statement that would do it.
    return !db.pending.empty() || !db_link_usable(db);
}

void db_pass_recover(db_state& db) {
    if (!db.pass_link || db.pass_link != db.link || db.link->transaction != db_transaction::lost) return;
    // The server rolled the pass's transaction back (a conflict, or the link
    // is gone): its facts are written again, or kept pending.
    roll_back(db);
    db_failure why = db.failure;
    redo_pass(db, end_pass(db));
    db.failure = why;
}

void db_pass_begin(db_state& db) { db.batch = true; }

bool db_pass_open(const db_state& db) { return db.pass_link != nullptr; }

void db_commit_pass(db_state& db) {
    if (!db.pass_link || db.committing) return;
    db_link* current = db.link;
    db_link* link = db.link = db.pass_link;
    // A commit whose reply is lost may have been done: the facts are written
    // again, which is harmless.
    db.committing = true;
    db.committing_next = db.passes_ended + 1;
    bool committed = send_pass_facts(db, true);
    if (!committed) roll_back(db);
    std::vector<std::string> facts = end_pass(db);
    if (!committed) redo_pass(db, std::move(facts));
    db.committing = false;
    if (committed) open_next_pass(db, link);
    db.link = current;
}

bool db_pass_committing(const db_state& db) { return db.committing; }

uint64_t db_pass_number(const db_state& db) { return db.committing ? db.committing_next : db.passes_ended; }

bool db_pass_stored(const db_state& db, uint64_t pass) {
    return pass < db.passes_ended || (pass == db.passes_ended && !db.pass_link && !db.committing);
}

void db_pass_end(db_state& db, bool more_waiting) {
    db.batch = false;
    if (!more_waiting || db.in_pass.size() >= pass_limit) db_commit_pass(db);
    if (!db.pending.empty()) db_flush_pending(db);
    journal_sync(db);
}

bool db_flush_pending(db_state& db) {
    if (db.pending.empty()) return true;
    auto now = steady::now();
    if (now < db.next_flush) return false;
    db.next_flush = now + std::chrono::seconds(1);
    if (!db_link_usable(db)) return false;
    size_t written = 0;
    while (written < db.pending.size()) {
        size_t n = std::min(flush_batch, db.pending.size() - written);
        std::vector<std::string> chunk(db.pending.begin() + written, db.pending.begin() + written + n);
        size_t stored = write_facts(db, chunk);
        written += stored;
        if (stored < n) break;
    }
    if (written == 0) return false;
    db.pending.erase_front(written);
    // The journal keeps exactly what is still pending.
    journal_rewrite(db.journal_path, db.pending.statements());
    db.journaled = db.pending.size();
    if (db.pending.empty()) db.next_flush = {};
    return db.pending.empty();
}

void db_resume_journal(db_state& db) {
    std::deque<std::string> left = journal_read(db.journal_path);
    // The facts of a pass transaction the earlier worker left open follow.
    std::string in_pass_path = pass_journal::path_beside(db.journal_path);
    for (std::string& s : journal_read(in_pass_path)) left.push_back(std::move(s));
    if (left.empty()) return;
    trace(db.log, "journal: %zu facts of an earlier worker to store\n", left.size());
    for (std::string& s : left) db.pending.push_back(std::move(s));
    // Rewritten whole, so that a line an ended worker cut short is gone.
    if (journal_rewrite(db.journal_path, db.pending.statements())) unlink(in_pass_path.c_str());
    db.journaled = db.pending.size();
    db.next_flush = {};
    db_flush_pending(db);
}
