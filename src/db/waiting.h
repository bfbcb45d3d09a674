#pragma once
// Client calls that wait for the server without blocking the daemon. Every
// call that talks to the server starts without blocking; while the server has
// not answered, the wait goes through the layer's waiter (db_state::waiter),
// which the loop sets so that it goes on reading and answering datagrams that
// need nothing from the database. Without a waiter, the call waits for the
// server's socket alone. The connection's time-outs bound every wait.
#include <functional>
#include <string>
#include <mysql.h>

struct db_state;

// Waits until `fd` is ready for `events` (poll bits), at most `timeout_ms`
// (-1: no limit); returns the ready bits, 0 after the whole time-out. It must
// not send statements: it runs while one is under way.
using db_waiter = std::function<short(int fd, short events, int timeout_ms)>;

// Stack of the client library's non-blocking calls: large enough for every
// build (a sanitizer's frames are larger).
inline constexpr size_t client_stack_bytes = 256 * 1024;

// As the client library's calls of the same names, waiting as said above.
MYSQL* wait_connect(db_state& db, MYSQL* h, const char* host, const char* user, const char* password,
                    const char* dbname, unsigned port, unsigned long flags);
int wait_real_query(db_state& db, MYSQL* h, const std::string& sql);
int wait_query(db_state& db, MYSQL* h, const char* sql);
MYSQL_RES* wait_store_result(db_state& db, MYSQL* h);
int wait_next_result(db_state& db, MYSQL* h);
bool wait_rollback(db_state& db, MYSQL* h);
int wait_set_character_set(db_state& db, MYSQL* h, const char* charset);
