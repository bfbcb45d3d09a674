#pragma once
// The three-node Galera cluster of the cluster tests (scripts/galera.sh),
// started once per ctest run. Node k (1..3) is the k-th address of
// ZORV_CLUSTER_HOSTS; its files are under ZORV_CLUSTER_DIR/nodek.
#include <mysql.h>
#include <string>
#include <vector>

namespace cluster {

inline constexpr int node_count = 3;

// The nodes' addresses, node 1 first (ZORV_CLUSTER_HOSTS, comma-separated).
std::vector<std::string> hosts();
// Address of node k.
std::string host(int k);
// ZORV_CLUSTER_HOSTS as the daemon's `$dbhost` would list it.
std::string host_list();

// What one statement gave: the client's error (0, "" on success) and the rows,
// each column's text or "NULL".
struct result {
    unsigned error = 0;
    std::string sqlstate;
    std::string message;
    std::vector<std::vector<std::string>> rows;
    bool ok() const { return error == 0; }
    // The first column of the first row, or "<none>".
    std::string value() const;
};

// Who a session logs in as: the daemon's user over TCP (database zorv), or the
// server's root over the node's socket (for SET GLOBAL and status).
enum class login { user, admin };

// One client connection to node k, kept open so that a transaction can span
// several statements. Connect and read time-outs keep a dead node from
// hanging the test.
class session {
public:
    explicit session(int k, login as = login::user);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    bool connected() const { return connected_; }
    const std::string& connect_error() const { return connect_error_; }
    // Runs one statement and stores its rows.
    result run(const std::string& statement);
private:
    MYSQL* conn_;
    bool connected_ = false;
    std::string connect_error_;
};

// One statement on a connection of its own to node k.
result query(int k, const std::string& statement, login as = login::user);

// SIGKILL node k (by the pid the script recorded for it).
bool kill_node(int k);
// Stops node k cleanly.
bool stop_node(int k);
// A killed or stopped node k rejoins; true once it is Synced again.
bool restart_node(int k);
inline bool start_node(int k) { return restart_node(k); }
// True once node k reports wsrep_ready=ON and Synced, false after `timeout_ms`.
bool wait_synced(int k, int timeout_ms = 60000);
// Drops and reloads the schema through node 1, waits until every running node has it.
bool reset();

}  // namespace cluster
