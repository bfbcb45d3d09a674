#pragma once
// The worker's UDP socket and sending on it.
#include <string>
#include <string_view>
#include <netinet/in.h>
#include <sys/time.h>

struct worker;
struct datagram;

// Creates and binds phpsock on all addresses, port w.cfg.phpport. -1 on failure
// (reported with the reason).
int open_phpsock(worker& w);

// Sends exactly `bytes` to `to` on phpsock; the result of sendto.
long send_to(worker& w, const sockaddr_in& to, std::string_view bytes);

// Waits at most `wait` for phpsock to become readable (select leaves the time
// not waited in `wait`): 1 when readable, 0 after the whole wait, -1 on failure.
int wait_for_phpsock(worker& w, timeval& wait);

// Whether a datagram is already waiting on phpsock (no wait).
bool datagram_waiting(worker& w);

// Receives one datagram into `d`; false when the receive fails or yields nothing.
bool receive_datagram(worker& w, datagram& d);

// The address as dotted quad.
std::string dotted(const sockaddr_in& a);

// An IPv4 socket address from a dotted quad and a port (host byte order).
sockaddr_in make_addr(const char* dotted_quad, int port);
