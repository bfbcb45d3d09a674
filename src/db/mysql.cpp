#include "db/mysql.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "daemon/worker.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

long large_query_threshold(const worker& w) {
    // The second edition reports statements above one millisecond.
    return w.alt() ? 1000 : 10000;
}

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

long elapsed_us(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - since).count());
}

void report_cost(worker& w, const char* function, long us, const std::string& sql) {
    count_statement(w.metrics, us);
    if (us > large_query_threshold(w)) dlog(w, function, module, __LINE__, "large query:%ld", us);
    dlog(w, function, module, __LINE__, "cost: %ldus, ok:[%s]", us, sql.c_str());
}

// Sends one statement whole; -1 on failure (reported), 0 on success.
int send_statement(worker& w, const char* function, const std::string& sql) {
    if (!w.conn || mysql_real_query(w.conn, sql.data(), sql.size()) != 0) {
        count_failed_statement(w.metrics);
        dlog(w, function, module, __LINE__, "mysql error [%s] %s", sql.c_str(),
             w.conn ? mysql_error(w.conn) : "not connected");
        return -1;
    }
    return 0;
}

// Connects in the shared character set; set_names then selects the one wanted.
MYSQL* connect_once(worker& w) {
    MYSQL* h = mysql_init(nullptr);
    if (!h) return nullptr;
    my_bool reconnect = 1;
    if (mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect) != 0) {
        dlog(w, "db_init", module, __LINE__, "Error %u: %s", mysql_errno(h), mysql_error(h));
        mysql_close(h);
        std::exit(1);
    }
    mysql_options(h, MYSQL_SET_CHARSET_NAME, shared_charset);
    if (!mysql_real_connect(h, w.cfg.mysqlhost.c_str(), w.cfg.user.c_str(), w.cfg.password.c_str(),
                            w.cfg.dbname.c_str(), static_cast<unsigned>(w.cfg.dbport), nullptr, 0)) {
        dlog(w, "db_init", module, __LINE__, "Error connecting to database:%s", mysql_error(h));
        mysql_close(h);
        return nullptr;
    }
    return h;
}

// SET NAMES, with the client's escaping following the new character set. A name
// the library does not know is reported and the connection stays as it was.
void set_names(worker& w, MYSQL* h, const std::string& charset) {
    std::string sql = "SET NAMES '" + charset + "'";
    if (mysql_set_character_set(h, charset.c_str()) != 0)
        dlog(w, "db_init", module, __LINE__, "set code error:%s[%s]", sql.c_str(), mysql_error(h));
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

int db_init(worker& w) {
    if (!w.cfg.password_set)
        dlog(w, "db_init", module, __LINE__, "no $dbpw in the configuration: connecting with an empty password");
    for (;;) {
        if (MYSQL* h = connect_once(w)) {
            w.conn = h;
            break;
        }
        sleep(5);
    }
    set_names(w, w.conn, shared_charset);
    return 0;
}

db_connection db_open_private(worker& w, const std::string& charset) {
    // The front end's "utf8" means all of UTF-8, which the server calls utf8mb4
    // (its own "utf8" stops at three bytes and refuses an SMS with an emoji).
    const std::string names = strcasecmp(charset.c_str(), "utf8") == 0 ? shared_charset : charset;
    MYSQL* h = connect_once(w);
    if (!h) return db_connection();
    set_names(w, h, names);
    return db_connection(h);
}

int db_query(worker& w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    auto start = std::chrono::steady_clock::now();
    if (send_statement(w, "db_query", sql) != 0) return -1;
    report_cost(w, "db_query", elapsed_us(start), sql);
    return 0;
}

db_result db_query_store_result(worker& w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string sql = vformat(fmt, ap);
    va_end(ap);
    auto start = std::chrono::steady_clock::now();
    if (send_statement(w, "db_query_store_result", sql) != 0) return {};
    db_result result(mysql_store_result(w.conn));
    if (!result && mysql_errno(w.conn) != 0) {
        count_failed_statement(w.metrics);
        dlog(w, "db_query_store_result", module, __LINE__, "mysql error [%s] %s", sql.c_str(), mysql_error(w.conn));
        return {};
    }
    report_cost(w, "db_query_store_result", elapsed_us(start), sql);
    return result;
}

void db_escape_string(worker& w, std::string& buf, std::string_view text) {
    if (!w.conn) {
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

unsigned long long db_insert_id(worker& w) { return w.conn ? mysql_insert_id(w.conn) : 0; }

void set_disable_status(worker& w) {
    db_result r = db_query_store_result(w, "select disable_status from system limit 1");
    if (db_row row = db_fetch_row(r)) w.disable_status = row.integer(0);
}

use_connection::use_connection(worker& w, MYSQL* conn) : w_(w), saved_(w.conn) { w.conn = conn; }
use_connection::~use_connection() { w_.conn = saved_; }
