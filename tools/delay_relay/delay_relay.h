#pragma once
// A TCP relay that holds every chunk it reads for a set time before passing it
// on, each way with a delay of its own: a database at a distance on a machine
// without traffic shaping.
//
// One thread per relay runs every relayed connection in an epoll loop. A chunk
// is what one read returned; it waits in its direction's queue until its own
// release time (its arrival plus the delay), so chunks that arrive while
// earlier ones wait are delayed alongside them, not behind them, and each
// direction keeps its order. The loop sleeps in epoll_wait until a socket is
// ready or a timerfd set to the earliest release fires (absolute, on the
// monotonic clock, the thread's timer slack cut to 1 ns). Nothing is passed on
// before its release time; it is late by the wake-up latency, some tens of
// microseconds on a quiet machine. There is no busy wait: the relay shares
// the machine with the daemon and the database it is measured with.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace delay_relay {

struct endpoint {
    std::string address;   // an IPv4 address, dotted
    int port = 0;
};
// "ADDRESS:PORT", e.g. "127.0.0.1:3306"; none when it is not one.
std::optional<endpoint> parse_endpoint(std::string_view text);
// The endpoint as a socket address for bind or connect.
sockaddr_in socket_address(const endpoint& e);

struct delays {
    std::chrono::nanoseconds up{0};     // chunks from the client to the target
    std::chrono::nanoseconds down{0};   // chunks from the target to the client
};

// Since the relay started.
struct counts {
    uint64_t connections = 0;           // accepted and connected to the target
    uint64_t chunks_up = 0, chunks_down = 0;
    uint64_t bytes_up = 0, bytes_down = 0;
    double cpu_seconds = 0;             // the relay's thread, on the CPU
    // What was counted from `before` to these.
    counts since(const counts& before) const {
        return {connections - before.connections, chunks_up - before.chunks_up, chunks_down - before.chunks_down,
                bytes_up - before.bytes_up, bytes_down - before.bytes_down, cpu_seconds - before.cpu_seconds};
    }
};

class relay {
public:
    // Listens on `listen` (port 0: a free port) and relays every accepted
    // connection over a new connection to `target`; a client whose target
    // connection is refused is closed. The loop connects to the target
    // blocking, which is meant for a target on this machine. Throws
    // std::system_error when it cannot listen.
    relay(const endpoint& listen, const endpoint& target, delays d);
    // Closes every connection; chunks still held are dropped.
    ~relay();
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    int port() const { return port_; }
    counts relayed() const;

private:
    struct loop;
    std::unique_ptr<loop> loop_;
    int port_ = 0;
    std::thread thread_;
    clockid_t cpu_clock_{};   // the thread's CPU time
    bool has_cpu_clock_ = false;
};

}  // namespace delay_relay
