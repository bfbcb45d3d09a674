#pragma once
// Shared test support: a worker on the private test database, simulated peers
// on loopback, captured output.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>
#include <netinet/in.h>

#include "worker/worker.h"

// The edition a test runs as: the worker's policy, or the program of that edition.
enum class edition { main, alt };
inline const edition_policy& policy_of(edition ed) { return ed == edition::alt ? alt_edition : main_edition; }
inline std::string program_of(edition ed) { return policy_of(ed).name; }   // "zorvcron", "zorvcron-alt"
inline void PrintTo(edition ed, std::ostream* os) { *os << program_of(ed); }

// The one way to run a suite against both editions, named "main" and "alt":
//   class Fault : public testing::TestWithParam<edition> {};
//   TEST_P(Fault, ...) { test_worker t(GetParam()); ... }   or daemon_process(program_of(GetParam()), ...)
//   ZORV_BOTH_EDITIONS(Fault);
#define ZORV_BOTH_EDITIONS(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(Editions, suite, testing::Values(edition::main, edition::alt), \
                             [](const auto& info) { return info.param == edition::main ? "main" : "alt"; })

// The test database's settings (environment ZORV_TEST_DB_HOST, _USER, _PASSWORD).
settings test_db_settings();

// Captures everything written to a FILE* stand-in for stdout or stderr.
class capture {
public:
    capture();
    ~capture();
    FILE* file() const { return f_; }
    std::string text() const;   // everything written so far
    void clear();
private:
    FILE* f_;
};

// A worker connected to the test database with empty tables, its socket bound to
// an ephemeral port, its clock manual and set to the current time.
struct test_worker {
    std::unique_ptr<worker> w;
    capture out, err;
    explicit test_worker(edition ed = edition::main, bool empty_tables = true);
    worker& operator*() { return *w; }
    worker* operator->() { return w.get(); }
    int port() const;   // the worker's UDP port
};

// A connection of the test's own to the database of `s` (reconnecting after a
// restart), with no trace and no diagnostics.
std::unique_ptr<worker> connect_quietly(const settings& s);

// Runs a statement on the worker's connection, after the writes it kept for
// later; fails the test when it fails.
void sql(worker& w, const std::string& statement);
// Rows of a query (after the writes the worker kept for later), each column's text or "NULL".
std::vector<std::vector<std::string>> rows(worker& w, const std::string& query);
// The single value of a query, or "NULL"/"<none>".
std::string value(worker& w, const std::string& query);
// The value of the sample `name` (labels included, as written) in a metrics
// exposition text, or "<none>".
std::string metrics_sample(const std::string& text, const std::string& name);

// Empties every table of the schema.
void empty_all_tables(worker& w);

// A UDP endpoint on loopback standing in for a gateway or the front end.
class udp_peer {
public:
    explicit udp_peer(const char* address = "127.0.0.1");
    ~udp_peer();
    int port() const;
    sockaddr_in address() const;
    void send(int to_port, const std::string& bytes, const char* to_address = "127.0.0.1") const;
    // The next datagram, or none within `timeout_ms`.
    std::optional<std::string> recv(int timeout_ms = 200) const;
    // Every datagram that arrives within `timeout_ms`.
    std::vector<std::string> drain(int timeout_ms = 50) const;
    int fd() const { return fd_; }
private:
    int fd_;
};

// Waits until the worker's socket has a datagram and routes it in main-loop
// context, sending the writes kept for later when nothing more waits, as the
// loop's pass does; false when none arrived within a second.
bool serve_one(worker& w);
