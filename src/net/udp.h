#pragma once
// The worker's UDP socket and sending on it.
#include <string>
#include <string_view>
#include <netinet/in.h>

struct worker;
struct datagram;

// Creates and binds phpsock on all addresses, port w.cfg.phpport. -1 on failure
// (reported with the reason).
int open_phpsock(worker& w);

// Sends exactly `bytes` to `to` on phpsock; the result of sendto.
long send_to(worker& w, const sockaddr_in& to, std::string_view bytes);

// Receives one datagram into `d`; false when the receive fails or yields nothing.
bool receive_datagram(worker& w, datagram& d);

// The address as dotted quad.
std::string dotted(const sockaddr_in& a);

// An IPv4 socket address from a dotted quad and a port (host byte order).
sockaddr_in make_addr(const char* dotted_quad, int port);
