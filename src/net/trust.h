#pragma once
// Who may give the front end's commands: loopback senders and the configured list.
#include <netinet/in.h>

#include <vector>

// `trusted` holds the configured addresses, in network byte order.
bool is_trusted(const std::vector<in_addr_t>& trusted, const sockaddr_in& sender);
