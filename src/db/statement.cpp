// Statements over the current link: one try, trying again, timing and
// reporting; the transaction open on the link.
#include "db/statement.h"

#include <cstdio>
#include <iterator>
#include <thread>

#include "db/connect.h"
#include "db/db_state.h"
#include "db/waiting.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

// A statement refused for a conflict outside a transaction is tried again
// after these pauses (milliseconds).
constexpr int conflict_pauses_ms[] = {20, 50, 100, 200};

// The link is lost: its handle is closed, and the next statement connects
// again (to the next host when this one is dead).
void lose_link(db_state& db, db_link& link) {
    link.close();
    db.next_connect = {};
}

// A try failed (why in db.failure): counted and reported. A failure for a
// connection or a conflict ends the transaction open on the link.
void try_failed(db_state& db, const char* function, const std::string& sql, const char* error) {
    count_failed_statement(db.counters);
    dlog(db.log, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(), error);
    if (db.link && db.link->transaction == db_transaction::open && db.failure != db_failure::other)
        db.link->transaction = db_transaction::lost;
}

// The server refused the statement, or its rows: the link is lost with a
// connection failure.
void server_refused(db_state& db, const char* function, const std::string& sql) {
    db.failure = classify_error(mysql_errno(db.conn()));
    try_failed(db, function, sql, mysql_error(db.conn()));
    if (db.failure == db_failure::connection) lose_link(db, *db.link);
}

// Sends a statement, trying it again where send_again says so.
int send_statement(db_state& db, const char* function, const std::string& sql) {
    if (transaction_broken(db)) return -1;
    for (size_t attempt = 0;; ++attempt) {
        if (send_once(db, function, sql) == 0) return 0;
        if (!send_again(db, attempt, false)) return -1;
    }
}

// A transaction bound of the layer's own: not reported unless it fails.
bool quiet(db_state& db, const char* sql) {
    if (!db_link_usable(db)) return false;
    if (wait_query(db, db.conn(), sql) == 0) return true;
    db.failure = classify_error(mysql_errno(db.conn()));
    dlog(db.log, "db_query", module, __LINE__, "mysql error [%s] %s", sql, mysql_error(db.conn()));
    if (db.failure == db_failure::connection) db.link->close();
    return false;
}

}  // namespace

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

void report_cost(db_state& db, const char* function, std::chrono::steady_clock::time_point start,
                 const std::string& sql) {
    long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start).count());
    count_statement(db.counters, us);
    if (us > db.large_query_us) dlog(db.log, function, module, __LINE__, "large query:%ld", us);
    dlog(db.log, function, module, __LINE__, "cost: %ldus, ok:[%s]", us, sql.c_str());
}

bool db_link_usable(db_state& db) {
    db_link* link = db.link;
    if (!link) return false;
    if (link->open) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < db.next_connect) return false;
    db.next_connect = now + std::chrono::seconds(1);
    if (!connect_link(db, *link, "db_query")) return false;
    ++db.counters.reconnections;
    return true;
}

int send_once(db_state& db, const char* function, const std::string& sql) {
    if (!db_link_usable(db)) {
        // A worker that never connected has no outage to wait out.
        db.failure = db.link ? db_failure::connection : db_failure::other;
        try_failed(db, function, sql, db.link ? db.connect_error.c_str() : "not connected");
        return -1;
    }
    if (wait_real_query(db, db.conn(), sql) != 0) {
        server_refused(db, function, sql);
        return -1;
    }
    db.failure = db_failure::none;
    return 0;
}

void fetch_failed(db_state& db, const char* function, const std::string& sql) { server_refused(db, function, sql); }

bool send_again(db_state& db, size_t attempt, bool read) {
    // The caller repeats its transaction whole.
    if (db.in_transaction) return false;
    bool again = false;
    if (db.failure == db_failure::conflict) again = pause_after_conflict(attempt);
    // A read is safe to send again once connected to another host; a write
    // whose reply was lost may have been done already.
    if (db.failure == db_failure::connection && read && attempt == 0) again = db_link_usable(db);
    return again;
}

bool pause_after_conflict(size_t attempt) {
    if (attempt >= std::size(conflict_pauses_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(conflict_pauses_ms[attempt]));
    return true;
}

int run_statement(db_state& db, const char* function, const std::string& sql) {
    auto start = std::chrono::steady_clock::now();
    if (send_statement(db, function, sql) != 0) return -1;
    report_cost(db, function, start, sql);
    return 0;
}

statement_outcome last_outcome(db_state& db) {
    MYSQL* h = db.conn();
    return {static_cast<long>(mysql_affected_rows(h)), mysql_insert_id(h)};
}

std::string joined(const std::vector<std::string>& statements) {
    std::string text;
    for (const std::string& s : statements) {
        if (!text.empty()) text += ';';
        text += s;
    }
    return text;
}

bool run_together(db_state& db, const char* function, const std::vector<std::string>& statements,
                  std::vector<statement_outcome>& done, std::vector<MYSQL_RES*>* rows) {
    if (transaction_broken(db)) return false;
    auto start = std::chrono::steady_clock::now();
    std::string text = joined(statements);
    if (send_once(db, function, text) != 0) return false;
    MYSQL* h = db.conn();
    for (size_t i = 0;; ++i) {
        if (i < statements.size()) done.push_back(last_outcome(db));
        if (rows && mysql_field_count(h) > 0) {
            MYSQL_RES* r = wait_store_result(db, h);
            if (!r) {
                fetch_failed(db, function, text);
                return false;
            }
            rows->push_back(r);
        }
        int next = wait_next_result(db, h);
        if (next < 0) break;
        if (next > 0) {
            fetch_failed(db, function, text);
            return false;
        }
    }
    report_cost(db, function, start, text);
    return true;
}

bool begin_quietly(db_state& db) {
    if (!quiet(db, "start transaction")) return false;
    db.link->transaction = db_transaction::open;
    return true;
}

bool commit_quietly(db_state& db) {
    bool committed = quiet(db, "commit");
    if (db.link) db.link->transaction = db_transaction::none;
    return committed;
}

void transaction_begun(db_state& db) {
    db.link->transaction = db_transaction::open;
    join_transaction(db);
}

void join_transaction(db_state& db) { db.in_transaction = true; }

void leave_transaction(db_state& db) { db.in_transaction = false; }

void end_transaction(db_state& db) {
    leave_transaction(db);
    if (db.link) db.link->transaction = db_transaction::none;
}

void roll_back(db_state& db) {
    if (db.link && db.link->open) wait_rollback(db, db.conn());
    end_transaction(db);
}

bool transaction_broken(const db_state& db) {
    return db.in_transaction && db.link && db.link->transaction == db_transaction::lost;
}
