// Connecting: the host list, time-outs, and the readiness of a cluster node.
#include "db/connect.h"

#include <cstdlib>

#include "db/db_state.h"
#include "db/waiting.h"
#include "log/log.h"

namespace {

constexpr const char* module = "mysql";

// A dead host is given up after this long; a hung statement after the read or
// write time-out (the longest legitimate statement, a recipient expansion of
// 100,000 numbers, takes about two seconds).
constexpr unsigned connect_timeout_s = 3;
constexpr unsigned read_write_timeout_s = 60;

void set_options(db_state& db, MYSQL* h, const char* function) {
    my_bool reconnect = 1;
    if (mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect) != 0) {
        dlog(db.log, function, module, __LINE__, "Error %u: %s", mysql_errno(h), mysql_error(h));
        mysql_close(h);
        std::exit(1);
    }
    // Every call waits for the server through the layer's waiter (db/waiting.h).
    size_t stack = client_stack_bytes;
    mysql_options(h, MYSQL_OPT_NONBLOCK, &stack);
    mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_s);
    mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &read_write_timeout_s);
    mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &read_write_timeout_s);
}

// The value of each row's second column, keyed by its first.
std::string status_value(db_state& db, MYSQL* h, const char* query, std::string_view name) {
    std::string value;
    if (wait_query(db, h, query) != 0) return value;
    MYSQL_RES* r = wait_store_result(db, h);
    if (!r) return value;
    while (MYSQL_ROW row = mysql_fetch_row(r))
        if (row[0] && row[1] && name == row[0]) value = row[1];
    mysql_free_result(r);
    return value;
}

// Empty when the server takes statements; otherwise why not. A server that is
// no cluster node is always ready.
std::string not_ready(db_state& db, MYSQL* h) {
    if (status_value(db, h, "SHOW VARIABLES LIKE 'wsrep_on'", "wsrep_on") != "ON") return {};
    std::string ready = status_value(db, h, "SHOW STATUS LIKE 'wsrep_ready'", "wsrep_ready");
    std::string state =
        status_value(db, h, "SHOW STATUS LIKE 'wsrep_local_state_comment'", "wsrep_local_state_comment");
    if (ready == "ON" && state == "Synced") return {};
    return "cluster node not ready (wsrep_ready " + ready + ", state " + state + ")";
}

// SET NAMES, with the client's escaping following the new character set. A name
// the library does not know is reported and the connection stays as it was.
void set_names(db_state& db, MYSQL* h, const std::string& charset) {
    std::string sql = "SET NAMES '" + charset + "'";
    if (wait_set_character_set(db, h, charset.c_str()) != 0)
        dlog(db.log, "db_init", module, __LINE__, "set code error:%s[%s]", sql.c_str(), mysql_error(h));
}

// Several statements in one text (writes sent together, db/later.h), and a
// write's count of rows is the rows it matched, changed or not.
constexpr unsigned long link_flags = CLIENT_MULTI_STATEMENTS | CLIENT_FOUND_ROWS;

bool connect_host(db_state& db, db_link& link, const std::string& host, const char* function) {
    MYSQL* h = &link.handle;
    mysql_init(h);
    set_options(db, h, function);
    const db_settings& c = db.cfg;
    if (!wait_connect(db, h, host.c_str(), c.user.c_str(), c.password.c_str(), c.dbname.c_str(),
                      static_cast<unsigned>(c.dbport), link_flags)) {
        db.connect_error = mysql_error(h);
        dlog(db.log, "db_init", module, __LINE__, "Error connecting to database:%s", db.connect_error.c_str());
        mysql_close(h);
        return false;
    }
    if (std::string why = not_ready(db, h); !why.empty()) {
        db.connect_error = host + ": " + why;
        dlog(db.log, "db_init", module, __LINE__, "Error connecting to database:%s", db.connect_error.c_str());
        mysql_close(h);
        return false;
    }
    link.open = true;
    set_names(db, h, link.charset);
    return true;
}

}  // namespace

std::vector<std::string> split_hosts(std::string_view list) {
    std::vector<std::string> hosts;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view h = list.substr(0, comma);
        while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
        while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
        if (!h.empty()) hosts.emplace_back(h);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return hosts;
}

bool connect_link(db_state& db, db_link& link, const char* function) {
    if (db.hosts.empty()) db.hosts = split_hosts(db.cfg.mysqlhost);
    if (db.hosts.empty()) db.hosts.push_back(db.cfg.mysqlhost);
    link.close();
    // The host that served last is tried first; a failing one is passed over.
    for (size_t i = 0; i < db.hosts.size(); ++i) {
        size_t at = (db.host + i) % db.hosts.size();
        if (connect_host(db, link, db.hosts[at], function)) {
            db.host = at;
            return true;
        }
    }
    return false;
}
