#include "db/mysql.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "db/db_state.h"
#include "db/record.h"
#include "db/statement.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

// A statement refused for a conflict outside a transaction is tried again
// after these pauses (milliseconds).
constexpr int conflict_pauses_ms[] = {20, 50, 100, 200};

long elapsed_us(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - since).count());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The link is lost: its handle is closed, and the next statement connects
// again (to the next host when this one is dead).
void lose_link(db_state& db, db_link& link) {
    link.close();
    db.next_connect = {};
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

void report_cost(db_state& db, const char* function, long us, const std::string& sql) {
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

int send_statement(db_state& db, const char* function, const std::string& sql, bool read) {
    if (db.in_transaction && db.transaction_broken) return -1;
    for (size_t attempt = 0;; ++attempt) {
        if (!db_link_usable(db)) {
            // A worker that never connected has no outage to wait out.
            db.failure = db.link ? db_failure::connection : db_failure::other;
            count_failed_statement(db.counters);
            dlog(db.log, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(),
                 db.link ? db.connect_error.c_str() : "not connected");
        } else if (mysql_real_query(db.conn(), sql.data(), sql.size()) == 0) {
            db.failure = db_failure::none;
            return 0;
        } else {
            db.failure = classify_error(mysql_errno(db.conn()));
            count_failed_statement(db.counters);
            dlog(db.log, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(), mysql_error(db.conn()));
            if (db.failure == db_failure::connection) lose_link(db, *db.link);
        }
        // A read or other write that ends the run loop's pass transaction.
        if (!db.in_transaction && db.failure != db_failure::other) db_pass_aborted(db);
        if (db.in_transaction) {
            // The caller repeats its transaction whole.
            if (db.failure != db_failure::other) db.transaction_broken = true;
            return -1;
        }
        bool again = false;
        if (db.failure == db_failure::conflict && attempt < std::size(conflict_pauses_ms)) {
            pause_ms(conflict_pauses_ms[attempt]);
            again = true;
        }
        // A read is safe to send again once connected to another host; a write
        // whose reply was lost may have been done already.
        if (db.failure == db_failure::connection && read && attempt == 0) again = db_link_usable(db);
        if (!again) return -1;
    }
}

int db_row::integer(unsigned i) const { return db_to_int((*this)[i]); }

int db_to_int(const char* text) { return text ? std::atoi(text) : 0; }

db_row db_fetch_row(db_result& r) {
    if (!r) return {};
    MYSQL_ROW row = mysql_fetch_row(r.get());
    if (!row) return {};
    return db_row(row, mysql_fetch_lengths(r.get()), mysql_num_fields(r.get()));
}

unsigned long db_num_rows(const db_result& r) {
    return r ? static_cast<unsigned long>(mysql_num_rows(r.get())) : 0;
}

void db_free_result(db_result& r) { r.reset(); }

int db_init(db_state& db) {
    if (!db.cfg.password_set)
        dlog(db.log, "db_init", module, __LINE__, "no $dbpw in the configuration: connecting with an empty password");
    db.shared = std::make_unique<db_link>(shared_charset);
    while (!connect_link(db, *db.shared, "db_init")) sleep(5);
    db.link = db.shared.get();
    return 0;
}

db_connection db_open_private(db_state& db, const std::string& charset) {
    // The front end's "utf8" means all of UTF-8, which the server calls utf8mb4
    // (its own "utf8" stops at three bytes and refuses an SMS with an emoji).
    const std::string names = strcasecmp(charset.c_str(), "utf8") == 0 ? shared_charset : charset;
    auto link = std::make_unique<db_link>(names);
    if (!connect_link(db, *link, "db_init")) return db_connection();
    return db_connection(std::move(link));
}

int db_query(db_state& db, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    // Whatever else is written stands on its own, after the facts recorded so far.
    db_commit_pass(db);
    auto start = std::chrono::steady_clock::now();
    if (send_statement(db, "db_query", sql, false) != 0) return -1;
    report_cost(db, "db_query", elapsed_us(start), sql);
    return 0;
}

db_result db_query_store_result(db_state& db, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    for (size_t attempt = 0;; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        if (send_statement(db, "db_query_store_result", sql, true) != 0) return {};
        db_result result(mysql_store_result(db.conn()));
        if (result || mysql_errno(db.conn()) == 0) {
            report_cost(db, "db_query_store_result", elapsed_us(start), sql);
            return result;
        }
        // The rows could not be fetched: as a failed statement, tried again
        // after a conflict.
        db.failure = classify_error(mysql_errno(db.conn()));
        count_failed_statement(db.counters);
        dlog(db.log, "db_query_store_result", module, __LINE__, "mysql error [%s] %s", sql.c_str(), mysql_error(db.conn()));
        if (db.failure == db_failure::connection) lose_link(db, *db.link);
        if (db.in_transaction || db.failure == db_failure::other) return {};
        db_pass_aborted(db);
        if (attempt >= std::size(conflict_pauses_ms)) return {};
        pause_ms(conflict_pauses_ms[attempt]);
    }
}

int db_begin(db_state& db) {
    int rc = db_query(db, "start transaction");
    db.in_transaction = rc == 0;
    db.transaction_broken = false;
    return rc;
}

int db_commit(db_state& db) {
    if (db.in_transaction && db.transaction_broken) {
        db.in_transaction = false;
        if (db.link && db.link->open) mysql_rollback(db.conn());
        return -1;
    }
    int rc = db_query(db, "commit");
    db.in_transaction = false;
    return rc;
}

db_failure db_last_failure(const db_state& db) { return db.failure; }

bool db_transaction_broken(const db_state& db) { return db.in_transaction && db.transaction_broken; }

void db_rewind(db_result& r) {
    if (r) mysql_data_seek(r.get(), 0);
}

void db_escape_string(db_state& db, std::string& buf, std::string_view text) {
    if (!db.link || !db.link->open) {
        // Without a connection (no statement can run anyway) the client
        // library has no character set to escape for: escape the bytes it
        // would escape for UTF-8.
        for (char c : text) {
            switch (c) {
                case '\0': buf += "\\0"; break;
                case '\n': buf += "\\n"; break;
                case '\r': buf += "\\r"; break;
                case '\032': buf += "\\Z"; break;
                case '\\': case '\'': case '"': buf += '\\'; buf += c; break;
                default: buf += c;
            }
        }
        return;
    }
    size_t at = buf.size();
    buf.resize(at + 2 * text.size() + 1);
    unsigned long n = mysql_real_escape_string(db.conn(), buf.data() + at, text.data(), text.size());
    buf.resize(at + n);
}

std::string esc(db_state& db, std::string_view text) {
    std::string out;
    db_escape_string(db, out, text);
    return out;
}

unsigned long long db_insert_id(db_state& db) { return db.link && db.link->open ? mysql_insert_id(db.conn()) : 0; }

use_connection::use_connection(db_state& db, db_link* link) : db_(db), saved_(db.link) { db.link = link; }
use_connection::~use_connection() {
    db_commit_pass(db_);
    db_.link = saved_;
}
