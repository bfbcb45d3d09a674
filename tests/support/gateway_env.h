#pragma once
// Gateways on loopback for the handler tests: rows in table zorv, the
// registry rebuilt from them, datagrams exchanged with the worker.
#include <string>

#include "db/mysql.h"
#include "e2e.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "test_env.h"

// Adds a gateway row and returns its id (the registry is not rebuilt).
inline int add_zorv(worker& w, const std::string& name, const std::string& password, int provider = 1,
                    int group_id = 0) {
    sql(w, "insert into zorv (name,password,provider,group_id) values ('" + esc(w.db, name) + "','" +
               esc(w.db, password) + "'," + std::to_string(provider) + "," + std::to_string(group_id) + ")");
    return static_cast<int>(db_insert_id(w.db));
}

// Sends `text` from `gw`, lets the worker route it, returns the answer or "<none>".
inline std::string exchange(test_worker& t, const udp_peer& gw, const std::string& text, int timeout_ms = 200) {
    gw.send(t.port(), text);
    if (!serve_one(*t)) return "<not received>";
    return gw.recv(timeout_ms).value_or("<none>");
}

inline ka_entry& entry_of(worker& w, int id) { return *find_gateway_by_id(w, id); }

// What `gw` receives when the background command check runs `after` seconds
// from now on the worker's clock: every command still queued for it (a
// repeat, or one whose delay has passed) is sent then. Empty when nothing is
// queued.
inline std::vector<std::string> queued_commands(test_worker& t, const udp_peer& gw, time_t after = 60) {
    background_cmd_check(*t, t->now() + after);
    return gw.drain(200);
}

// The send id of a background command line "word <id> ...".
inline int command_send_id(const std::string& line) { return std::atoi(line.c_str() + line.find(' ') + 1); }

// The worker's log file in a temporary directory.
class temp_log {
public:
    explicit temp_log(worker& w) { w.log.file = dir_.file("zorvsms.log"); }
    std::string text() const { return read_file(dir_.file("zorvsms.log")); }
private:
    temp_dir dir_;
};
