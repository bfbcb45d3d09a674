/*
 * Opens one MySQL connection and runs statements on it. The constructor tries the configured hosts
 * in order and keeps the first that accepts, so a constructed object has a live connection for the
 * methods to share. Rows are copied out of the client library before query returns, with SQL NULL
 * as an empty optional. Connection and statement errors leave as failure, carrying the server's
 * text.
 */
#include "database.h"

#include <cstdlib>

#include "failure.h"
#include "settings_file.h"

namespace zorvctl {

namespace {

constexpr unsigned connect_timeout_seconds = 3;
constexpr unsigned io_timeout_seconds = 10;

}  // namespace

database::database(const settings& s) {
    std::vector<db_host> hosts = db_hosts(s.mysqlhost, s.dbport);
    if (hosts.empty()) throw failure(failed, "database: no host in $dbhost");
    std::string tried, reason;
    for (const db_host& h : hosts) {
        MYSQL* c = mysql_init(nullptr);
        if (!c) throw failure(failed, "database: out of memory");
        // These options act at connect time, so they must be set before mysql_real_connect.
        mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_seconds);
        mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &io_timeout_seconds);
        mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_seconds);
        mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (mysql_real_connect(c, h.host.c_str(), s.user.c_str(), s.password.c_str(), s.dbname.c_str(),
                               static_cast<unsigned>(h.port), nullptr, 0)) {
            // From here conn_ owns the handle and closes it on destruction; handles that failed to
            // connect are closed by hand below.
            conn_.reset(c);
            host_ = h.host;
            return;
        }
        if (!tried.empty()) tried += ", ";
        tried += h.host + ":" + std::to_string(h.port);
        // The text belongs to the handle, so it is copied before mysql_close. Each failed host
        // overwrites it: the final message lists every host but gives only the last reason.
        reason = mysql_error(c);
        mysql_close(c);
    }
    throw failure(failed, "database refused the connection (" + tried + ", user " + s.user + ", database " +
                              s.dbname + "): " + reason);
}

std::string database::esc(std::string_view text) const {
    // At worst each byte becomes two, plus the terminating NUL the library writes: "it's" gets 9
    // bytes of room and shrinks to the 5 of "it\'s".
    std::string out(text.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(conn_.get(), out.data(), text.data(), static_cast<unsigned long>(text.size())));
    return out;
}

db_rows database::query(const std::string& sql) {
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0)
        throw failure(failed, std::string("database: ") + mysql_error(conn_.get()));
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> r(mysql_store_result(conn_.get()), &mysql_free_result);
    // A statement that yields no result set also gives null here, so those belong in execute.
    if (!r) throw failure(failed, std::string("database: ") + mysql_error(conn_.get()));
    db_rows out;
    unsigned n = mysql_num_fields(r.get());
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
        // Lengths are fetched anew for each row, and they keep values that contain NUL bytes
        // whole.
        unsigned long* len = mysql_fetch_lengths(r.get());
        std::vector<db_value> cols;
        for (unsigned i = 0; i < n; ++i)
            cols.push_back(row[i] ? db_value(std::string(row[i], len[i])) : std::nullopt);
        out.push_back(std::move(cols));
    }
    return out;
}

unsigned long long database::execute(const std::string& sql) {
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0)
        throw failure(failed, std::string("database: ") + mysql_error(conn_.get()));
    return mysql_insert_id(conn_.get());
}

std::string text_or(const db_value& v, std::string_view fallback) { return v ? *v : std::string(fallback); }

// The fallback stands in for NULL only: "12ab" gives 12, and text without leading digits gives 0.
long long integer_or(const db_value& v, long long fallback) { return v ? std::atoll(v->c_str()) : fallback; }

}  // namespace zorvctl
