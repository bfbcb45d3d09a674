#pragma once
// The database layer as the daemon uses it: one shared connection, timed
// statements, stored results, escaping. A write commits the facts recorded so
// far (db/record.h) first; a read that ends their transaction has them written
// again before it is tried again. Every string the daemon did not produce goes
// through esc().
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <mysql.h>

#include "db/link.h"

struct db_state;

// Character set of the shared connection: all of UTF-8, so that an SMS or USSD
// text with four-byte characters (emoji) can be stored.
inline constexpr const char* shared_charset = "utf8mb4";

// A row of a stored result: column texts, nullptr for SQL NULL.
class db_row {
public:
    db_row() = default;
    db_row(MYSQL_ROW row, unsigned long* lengths, unsigned n) : row_(row), len_(lengths), n_(n) {}
    explicit operator bool() const { return row_ != nullptr; }
    unsigned size() const { return n_; }
    const char* operator[](unsigned i) const { return i < n_ ? row_[i] : nullptr; }
    bool is_null(unsigned i) const { return (*this)[i] == nullptr; }
    // The column's text; empty for NULL or a missing column.
    std::string text(unsigned i) const {
        return is_null(i) ? std::string() : std::string(row_[i], len_[i]);
    }
    // The column read as a decimal integer: its leading number, else 0.
    int integer(unsigned i) const;
private:
    MYSQL_ROW row_ = nullptr;
    unsigned long* len_ = nullptr;
    unsigned n_ = 0;
};

// A stored result set, or none. Released when it goes out of scope.
class db_result {
public:
    db_result() = default;
    explicit db_result(MYSQL_RES* r) : res_(r, &mysql_free_result) {}
    explicit operator bool() const { return res_ != nullptr; }
    MYSQL_RES* get() const { return res_.get(); }
    void reset() { res_.reset(); }
private:
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res_{nullptr, &mysql_free_result};
};

db_row db_fetch_row(db_result& r);          // none at the end, or for none
unsigned long db_num_rows(const db_result& r);  // 0 for none
void db_free_result(db_result& r);

// Leading decimal number of a text (sign and blanks as %d reads them); NULL or none gives 0.
int db_to_int(const char* text);

// Connects the shared link to the first host of "$dbhost" that answers and is ready,
// trying the list again every 5 seconds until one does.
int db_init(db_state& db);

// Runs a statement without a result set. 0 on success, -1 on failure.
// A statement refused for a conflict (deadlock, lock wait, cluster
// certification) is tried again a few times after a short pause first.
int db_query(db_state& db, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs a query and stores its whole result; none on failure. A query whose
// connection broke is sent once more over a new one (the next host).
db_result db_query_store_result(db_state& db, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs the queries as one text in one round trip and stores each result, in
// order; where that fails, each alone as db_query_store_result runs it.
std::vector<db_result> db_query_store_results(db_state& db, const std::vector<std::string>& queries);

// db_pass_end (db/record.h), with `reads` sent after the pass's commit in the
// same round trip: they see what it stored. Their results, in order, when the
// pass committed and every read gave rows; none otherwise (nothing to commit,
// the commit put off or failed).
std::vector<db_result> db_pass_end_reading(db_state& db, bool more_waiting, std::vector<std::string> reads);

// An explicit transaction (a run's send log): once one of its statements
// failed for a connection or a conflict, the others are refused and the
// commit fails, so that the caller repeats the transaction whole.
int db_begin(db_state& db);
int db_commit(db_state& db);

// Whether the explicit transaction open now has failed.
bool db_transaction_broken(const db_state& db);

// Why the latest statement failed.
db_failure db_last_failure(const db_state& db);

// Back to the first row of a stored result.
void db_rewind(db_result& r);

// Appends the escaped form of `text` (for the connection's character set) to `buf`.
void db_escape_string(db_state& db, std::string& buf, std::string_view text);

// The escaped form of `text`, for use inside the quotes of a statement.
std::string esc(db_state& db, std::string_view text);

// Row ids for an "in (…)" list: "3,5,8".
std::string id_list(const std::vector<int>& ids);

// Id of the row inserted last on the current connection.
unsigned long long db_insert_id(db_state& db);

// A private connection of its own (the second edition opens them for inbound SMS
// and the scheduler). Closed when it goes out of scope.
class db_connection {
public:
    db_connection() = default;
    explicit db_connection(std::unique_ptr<db_link> link) : link_(std::move(link)) {}
    explicit operator bool() const { return link_ != nullptr; }
    db_link* get() const { return link_.get(); }
private:
    std::unique_ptr<db_link> link_;
};

// One connection attempt with the configured settings and character set; on
// failure writes "Error connecting to database:%s" and returns none.
db_connection db_open_private(db_state& db, const std::string& charset);

// Makes every statement of `db` go through `link` while it lives.
class use_connection {
public:
    use_connection(db_state& db, db_link* link);
    ~use_connection();
    use_connection(const use_connection&) = delete;
    use_connection& operator=(const use_connection&) = delete;
private:
    db_state& db_;
    db_link* saved_;
};
