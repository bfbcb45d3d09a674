#pragma once
// The worker's UDP socket and sending on it.
#include <string>
#include <string_view>
#include <netinet/in.h>
#include <sys/time.h>

#include "base/clock.h"
#include "net/held.h"

struct datagram;
struct log_sink;

// The one UDP socket: the descriptor, closed with the object.
struct udp_socket {
    int fd = -1;
    // How far the socket has been read (see read_horizon).
    time_t seen_empty = 0;     // the worker's clock when the socket was last found empty
    time_t last_arrival = 0;   // when the last datagram read arrived, by the system clock
    // Read while the worker waited for the database; the loop reads them first.
    held_datagrams held;

    udp_socket() = default;
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    ~udp_socket();
};

// Creates and binds `s` on all addresses, `port`. -1 on failure (reported
// with the reason on `log`'s diagnostics, as is the receive buffer it got).
int open_phpsock(udp_socket& s, int port, log_sink& log);

// Sends exactly `bytes` to `to` on the socket; the result of sendto.
long send_to(const udp_socket& s, const sockaddr_in& to, std::string_view bytes);

// Waits at most `wait` for the socket to become readable (select leaves the time
// not waited in `wait`): 1 when readable or a datagram is held, 0 after the
// whole wait, -1 on failure.
int wait_for_phpsock(const udp_socket& s, timeval& wait);

// Whether a datagram is already waiting, held or on the socket (no wait).
bool datagram_waiting(const udp_socket& s);

// Receives one datagram into `d`, the oldest held one first; false when the
// receive fails or yields nothing.
bool receive_datagram(udp_socket& s, datagram& d);

// Reads one datagram waiting on the socket itself, without waiting, and when
// it arrived; false when none is waiting.
bool read_waiting_datagram(udp_socket& s, datagram& d, time_t& arrived);

// The time before which every datagram that arrived has been read, for the
// silence timers: a peer counts as silent only when it said nothing for its
// limit before this time, so that an answer still waiting in the socket after
// a stall is never taken for a missing one. It is `clock`'s now when nothing
// is waiting; while the worker catches up, the arrival of the last datagram
// read (the socket is first in, first out), or, with a clock that is not the
// system's, the last time the socket was found empty.
time_t read_horizon(udp_socket& s, const worker_clock& clock);

// The address as dotted quad.
std::string dotted(const sockaddr_in& a);

// An IPv4 socket address from a dotted quad and a port (host byte order).
sockaddr_in make_addr(const char* dotted_quad, int port);
