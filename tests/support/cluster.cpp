/*
 * Lets tests drive a database cluster: it starts and stops nodes through a shell script and runs
 * SQL on a chosen node. Nodes are numbered from 1, and the environment supplies their addresses,
 * directory and password. A session holds one connection and keeps a failed connect as an error
 * that every later run() returns, so callers check results only. query() opens a session for a
 * single statement, and wait_synced() repeats such queries until the node reports itself ready.
 */
#include "cluster.h"

#include <chrono>
#include <cstdlib>
#include <errmsg.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cluster {

namespace {

// A variable set to the empty string counts as unset.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an empty
// path.
std::string cluster_dir() {
    const char* d = std::getenv("ZORV_CLUSTER_DIR");
    if (!d || !*d) ADD_FAILURE() << "ZORV_CLUSTER_DIR is not set (run the test through ctest)";
    return d ? d : "";
}

// Runs scripts/galera.sh with `command`, the cluster's directory and node k.
// The script inherits only standard input and output: a node it starts must
// not keep this process's database connections open.
bool script(const std::string& command, int k) {
    // The strings are built before the fork, so the child only closes descriptors and executes the
    // script.
    std::string path = env_or("ZORV_SOURCE_DIR", ".") + "/scripts/galera.sh";
    std::string dir = cluster_dir(), node = std::to_string(k);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close_range(3, ~0U, 0);
        execl(path.c_str(), path.c_str(), command.c_str(), dir.c_str(), node.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and buffered output
        // inherited from the test process, and 127 makes the parent return false.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A script ended by a signal counts as failed, like one with a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool valid(int k) {
    if (k >= 1 && k <= node_count) return true;
    ADD_FAILURE() << "no cluster node " << k;
    return false;
}

}  // namespace

std::vector<std::string> hosts() {
    std::vector<std::string> out;
    std::stringstream in(env_or("ZORV_CLUSTER_HOSTS", "127.0.0.91,127.0.0.92,127.0.0.93"));
    for (std::string h; std::getline(in, h, ',');)
        if (!h.empty()) out.push_back(h);
    return out;
}

std::string host(int k) {
    auto all = hosts();
    if (k < 1 || k > static_cast<int>(all.size())) {
        ADD_FAILURE() << "no cluster node " << k;
        return "";
    }
    return all[static_cast<size_t>(k - 1)];
}

// The list as configured, unsplit. Its fallback has to stay the same as the one in hosts().
std::string host_list() { return env_or("ZORV_CLUSTER_HOSTS", "127.0.0.91,127.0.0.92,127.0.0.93"); }

std::string result::value() const { return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0]; }

session::session(int k, login as) : conn_(mysql_init(nullptr)) {
    // The time limits must be set before connecting to apply to the connection. They turn a frozen
    // node into an error instead of an endless wait.
    unsigned connect_timeout = 5, io_timeout = 60;
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(conn_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(conn_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    if (!valid(k)) {
        connect_error_ = "no such node";
        // The handle already exists at this point; the destructor closes it whether or not a
        // connection was made.
        return;
    }
    MYSQL* ok;
    if (as == login::admin) {
        // The administrator comes in by the node's own socket file, for which the client library
        // needs the host name "localhost"; the ordinary user connects over TCP to the node's
        // address.
        std::string sock = cluster_dir() + "/node" + std::to_string(k) + "/mysqld.sock";
        ok = mysql_real_connect(conn_, "localhost", "root", nullptr, nullptr, 0, sock.c_str(), 0);
    } else {
        std::string h = host(k), pw = env_or("ZORV_TEST_DB_PASSWORD", "zorvtest");
        ok = mysql_real_connect(conn_, h.c_str(), "zorv", pw.c_str(), "zorv", 3306, nullptr, 0);
    }
    connected_ = ok != nullptr;
    if (!connected_) connect_error_ = mysql_error(conn_);
}

session::~session() { mysql_close(conn_); }

result session::run(const std::string& statement) {
    result r;
    if (!connected_) {
        r.error = CR_UNKNOWN_ERROR;
        r.message = "not connected: " + connect_error_;
        return r;
    }
    if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) {
        r.error = mysql_errno(conn_);
        r.sqlstate = mysql_sqlstate(conn_);
        r.message = mysql_error(conn_);
        return r;
    }
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res) {
        // No result set is normal for a statement such as an insert, which has no columns. If
        // columns were expected, fetching the rows failed and the error is reported.
        if (mysql_field_count(conn_) != 0) {
            r.error = mysql_errno(conn_);
            r.sqlstate = mysql_sqlstate(conn_);
            r.message = mysql_error(conn_);
        }
        return r;
    }
    unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::string> cols;
        // The lengths keep values containing zero bytes whole. An SQL NULL becomes the text
        // "NULL", which a caller cannot tell from that string.
        for (unsigned i = 0; i < n; ++i) cols.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
        r.rows.push_back(std::move(cols));
    }
    mysql_free_result(res);
    return r;
}

result query(int k, const std::string& statement, login as) {
    // A new connection each time: open transactions and session variables do not carry over to the
    // next query.
    session s(k, as);
    return s.run(statement);
}

bool kill_node(int k) { return valid(k) && script("kill", k); }
bool stop_node(int k) { return valid(k) && script("stop", k); }
bool restart_node(int k) { return valid(k) && script("restart", k); }
// The script is always given a node, so 1 is passed here.
bool reset() { return script("reset", 1); }

// Tries at least once, even with a timeout of 0. A node that is down gives an error result and is
// asked again after 200 ms; a bad node number is refused at once, so it records one failure and
// not one per try.
bool wait_synced(int k, int timeout_ms) {
    if (!valid(k)) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        result r = query(k,
                         "SELECT (SELECT variable_value FROM information_schema.global_status"
                         "        WHERE variable_name='wsrep_ready'),"
                         "       (SELECT variable_value FROM information_schema.global_status"
                         "        WHERE variable_name='wsrep_local_state_comment')",
                         login::admin);
        if (r.ok() && r.rows.size() == 1 && r.rows[0] == std::vector<std::string>{"ON", "Synced"}) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace cluster
