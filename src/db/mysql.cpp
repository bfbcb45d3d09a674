// The statements the daemon sends, ordered with the facts recorded so far;
// stored results, escaping, connections of its own.
#include "db/mysql.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "db/connect.h"
#include "db/db_state.h"
#include "db/later.h"
#include "db/record.h"
#include "db/statement.h"
#include "db/waiting.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

// Sends a read. One that ended the run loop's pass transaction lets the
// recording side write the pass's facts again before it is tried again.
int send_read(db_state& db, const std::string& sql) {
    if (transaction_broken(db)) return -1;
    for (size_t attempt = 0;; ++attempt) {
        if (send_once(db, "db_query_store_result", sql) == 0) return 0;
        db_pass_recover(db);
        if (!send_again(db, attempt, true)) return -1;
    }
}

// The results of `queries`, sent as one text: false when one failed (the
// server ran none after it).
bool read_together(db_state& db, const std::vector<std::string>& queries, std::vector<db_result>& results) {
    constexpr const char* function = "db_query_store_result";
    if (transaction_broken(db)) return false;
    auto start = std::chrono::steady_clock::now();
    std::string text = joined(queries);
    if (send_once(db, function, text) != 0) return false;
    MYSQL* h = db.conn();
    for (size_t i = 0; i < queries.size(); ++i) {
        db_result r(wait_store_result(db, h));
        if (!r && mysql_errno(h) != 0) {
            fetch_failed(db, function, text);
            return false;
        }
        results.push_back(std::move(r));
        int next = wait_next_result(db, h);
        if (next > 0) {
            fetch_failed(db, function, text);
            return false;
        }
        if (next < 0 && i + 1 < queries.size()) return false;
    }
    report_cost(db, function, start, text);
    return true;
}

}  // namespace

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
    db_send_later(db);
    // Whatever else is written stands on its own, after the facts recorded so far.
    db_commit_pass(db);
    return run_statement(db, "db_query", sql);
}

db_result db_query_store_result(db_state& db, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    // A read sees what the daemon wrote before it.
    db_send_later(db);
    db_send_pass_facts(db);
    for (size_t attempt = 0;; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        if (send_read(db, sql) != 0) return {};
        db_result result(wait_store_result(db, db.conn()));
        if (result || mysql_errno(db.conn()) == 0) {
            report_cost(db, "db_query_store_result", start, sql);
            return result;
        }
        // The rows could not be fetched: as a failed statement, tried again
        // after a conflict.
        fetch_failed(db, "db_query_store_result", sql);
        if (db.in_transaction || db.failure == db_failure::other) return {};
        db_pass_recover(db);
        if (!pause_after_conflict(attempt)) return {};
    }
}

std::vector<db_result> db_query_store_results(db_state& db, const std::vector<std::string>& queries) {
    std::vector<db_result> results;
    if (queries.size() > 1) {
        db_send_later(db);
        db_send_pass_facts(db);
        if (read_together(db, queries, results)) return results;
        results.clear();
    }
    for (const std::string& q : queries) results.push_back(db_query_store_result(db, "%s", q.c_str()));
    return results;
}

std::vector<db_result> db_pass_end_reading(db_state& db, bool more_waiting, std::vector<std::string> reads) {
    db.reads_with_commit = std::move(reads);
    db_pass_end(db, more_waiting);
    db.reads_with_commit.clear();
    std::vector<db_result> results;
    for (MYSQL_RES* r : db.rows_after_commit) results.emplace_back(r);
    db.rows_after_commit.clear();
    return results;
}

int db_begin(db_state& db) {
    int rc = db_query(db, "start transaction");
    if (rc == 0) transaction_begun(db);
    else leave_transaction(db);
    return rc;
}

int db_commit(db_state& db) {
    if (transaction_broken(db)) {
        roll_back(db);
        return -1;
    }
    int rc = db_query(db, "commit");
    end_transaction(db);
    return rc;
}

db_failure db_last_failure(const db_state& db) { return db.failure; }

bool db_transaction_broken(const db_state& db) { return transaction_broken(db); }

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

std::string id_list(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

unsigned long long db_insert_id(db_state& db) { return db.link && db.link->open ? mysql_insert_id(db.conn()) : 0; }

use_connection::use_connection(db_state& db, db_link* link) : db_(db), saved_(db.link) {
    // The writes kept for later belong to the link they were made on.
    db_send_later(db);
    db.link = link;
}
use_connection::~use_connection() {
    db_commit_pass(db_);
    db_.link = saved_;
}
