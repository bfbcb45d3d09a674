/*
 * Relays TCP connections between clients and the test database on one background thread, which
 * polls all the sockets and copies the bytes that arrive to the other end of their pair. The
 * control calls only set fields under the mutex; serve() reads them on its next turn, so their
 * effect comes shortly after the call returns. A lost answer is made by marking the pair when its
 * statement passes, then closing both ends once the server replies.
 */
#include "db_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "test_env.h"

namespace {

constexpr int mysql_port = 3306;

std::string shifted(const std::string& address, int by) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(by));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

sockaddr_in endpoint(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mysql_port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Returns -1 when the address cannot be bound. SO_REUSEADDR matters after a cut: connections
// closed from this side may linger in TIME_WAIT and would otherwise block binding the same port
// again.
int listen_on(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = endpoint(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct pair {
    int client = -1, server = -1;
    bool doomed = false;   // the answer now on its way is lost
};

}  // namespace

struct db_proxy::state {
    // Guards cut and lose, which the test's thread writes. The listener and the pairs are used
    // outside serve() only before its thread starts and after it is joined.
    std::mutex m;
    bool cut = false;
    std::string lose;      // text of the statement whose answer is lost
    int listener = -1;
    std::vector<pair> pairs;
};

db_proxy::db_proxy() : s_(std::make_unique<state>()) {
    target_ = test_db_settings().mysqlhost;
    address_ = shifted(target_, 2);
    s_->listener = listen_on(address_);
    if (s_->listener < 0) ADD_FAILURE() << "db_proxy cannot listen on " << address_;
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the descriptors are closed, since it still polls and relays on
// them until it sees stop_.
db_proxy::~db_proxy() {
    stop_ = true;
    thread_.join();
    for (pair& p : s_->pairs) close(p.client), close(p.server);
    if (s_->listener >= 0) close(s_->listener);
}

settings db_proxy::daemon_settings() const {
    settings s = test_db_settings();
    s.mysqlhost = address_;
    return s;
}

void db_proxy::cut() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->cut = true;
}

void db_proxy::restore() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->cut = false;
}

void db_proxy::lose_answer_to(const std::string& text) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->lose = text;
}

void db_proxy::serve() {
    char buf[65536];
    while (!stop_) {
        std::unique_lock<std::mutex> lock(s_->m);
        state& s = *s_;
        if (s.cut) {
            // Refused while cut: no listener, no relayed connection.
            for (pair& p : s.pairs) close(p.client), close(p.server);
            s.pairs.clear();
            // With the listener left open, the kernel would go on completing handshakes into its
            // backlog and clients would seem connected.
            if (s.listener >= 0) close(s.listener);
            s.listener = -1;
        } else if (s.listener < 0) {
            s.listener = listen_on(address_);
        }
        std::vector<pollfd> fds;
        if (s.listener >= 0) fds.push_back({s.listener, POLLIN, 0});
        for (pair& p : s.pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        lock.unlock();
        // Polled without the lock so that cut() and the others need not wait out the 10 ms. While
        // cut, the list is empty and this is just a short sleep.
        if (poll(fds.data(), fds.size(), 10) <= 0) continue;
        lock.lock();
        // A cut made during the poll forwards nothing more; the next turn closes the pairs.
        if (s.cut) continue;
        // The poll list holds the listener, if open, then client and server of each pair, so with
        // a listener pair 1 starts at index 3. A pair accepted below has no entry yet, hence the
        // count taken beforehand.
        size_t at = 0, polled = s.pairs.size();
        bool accepting = s.listener >= 0 && fds[0].fd == s.listener;
        if (accepting) ++at;
        if (accepting && fds[0].revents & POLLIN) {
            int client = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in t = endpoint(target_);
            if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                s.pairs.push_back({client, server});
            } else {
                close(client);
                close(server);
            }
        }
        std::vector<pair> kept;
        for (size_t i = polled; i < s.pairs.size(); ++i) kept.push_back(s.pairs[i]);   // accepted just now
        for (size_t i = 0; i < polled; ++i, at += 2) {
            pair p = s.pairs[i];
            bool open = true;
            if (fds[at].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(p.client, buf, sizeof buf);
                if (n <= 0) open = false;
                else {
                    std::string_view data(buf, static_cast<size_t>(n));
                    // The text is looked for within a single read, and clearing it makes the loss
                    // happen once.
                    if (!s.lose.empty() && data.find(s.lose) != std::string_view::npos) {
                        s.lose.clear();
                        p.doomed = true;
                    }
                    open = write(p.server, buf, static_cast<size_t>(n)) == n;
                }
            }
            if (open && fds[at + 1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(p.server, buf, sizeof buf);
                if (n <= 0 || p.doomed) {
                    if (p.doomed) ++lost_;
                    open = false;
                } else {
                    open = write(p.client, buf, static_cast<size_t>(n)) == n;
                }
            }
            if (open) {
                kept.push_back(p);
            } else {
                close(p.client);
                close(p.server);
            }
        }
        s.pairs = std::move(kept);
    }
}
