#include "net/trust.h"

#include <algorithm>
#include <arpa/inet.h>

#include "daemon/worker.h"

bool is_trusted(const worker& w, const sockaddr_in& sender) {
    in_addr_t a = sender.sin_addr.s_addr;
    if ((ntohl(a) >> 24) == 127) return true;
    return std::find(w.cfg.trusted.begin(), w.cfg.trusted.end(), a) != w.cfg.trusted.end();
}
