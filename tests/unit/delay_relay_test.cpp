// The delay relay of the tests and the bench, in front of an echo server of
// the test's own on 127.0.0.1. Times are lower bounds, held strictly (nothing
// may pass early); upper bounds are far above what the relay needs, so that a
// loaded machine does not fail them, and still below what a relay that held
// the wrong way or one chunk at a time would take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "delay_relay.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

int tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

delay_relay::endpoint at(int port) { return {"127.0.0.1", port}; }

int connect_to(int port) {
    int fd = tcp_socket();
    sockaddr_in a = delay_relay::socket_address(at(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
}

// Up to `n` bytes within `patience`; fewer when the peer ended or time ran out.
std::string read_up_to(int fd, size_t n, milliseconds patience = 5000ms) {
    std::string out;
    const auto until = steady::now() + patience;
    while (out.size() < n && steady::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0) << strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Echoes every read at once on the same connection, one connection at a time,
// noting when each read returned and when its echo was written; ends its side
// when the client ends its own.
class echo_server {
public:
    struct read_times {
        steady::time_point arrived, echoed;
    };
    echo_server() : listener_(tcp_socket()) {
        sockaddr_in a = delay_relay::socket_address(at(0));
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~echo_server() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    std::vector<read_times> reads() const {
        std::lock_guard<std::mutex> lock(m_);
        return reads_;
    }
    bool saw_end() const { return ended_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(listener_, nullptr, nullptr);
            char buf[65536];
            while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0) continue;
                ssize_t n = read(c, buf, sizeof buf);
                steady::time_point arrived = steady::now();
                if (n <= 0) {
                    ended_ = true;
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(m_);
                    reads_.push_back({arrived, steady::now()});
                }
                write_all(c, std::string_view(buf, static_cast<size_t>(n)));
            }
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    int listener_, port_ = 0;
    std::atomic<bool> stop_{false}, ended_{false};
    mutable std::mutex m_;
    std::vector<read_times> reads_;
    std::thread thread_;
};

// Each way is held for its own delay: one byte at a time, there and back.
TEST(DelayRelay, HoldsEachWayForItsOwnDelay) {
    struct way {
        milliseconds up, down;
    };
    for (way w : {way{1ms, 1ms}, way{30ms, 0ms}, way{0ms, 30ms}}) {
        SCOPED_TRACE(testing::Message() << "up " << w.up.count() << " ms, down " << w.down.count() << " ms");
        echo_server echo;
        delay_relay::relay relay(at(0), at(echo.port()), {w.up, w.down});
        int fd = connect_to(relay.port());
        steady::duration fastest_up = 1h, fastest_down = 1h;
        const int trips = 5;
        for (int i = 0; i < trips; ++i) {
            steady::time_point sent = steady::now();
            write_all(fd, "x");
            ASSERT_EQ(read_up_to(fd, 1), "x");
            steady::time_point back = steady::now();
            auto reads = echo.reads();
            ASSERT_EQ(reads.size(), static_cast<size_t>(i + 1));
            steady::duration up = reads.back().arrived - sent, down = back - reads.back().echoed;
            EXPECT_GE(up, w.up);
            EXPECT_GE(down, w.down);
            EXPECT_GE(back - sent, w.up + w.down);
            fastest_up = std::min(fastest_up, up);
            fastest_down = std::min(fastest_down, down);
        }
        // Neither way holds for the other's delay (nor for both).
        EXPECT_LT(fastest_up, w.up + 25ms);
        EXPECT_LT(fastest_down, w.down + 25ms);
        close(fd);
        EXPECT_EQ(relay.relayed().chunks_up, static_cast<uint64_t>(trips));
    }
}

// Chunks written back to back, each read by the relay before the next is
// written (so that it holds them all at once), come back in order, each held
// both ways, and side by side: 200 chunks at 20 ms each way take about 40 ms
// beyond the writing, where one chunk at a time would take at least 4 s.
TEST(DelayRelay, PipelinedChunksAreHeldSideBySideInOrder) {
    const auto delay = 20ms;
    const int chunks = 200;
    const size_t size = 8;
    echo_server echo;
    delay_relay::relay relay(at(0), at(echo.port()), {delay, delay});
    int fd = connect_to(relay.port());

    std::string sent_bytes;
    for (int i = 0; i < chunks; ++i) {
        char chunk[size + 1];
        std::snprintf(chunk, sizeof chunk, "%07d;", i);
        sent_bytes.append(chunk, size);
    }
    std::vector<steady::time_point> sent(chunks), back(chunks);
    std::string echoed;
    std::thread reader([&] {
        const auto until = steady::now() + 10s;
        char buf[4096];
        while (echoed.size() < sent_bytes.size() && steady::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t got = read(fd, buf, sizeof buf);
            steady::time_point now = steady::now();
            if (got <= 0) return;
            for (size_t k = echoed.size() / size; k < (echoed.size() + static_cast<size_t>(got)) / size; ++k)
                back[k] = now;
            echoed.append(buf, static_cast<size_t>(got));
        }
    });
    uint64_t read_by_relay = 0;
    for (int i = 0; i < chunks && read_by_relay == static_cast<uint64_t>(i); ++i) {
        sent[static_cast<size_t>(i)] = steady::now();
        write_all(fd, std::string_view(sent_bytes).substr(static_cast<size_t>(i) * size, size));
        const auto until = steady::now() + 5s;
        while ((read_by_relay = relay.relayed().chunks_up) <= static_cast<uint64_t>(i) && steady::now() < until)
            std::this_thread::yield();
    }
    reader.join();
    close(fd);

    ASSERT_EQ(read_by_relay, static_cast<uint64_t>(chunks)) << "each chunk read by the relay on its own";
    EXPECT_EQ(echoed, sent_bytes);
    ASSERT_EQ(echoed.size(), sent_bytes.size());
    for (size_t k = 0; k < static_cast<size_t>(chunks); ++k)
        EXPECT_GE(back[k] - sent[k], 2 * delay) << "chunk " << k;
    EXPECT_LT(back.back() - sent.front(), chunks * delay / 4);
}

// The end of a client's side reaches the target only after what it sent
// before, still held; the target's answer and its end come back the same way.
TEST(DelayRelay, EndFollowsTheHeldChunks) {
    echo_server echo;
    delay_relay::relay relay(at(0), at(echo.port()), {10ms, 10ms});
    int fd = connect_to(relay.port());
    write_all(fd, "last words");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_up_to(fd, 100), "last words");
    // It stopped short of 100 bytes at the end, not for want of time.
    pollfd p{fd, POLLIN, 0};
    char c;
    EXPECT_TRUE(poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0);
    EXPECT_TRUE(echo.saw_end());
    close(fd);
}

}  // namespace
