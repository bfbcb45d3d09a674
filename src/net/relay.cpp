/*
 * Passes datagrams between two addresses through entries in w.phphead, each found by its message
 * id. start_phplist stores the pair, do_phplist sends each datagram to the opposite side and
 * renews the entry's time, and an entry goes when a payload begins with DONE or it has been idle
 * too long.
 */
#include "net/relay.h"

#include <arpa/inet.h>

#include "daemon/worker.h"
#include "log/log.h"
#include "net/udp.h"

namespace {

constexpr time_t relay_idle_limit = 1200;

std::list<phplist>::iterator find_relay(worker& w, int messageid) {
    auto it = w.phphead.begin();
    while (it != w.phphead.end() && it->messageid != messageid) ++it;
    return it;
}

}  // namespace

int start_phplist(worker& w, const sockaddr_in& sender, int messageid, const char* address, uint16_t port) {
    // A repeated start for a known id succeeds and leaves the stored addresses and time unchanged.
    if (find_relay(w, messageid) != w.phphead.end()) return 0;
    in_addr dst{};
    if (inet_pton(AF_INET, address, &dst) != 1 || dst.s_addr == 0) {
        trace(w, "start phplist: bad address %s\n", address);
        return -1;
    }
    phplist e;
    e.src = sender;
    e.dst.sin_family = AF_INET;
    e.dst.sin_addr = dst;
    e.dst.sin_port = htons(port);
    e.messageid = messageid;
    e.last = w.now();
    w.phphead.push_front(e);
    trace(w, "start.=,%u,%u\n", e.src.sin_addr.s_addr, e.dst.sin_addr.s_addr);
    return 0;
}

int do_phplist(worker& w, const sockaddr_in& sender, int messageid, std::string_view bytes) {
    trace(w, "do_phplist\n");
    auto it = find_relay(w, messageid);
    if (it == w.phphead.end()) return -1;
    it->last = w.now();
    trace(w, "get phplist\n");
    // The IP address alone sets the direction; src may send from another port, but answers go to
    // the port stored at the start.
    if (sender.sin_addr.s_addr == it->src.sin_addr.s_addr) {
        trace(w, "send,%u\n", it->dst.sin_addr.s_addr);
        send_to(w, it->dst, bytes);
    } else {
        trace(w, "send1.=,%u,%u\n", sender.sin_addr.s_addr, it->src.sin_addr.s_addr);
        send_to(w, it->src, bytes);
    }
    // Erased only after the send, which reads its target from the entry.
    if (bytes.substr(0, 4) == "DONE") del_phplist(w, it);
    return 0;
}

std::list<phplist>::iterator del_phplist(worker& w, std::list<phplist>::iterator entry) {
    trace(w, "free phplist messageid:%d\n", entry->messageid);
    return w.phphead.erase(entry);
}

void expire_phplist(worker& w) {
    time_t now = w.now();
    // Erasing yields the next iterator, so removal during the walk is valid.
    for (auto it = w.phphead.begin(); it != w.phphead.end();)
        it = (now - it->last > relay_idle_limit) ? del_phplist(w, it) : std::next(it);
}
