#include "net/udp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "net/datagram.h"

namespace {

// Large enough for the keep-alives of 10,000 gateways arriving while the
// worker is busy for half a minute.
constexpr int receive_buffer_bytes = 32 * 1024 * 1024;

// Asks for the full size and says on the diagnostics what the socket got.
void enlarge_receive_buffer(log_sink& log, int fd) {
    int size = receive_buffer_bytes;
    // SO_RCVBUFFORCE passes the system's limit, but only with CAP_NET_ADMIN
    // (root); anyone else gets at most net.core.rmem_max through SO_RCVBUF.
    const char* how = "SO_RCVBUFFORCE";
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        how = "SO_RCVBUF";
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
        DLOG(log, "udp", "receive buffer: %d bytes asked with %s, size unknown: %s", size, how, std::strerror(errno));
        return;
    }
    // Linux reports twice the size it was given (the other half pays for its
    // own bookkeeping), so half the reported size is what was granted.
    if (got / 2 >= size)
        DLOG(log, "udp", "receive buffer: %d bytes with %s (reported %d)", got / 2, how, got);
    else
        DLOG(log, "udp", "receive buffer: %d bytes with %s (reported %d), %d asked: net.core.rmem_max limits it",
             got / 2, how, got, size);
}

// The arrival time the kernel stamped on a received datagram; `none` without one.
time_t arrival_of(msghdr& m, time_t none) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
        timeval arrived{};
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        return arrived.tv_sec;
    }
    return none;
}

// One datagram from the socket, with its arrival; `flags` as recvmsg's.
bool read_socket(udp_socket& s, datagram& d, time_t& arrived, int flags) {
    char buf[datagram::max_bytes + 1];
    iovec data{buf, datagram::max_bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr m{};
    m.msg_name = &d.from;
    m.msg_namelen = sizeof d.from;
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s.fd, &m, flags);
    if (n <= 0) {
        d.bytes.clear();
        return false;
    }
    d.from_len = m.msg_namelen;
    d.bytes.assign(buf, static_cast<size_t>(n));
    arrived = arrival_of(m, arrived);
    return true;
}

}  // namespace

udp_socket::~udp_socket() {
    if (fd >= 0) close(fd);
}

int open_phpsock(udp_socket& s, int port, log_sink& log) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        trace_err(log, "socket error:: %s\n", std::strerror(errno));
        return -1;
    }
    enlarge_receive_buffer(log, fd);
    // Every datagram carries its arrival time, for read_horizon.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        trace_err(log, "bind error:: %s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    s.fd = fd;
    return 0;
}

long send_to(const udp_socket& s, const sockaddr_in& to, std::string_view bytes) {
    return sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int wait_for_phpsock(const udp_socket& s, timeval& wait) {
    if (!s.held.empty()) return 1;
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(s.fd, &rset);
    return select(s.fd + 1, &rset, nullptr, nullptr, &wait);
}

bool receive_datagram(udp_socket& s, datagram& d) {
    if (s.held.take(d, s.last_arrival)) return true;
    return read_socket(s, d, s.last_arrival, 0);
}

bool read_waiting_datagram(udp_socket& s, datagram& d, time_t& arrived) {
    return read_socket(s, d, arrived, MSG_DONTWAIT);
}

std::string dotted(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

sockaddr_in make_addr(const char* dotted_quad, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(dotted_quad);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool datagram_waiting(const udp_socket& s) {
    if (!s.held.empty()) return true;
    int bytes = 0;
    return s.fd >= 0 && ioctl(s.fd, FIONREAD, &bytes) == 0 && bytes > 0;
}

time_t read_horizon(udp_socket& s, const worker_clock& clock) {
    time_t now = clock.now();
    if (!datagram_waiting(s)) return s.seen_empty = now;
    time_t read_through = clock.manual ? s.seen_empty : std::max(s.seen_empty, s.last_arrival);
    return std::min(read_through, now);
}
