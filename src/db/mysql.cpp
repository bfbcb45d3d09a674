#include "db/mysql.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "daemon/worker.h"
#include "db/record.h"
#include "db/statement.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

// A statement refused for a conflict outside a transaction is tried again
// after these pauses (milliseconds).
constexpr int conflict_pauses_ms[] = {20, 50, 100, 200};

long large_query_threshold(const worker& w) {
    return w.policy.large_query_us;
}

long elapsed_us(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - since).count());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The link is lost: its handle is closed, and the next statement connects
// again (to the next host when this one is dead).
void lose_link(worker& w, db_link& link) {
    link.close();
    w.db.next_connect = {};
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

void report_cost(worker& w, const char* function, long us, const std::string& sql) {
    count_statement(w.metrics, us);
    if (us > large_query_threshold(w)) dlog(w.log, function, module, __LINE__, "large query:%ld", us);
    dlog(w.log, function, module, __LINE__, "cost: %ldus, ok:[%s]", us, sql.c_str());
}

bool db_link_usable(worker& w) {
    db_link* link = w.db.link;
    if (!link) return false;
    if (link->open) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < w.db.next_connect) return false;
    w.db.next_connect = now + std::chrono::seconds(1);
    if (!connect_link(w, *link, "db_query")) return false;
    ++w.metrics.reconnections;
    return true;
}

int send_statement(worker& w, const char* function, const std::string& sql, bool read) {
    db_state& db = w.db;
    if (db.in_transaction && db.transaction_broken) return -1;
    for (size_t attempt = 0;; ++attempt) {
        if (!db_link_usable(w)) {
            // A worker that never connected has no outage to wait out.
            db.failure = db.link ? db_failure::connection : db_failure::other;
            count_failed_statement(w.metrics);
            dlog(w.log, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(),
                 db.link ? db.connect_error.c_str() : "not connected");
        } else if (mysql_real_query(w.conn, sql.data(), sql.size()) == 0) {
            db.failure = db_failure::none;
            return 0;
        } else {
            db.failure = classify_error(mysql_errno(w.conn));
            count_failed_statement(w.metrics);
            dlog(w.log, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(), mysql_error(w.conn));
            if (db.failure == db_failure::connection) lose_link(w, *db.link);
        }
        // A read or other write that ends the run loop's pass transaction.
        if (!db.in_transaction && db.failure != db_failure::other) db_pass_aborted(w);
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
        if (db.failure == db_failure::connection && read && attempt == 0) again = db_link_usable(w);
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

int db_init(worker& w) {
    if (!w.cfg.password_set)
        dlog(w.log, "db_init", module, __LINE__, "no $dbpw in the configuration: connecting with an empty password");
    w.db.shared = std::make_unique<db_link>(shared_charset);
    while (!connect_link(w, *w.db.shared, "db_init")) sleep(5);
    w.db.link = w.db.shared.get();
    w.conn = &w.db.shared->handle;
    return 0;
}

db_connection db_open_private(worker& w, const std::string& charset) {
    // The front end's "utf8" means all of UTF-8, which the server calls utf8mb4
    // (its own "utf8" stops at three bytes and refuses an SMS with an emoji).
    const std::string names = strcasecmp(charset.c_str(), "utf8") == 0 ? shared_charset : charset;
    auto link = std::make_unique<db_link>(names);
    if (!connect_link(w, *link, "db_init")) return db_connection();
    return db_connection(std::move(link));
}

int db_query(worker& w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    // Whatever else is written stands on its own, after the facts recorded so far.
    db_commit_pass(w);
    auto start = std::chrono::steady_clock::now();
    if (send_statement(w, "db_query", sql, false) != 0) return -1;
    report_cost(w, "db_query", elapsed_us(start), sql);
    return 0;
}

db_result db_query_store_result(worker& w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    for (size_t attempt = 0;; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        if (send_statement(w, "db_query_store_result", sql, true) != 0) return {};
        db_result result(mysql_store_result(w.conn));
        if (result || mysql_errno(w.conn) == 0) {
            report_cost(w, "db_query_store_result", elapsed_us(start), sql);
            return result;
        }
        // The rows could not be fetched: as a failed statement, tried again
        // after a conflict.
        db_state& db = w.db;
        db.failure = classify_error(mysql_errno(w.conn));
        count_failed_statement(w.metrics);
        dlog(w.log, "db_query_store_result", module, __LINE__, "mysql error [%s] %s", sql.c_str(), mysql_error(w.conn));
        if (db.failure == db_failure::connection) lose_link(w, *db.link);
        if (db.in_transaction || db.failure == db_failure::other) return {};
        db_pass_aborted(w);
        if (attempt >= std::size(conflict_pauses_ms)) return {};
        pause_ms(conflict_pauses_ms[attempt]);
    }
}

int db_begin(worker& w) {
    int rc = db_query(w, "start transaction");
    w.db.in_transaction = rc == 0;
    w.db.transaction_broken = false;
    return rc;
}

int db_commit(worker& w) {
    db_state& db = w.db;
    if (db.in_transaction && db.transaction_broken) {
        db.in_transaction = false;
        if (db.link && db.link->open) mysql_rollback(w.conn);
        return -1;
    }
    int rc = db_query(w, "commit");
    db.in_transaction = false;
    return rc;
}

db_failure db_last_failure(const worker& w) { return w.db.failure; }

bool db_transaction_broken(const worker& w) { return w.db.in_transaction && w.db.transaction_broken; }

void db_rewind(db_result& r) {
    if (r) mysql_data_seek(r.get(), 0);
}

void db_escape_string(worker& w, std::string& buf, std::string_view text) {
    if (!w.conn || !w.db.link || !w.db.link->open) {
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
    unsigned long n = mysql_real_escape_string(w.conn, buf.data() + at, text.data(), text.size());
    buf.resize(at + n);
}

std::string esc(worker& w, std::string_view text) {
    std::string out;
    db_escape_string(w, out, text);
    return out;
}

unsigned long long db_insert_id(worker& w) { return w.db.link && w.db.link->open ? mysql_insert_id(w.conn) : 0; }

void set_disable_status(worker& w) {
    db_result r = db_query_store_result(w, "select disable_status from system limit 1");
    if (db_row row = db_fetch_row(r)) w.disable_status = row.integer(0);
}

use_connection::use_connection(worker& w, db_link* link) : w_(w), saved_(w.db.link) {
    w.db.link = link;
    w.conn = &link->handle;
}
use_connection::~use_connection() {
    db_commit_pass(w_);
    w_.db.link = saved_;
    w_.conn = saved_ ? &saved_->handle : nullptr;
}
