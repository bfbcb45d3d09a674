/*
 * Gives tests a worker that uses a real database and real UDP sockets but moves only when the test
 * says so. A test_worker puts settings, capture streams and a set clock into a worker, then
 * connects, empties the tables and binds the socket. A test sends datagrams from a udp_peer to the
 * worker's port, lets serve_one route them and looks at the tables through sql, rows or value.
 * Because the worker holds some writes back, those helpers send the held writes first, on the
 * worker's own connection.
 */
#include "test_env.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/later.h"
#include "db/mysql.h"
#include "db/record.h"
#include "loop/main_loop.h"
#include "loop/router.h"
#include "net/udp.h"

namespace {

// A variable that is set but empty counts as unset, so the fallback applies.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

settings test_db_settings() {
    settings s;
    s.mysqlhost = env_or("ZORV_TEST_DB_HOST", "127.0.0.77");
    s.user = env_or("ZORV_TEST_DB_USER", "zorv");
    s.password = env_or("ZORV_TEST_DB_PASSWORD", "zorvtest");
    s.password_set = true;
    s.dbname = "zorv";
    // Port 0 lets the kernel pick a free port; test_worker::port() asks the socket which one it
    // got.
    s.phpport = 0;
    return s;
}

capture::capture() : f_(std::tmpfile()) {}
capture::~capture() { std::fclose(f_); }
std::string capture::text() const {
    std::fflush(f_);
    long end = std::ftell(f_);
    std::string s(static_cast<size_t>(end), '\0');
    std::rewind(f_);
    size_t n = std::fread(s.data(), 1, s.size(), f_);
    s.resize(n);
    // The position goes back to the end so that the next write appends; C also requires a seek
    // between reading a stream and writing to it.
    std::fseek(f_, 0, SEEK_END);
    return s;
}
void capture::clear() {
    std::fflush(f_);
    if (ftruncate(fileno(f_), 0) != 0) return;
    // Truncating leaves the stream's position where it was; without the rewind the next write
    // would leave a gap of zero bytes before it.
    std::rewind(f_);
}

test_worker::test_worker(edition ed, bool empty_tables) : w(std::make_unique<worker>()) {
    w->policy = policy_of(ed);
    w->cfg = test_db_settings();
    w->log.trace_out = out.file();
    w->log.diag_out = err.file();
    w->clock.set(std::time(nullptr));
    db_init(w->db);
    if (empty_tables) empty_all_tables(*w);
    if (open_phpsock(w->phpsock, w->cfg.phpport, w->log) != 0) ADD_FAILURE() << "cannot bind the worker's socket";
}

int test_worker::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(w->phpsock.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void sql(worker& w, const std::string& statement) {
    // What the worker kept for later goes first, as at the end of its pass,
    // and the facts of its open pass are sent into the pass's transaction.
    send_pass_writes(w);
    db_send_pass_facts(w.db);
    // ASSERT_EQ leaves only this function on failure; the calling test runs on.
    ASSERT_EQ(mysql_real_query(w.db.conn(), statement.data(), statement.size()), 0)
        << statement << ": " << mysql_error(w.db.conn());
}

std::vector<std::vector<std::string>> rows(worker& w, const std::string& query) {
    std::vector<std::vector<std::string>> out;
    send_pass_writes(w);
    db_send_pass_facts(w.db);
    if (mysql_real_query(w.db.conn(), query.data(), query.size()) != 0) {
        ADD_FAILURE() << query << ": " << mysql_error(w.db.conn());
        return out;
    }
    // The whole result is fetched at once, which leaves the connection free for the next
    // statement.
    db_result r(mysql_store_result(w.db.conn()));
    while (db_row row = db_fetch_row(r)) {
        std::vector<std::string> cols;
        for (unsigned i = 0; i < row.size(); ++i) cols.push_back(row.is_null(i) ? "NULL" : row.text(i));
        out.push_back(std::move(cols));
    }
    return out;
}

std::string value(worker& w, const std::string& query) {
    auto r = rows(w, query);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

// The added newline lets a sample on the first line match, and the space after the name keeps a
// longer name from matching. For "b" in "a 1\nb 22\n" the match is at 4, the value starts at
// 4+1+2=7 and ends before the newline at 9: "22".
std::string metrics_sample(const std::string& text, const std::string& name) {
    std::string t = "\n" + text;
    size_t at = t.find("\n" + name + " ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 2;
    return t.substr(at, t.find('\n', at) - at);
}

void empty_all_tables(worker& w) {
    for (const char* t : {"zorv", "prov", "message", "sends", "receiver", "recvgroup", "receive", "record",
                          "USSD", "auto", "auto_ussd", "recharge_card", "`system`", "pacing", "line_pacing"})
        sql(w, std::string("truncate table ") + t);
}

udp_peer::udp_peer(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = make_addr(address, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "peer bind failed";
}
udp_peer::~udp_peer() { close(fd_); }

sockaddr_in udp_peer::address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}
int udp_peer::port() const { return ntohs(address().sin_port); }

void udp_peer::send(int to_port, const std::string& bytes, const char* to_address) const {
    sockaddr_in to = make_addr(to_address, to_port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// An empty datagram gives an empty string, not none. The buffer is larger than any UDP payload
// over IPv4, so nothing is cut off.
std::optional<std::string> udp_peer::recv(int timeout_ms) const {
    if (!wait_readable(fd_, timeout_ms)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// The time-out starts again after each datagram, so this returns once the socket has been quiet
// that long.
std::vector<std::string> udp_peer::drain(int timeout_ms) const {
    std::vector<std::string> out;
    while (auto d = recv(timeout_ms)) out.push_back(*d);
    return out;
}

bool serve_one(worker& w) {
    // A held datagram has already left the socket, where poll would not see it, so the held ones
    // are checked before waiting.
    if (w.phpsock.held.empty() && !wait_readable(w.phpsock.fd, 1000)) return false;
    phpsock_callback(w, {});
    // The writes kept for later go when nothing more waits, as at the end of the loop's pass.
    if (!datagram_waiting(w.phpsock)) send_pass_writes(w);
    return true;
}

std::unique_ptr<worker> connect_quietly(const settings& s) {
    auto w = std::make_unique<worker>();
    w->cfg = s;
    w->log.trace_out = w->log.diag_out = nullptr;
    db_init(w->db);
    return w;
}
