/*
 * Passes TCP data between clients and one target, keeping each chunk back for a set time. The
 * constructor opens the listener, timer and wake-up descriptors and then starts a thread that
 * alone handles the connections. In each turn that thread arms the timer for the earliest release,
 * waits in epoll, lets take() fill the queues of sockets that are readable, and then runs
 * release() and watch() over all connections. A direction's queue links its reading and its
 * writing side, and its held_bytes and blocked decide what epoll is asked for next. Other threads
 * reach the loop through the wake eventfd and the atomic counters.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace delay_relay {

std::optional<endpoint> parse_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    endpoint e{std::string(text.substr(0, colon)), 0};
    std::string_view port = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
    in_addr a{};
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || e.port < 0 || e.port > 65535 ||
        inet_pton(AF_INET, e.address.c_str(), &a) != 1)
        return std::nullopt;
    return e;
}

// Expects an address that parses, which parse_endpoint has checked for what it returns.
sockaddr_in socket_address(const endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(e.port));
    inet_pton(AF_INET, e.address.c_str(), &a.sin_addr);
    return a;
}

namespace {

using steady = std::chrono::steady_clock;

// Above this many bytes held in one direction the relay stops reading its
// source until the target has taken some: the sender then feels TCP's own
// back-pressure, as it would from a slow link.
constexpr size_t most_held = 4 << 20;
// The largest chunk one read can make, and the size of take()'s buffer on the stack.
constexpr size_t read_size = 65536;

// The tags of the loop's descriptors in epoll; a connection's two sockets are
// tagged (id << 1 | side), ids from 2 on.
constexpr uint64_t listener_tag = 0, timer_tag = 1, wake_tag = 2;

// Reads errno itself, so it belongs directly after the call that failed.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Without this Nagle's algorithm could keep a small chunk waiting for an acknowledgement and add
// to the delay being simulated.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct chunk {
    steady::time_point release;
    std::vector<char> bytes;
};

// One way of a relayed connection: what was read from `from` and waits to be
// written to `to`.
struct direction {
    // The descriptors belong to the connection; a direction just refers to them and does not close
    // them.
    int from = -1, to = -1;
    std::chrono::nanoseconds delay{0};
    std::deque<chunk> held;
    size_t written = 0;      // of the first held chunk
    // Counts held chunks at their full size, so a partly written first chunk weighs in whole until
    // its last byte is gone.
    size_t held_bytes = 0;
    bool eof = false;        // `from` has ended its side
    bool blocked = false;    // `to` is full: waiting until it takes more
    bool shut = false;       // `to` has been told the end
    // The limit is tested before a read, so the queue can pass most_held by less than one
    // read_size.
    bool wants_read() const { return !eof && held_bytes < most_held; }
    // The front chunk is the earliest, since all chunks of a direction get the same delay in order
    // of arrival. A blocked direction reports nothing: its front is already due, and a timer set
    // to a past time would fire again and again while only EPOLLOUT can help.
    std::optional<steady::time_point> next_release() const {
        if (blocked || held.empty()) return std::nullopt;
        return held.front().release;
    }
};

struct connection {
    int client = -1, server = -1;
    direction up, down;
    uint32_t client_events = 0, server_events = 0;   // registered with epoll; 0: not registered
    bool failed = false;
    // A connection outlives the end of one side: after a half-close the other way may still carry
    // data.
    bool finished() const { return failed || (up.shut && down.shut); }
};

}  // namespace

struct relay::loop {
    endpoint target;
    delays d;
    int listener = -1, epoll = -1, timer = -1, wake = -1;
    std::optional<steady::time_point> armed;   // the timer's time
    std::map<uint64_t, connection> connections;
    // Starts at 2 because id 1 would give the tags 2 and 3, and 2 is wake_tag; id 2 gives 4 and 5.
    // Ids are not reused, unlike descriptors.
    uint64_t next_id = 2;
    std::atomic<uint64_t> accepted{0}, chunks_up{0}, chunks_down{0}, bytes_up{0}, bytes_down{0};

    // Runs after the thread has been joined, or when the constructor throws half way; descriptors
    // not opened by then are still -1.
    ~loop() {
        for (auto& [id, c] : connections) close(c.client), close(c.server);
        for (int fd : {listener, epoll, timer, wake})
            if (fd >= 0) close(fd);
    }

    void add(int fd, uint64_t tag, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = tag;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) fail("delay relay: epoll_ctl");
    }

    // Registers `fd` for what its connection needs of it now; a socket that
    // needs nothing is taken out, so its hang-up does not wake the loop.
    void watch(int fd, uint64_t tag, uint32_t want, uint32_t& registered) {
        if (want == registered) return;
        epoll_event e{};
        e.events = want;
        e.data.u64 = tag;
        // Equal masks have returned above, so a socket that is not registered has something to
        // wait for here. DEL is needed for an empty mask because epoll reports errors and hang-ups
        // even when no event is asked for.
        int op = registered == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        epoll_ctl(epoll, op, fd, &e);
        registered = want;
    }

    void accept_all() {
        for (;;) {
            int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) return;
            // Left blocking so that connect() finishes here; it becomes non-blocking below, as a
            // read or send that waits would hold up all other connections.
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in t = socket_address(target);
            if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
                close(client);
                if (server >= 0) close(server);
                continue;
            }
            fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
            no_delay(client);
            no_delay(server);
            // The sockets are not given to epoll here: both event masks start at 0, and the pass
            // at the end of the same turn registers them through watch().
            connection& c = connections[next_id++];
            c.client = client;
            c.server = server;
            c.up.from = c.down.to = client;
            c.up.to = c.down.from = server;
            c.up.delay = d.up;
            c.down.delay = d.down;
            ++accepted;
        }
    }

    // One read from the direction's source, held until its release time.
    void take(connection& c, direction& dir, bool up) {
        char buf[read_size];
        ssize_t n = read(dir.from, buf, sizeof buf);
        steady::time_point arrival = steady::now();
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) c.failed = true;
            return;
        }
        if (n == 0) {
            // The end is just noted. Chunks may still be waiting, so release() passes it on once
            // the queue is empty.
            dir.eof = true;
            return;
        }
        dir.held.push_back({arrival + dir.delay, std::vector<char>(buf, buf + n)});
        dir.held_bytes += static_cast<size_t>(n);
        (up ? chunks_up : chunks_down) += 1;
        (up ? bytes_up : bytes_down) += static_cast<uint64_t>(n);
    }

    // Writes every chunk whose time has come, in order, until the target is full.
    void release(connection& c, direction& dir, steady::time_point now) {
        while (!c.failed && !dir.blocked && !dir.held.empty() && dir.held.front().release <= now) {
            chunk& first = dir.held.front();
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would end
            // the process.
            ssize_t n = send(dir.to, first.bytes.data() + dir.written, first.bytes.size() - dir.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) dir.blocked = true;
                else if (errno != EINTR) c.failed = true;
                // Goes back to the loop condition, which stops on blocked or failed and tries
                // again after an interrupted call.
                continue;
            }
            dir.written += static_cast<size_t>(n);
            // A short write means the socket buffer is full. If 40000 bytes of a 65536-byte chunk
            // are taken, written stays at 40000 and the next send offers the remaining 25536.
            if (dir.written < first.bytes.size()) {
                dir.blocked = true;
                continue;
            }
            dir.held_bytes -= first.bytes.size();
            dir.written = 0;
            dir.held.pop_front();
        }
        if (dir.eof && dir.held.empty() && !dir.shut) {
            // Closes the writing half alone, so the target sees the end of the data while its own
            // answers still come back.
            shutdown(dir.to, SHUT_WR);
            dir.shut = true;
        }
    }

    std::optional<steady::time_point> earliest() const {
        std::optional<steady::time_point> first;
        for (const auto& [id, c] : connections)
            for (const direction* dir : {&c.up, &c.down})
                if (auto t = dir->next_release(); t && (!first || *t < *first)) first = t;
        return first;
    }

    void arm(std::optional<steady::time_point> at) {
        // Saves a system call in turns that leave the earliest release as it was.
        if (at == armed) return;
        itimerspec release{};
        if (at) {
            // On Linux steady_clock counts on CLOCK_MONOTONIC, the timer's clock, so its time
            // since epoch serves as an absolute expiry. 2500000000 ns becomes 2 s and 500000000
            // ns. With no time given the zeroed value disarms the timer.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
            // 0 would disarm it: a time already past is taken as 1 ns.
            if (ns <= 0) ns = 1;
            release.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            release.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &release, nullptr);
        armed = at;
    }

    void run() {
        // Timer wake-ups to the nanosecond rather than the default 50 us of slack.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        epoll_event events[64];
        for (;;) {
            arm(earliest());
            int n = epoll_wait(epoll, events, 64, -1);
            // An interrupted wait leaves n at -1: the event loop below is skipped and the turn
            // goes on as usual.
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                uint32_t ev = events[i].events;
                if (tag == wake_tag) return;
                if (tag == listener_tag) {
                    accept_all();
                    continue;
                }
                if (tag == timer_tag) {
                    uint64_t expirations;
                    // The read clears the timer's readiness; epoll is level-triggered here and
                    // would otherwise report it in every turn.
                    if (read(timer, &expirations, sizeof expirations) < 0) {}
                    // A timer that has fired is no longer set, so arm() must not skip the next
                    // call because the time is the same.
                    armed.reset();
                    continue;
                }
                // The reverse of the tagging: tag 5 is id 2, side 1, the server's socket.
                auto it = connections.find(tag >> 1);
                if (it == connections.end()) continue;
                connection& c = it->second;
                bool client_side = (tag & 1) == 0;
                direction& in = client_side ? c.up : c.down;     // read from this socket
                direction& out = client_side ? c.down : c.up;    // written to it
                if (ev & EPOLLERR) c.failed = true;
                // A hang-up is read as well, so that take() finds the end or the error behind it.
                if ((ev & (EPOLLIN | EPOLLHUP)) && in.wants_read()) take(c, in, client_side);
                if (ev & EPOLLOUT) out.blocked = false;
            }
            // One time for the whole pass. A chunk that falls due during it is picked up in the
            // next turn, whose timer then expires at once.
            steady::time_point now = steady::now();
            for (auto it = connections.begin(); it != connections.end();) {
                connection& c = it->second;
                release(c, c.up, now);
                release(c, c.down, now);
                if (c.finished()) {
                    close(c.client);
                    close(c.server);
                    it = connections.erase(it);
                    continue;
                }
                uint64_t id = it->first;
                // EPOLLOUT is asked for just while a write is blocked: an idle socket is nearly
                // always writable and would keep the loop spinning.
                watch(c.client, id << 1, (c.up.wants_read() ? EPOLLIN : 0u) | (c.down.blocked ? EPOLLOUT : 0u),
                      c.client_events);
                watch(c.server, id << 1 | 1, (c.down.wants_read() ? EPOLLIN : 0u) | (c.up.blocked ? EPOLLOUT : 0u),
                      c.server_events);
                ++it;
            }
        }
    }
};

relay::relay(const endpoint& listen, const endpoint& target, delays d) : loop_(std::make_unique<loop>()) {
    loop& l = *loop_;
    l.target = target;
    l.d = d;
    l.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.listener < 0) fail("delay relay: socket");
    int one = 1;
    setsockopt(l.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = socket_address(listen);
    if (bind(l.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail(("delay relay: bind " + listen.address + ":" + std::to_string(listen.port)).c_str());
    if (::listen(l.listener, 64) != 0) fail("delay relay: listen");
    socklen_t len = sizeof a;
    // With port 0 the kernel has chosen one; this is where port() gets it from.
    getsockname(l.listener, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    l.epoll = epoll_create1(EPOLL_CLOEXEC);
    l.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    l.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l.epoll < 0 || l.timer < 0 || l.wake < 0) fail("delay relay: epoll, timerfd or eventfd");
    l.add(l.listener, listener_tag, EPOLLIN);
    l.add(l.timer, timer_tag, EPOLLIN);
    l.add(l.wake, wake_tag, EPOLLIN);
    // Started last, when every descriptor is registered. The thread refers to the loop on the
    // heap, which has to outlive it.
    thread_ = std::thread([&l] { l.run(); });
    has_cpu_clock_ = pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) == 0;
}

relay::~relay() {
    uint64_t one = 1;
    // Makes the wake descriptor readable, on which run() returns; without it the join below would
    // wait for ever.
    if (write(loop_->wake, &one, sizeof one) < 0) {}
    thread_.join();
}

counts relay::relayed() const {
    const loop& l = *loop_;
    // The counters are loaded one after another while the thread goes on, so together they are not
    // a picture of a single instant.
    counts c{l.accepted.load(), l.chunks_up.load(), l.chunks_down.load(), l.bytes_up.load(), l.bytes_down.load()};
    timespec t{};
    if (has_cpu_clock_ && clock_gettime(cpu_clock_, &t) == 0)
        c.cpu_seconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    return c;
}

}  // namespace delay_relay
