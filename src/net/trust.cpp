#include "net/trust.h"

#include <algorithm>
#include <arpa/inet.h>

bool is_trusted(const std::vector<in_addr_t>& trusted, const sockaddr_in& sender) {
    in_addr_t a = sender.sin_addr.s_addr;
    if ((ntohl(a) >> 24) == 127) return true;
    return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
}
