/*
 * Keeps a list in the worker of relays, one per message id, and forwards datagrams between each
 * relay's two ends. A START text is parsed first, then registered with the sender as one end and
 * the named address as the other. Later datagrams with that id refresh the entry's time and go to
 * the opposite end. An entry leaves the list on a DONE datagram or after too long a silence.
 */
#include "loop/relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>

#include "worker/worker.h"
#include "log/log.h"
#include "net/field_reader.h"
#include "net/udp.h"

namespace {

void skip_space(std::string_view& t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
}

// A number as "%d" stores it, consumed: white space, sign and digits read as
// a long (saturated at its limits), then cut to an int.
std::optional<int> take_int(std::string_view& t) {
    skip_space(t);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    constexpr unsigned long long limit = static_cast<unsigned long long>(LONG_MAX) + 1;   // |LONG_MIN|
    unsigned long long magnitude = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
        unsigned digit = static_cast<unsigned>(t[i] - '0');
        // The test comes before the multiplication, so the magnitude cannot wrap; once at the
        // limit it stays there however many digits follow.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    t.remove_prefix(i);
    // The limit itself is handled apart because it does not fit a long, so negating it after a
    // cast would go wrong.
    long value = negative ? (magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude))
                          : (magnitude == limit ? LONG_MAX : static_cast<long>(magnitude));
    // The cut can turn a large number into 0: with a 64-bit long, 4294967296 gives 0 and
    // 4294967297 gives 1.
    return static_cast<int>(value);
}

// "START %d %*[^ ] %d" as a C library reads it: a missing number stays 0.
bool has_zero_values(std::string_view t) {
    constexpr std::string_view word = "START";
    if (t.substr(0, word.size()) != word) return true;
    t.remove_prefix(word.size());
    auto id = take_int(t);
    if (!id || *id == 0) return true;
    skip_space(t);
    if (t.empty()) return true;
    // Without a blank after the address, find gives npos and the minimum consumes the rest; the
    // port is then missing, which counts as zero.
    t.remove_prefix(std::min(t.find(' '), t.size()));   // the address: up to the next blank
    auto port = take_int(t);
    return !port || *port == 0;
}

constexpr time_t relay_idle_limit = 1200;

std::list<phplist>::iterator find_relay(worker& w, int messageid) {
    auto it = w.phphead.begin();
    while (it != w.phphead.end() && it->messageid != messageid) ++it;
    return it;
}

}  // namespace

start_command parse_start(std::string_view text) {
    start_command s;
    // Set before the early returns, so it holds even when the fields below cannot be read.
    s.zero_values = has_zero_values(text);
    field_reader r(text);
    if (!r.until(' ')) return s;
    std::string_view from_id = r.rest();
    if (!r.until(' ')) return s;
    auto address = r.until(' ');
    if (!address) return s;
    s.messageid = scan_int(from_id);
    s.port = scan_int(r.rest());
    // Both numbers are kept or neither, so a caller that has tested messageid may read port.
    if (!s.messageid || !s.port) s.messageid = s.port = std::nullopt;
    else s.address = *address;
    return s;
}

int start_phplist(worker& w, const sockaddr_in& sender, int messageid, const char* address, uint16_t port) {
    // A repeated START succeeds but changes nothing: the first entry keeps its ends and its time,
    // and ids stay unique.
    if (find_relay(w, messageid) != w.phphead.end()) return 0;
    in_addr dst{};
    if (inet_pton(AF_INET, address, &dst) != 1 || dst.s_addr == 0) {
        trace(w.log, "start phplist: bad address %s\n", address);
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
    trace(w.log, "start.=,%u,%u\n", e.src.sin_addr.s_addr, e.dst.sin_addr.s_addr);
    return 0;
}

int do_phplist(worker& w, const sockaddr_in& sender, int messageid, std::string_view bytes) {
    trace(w.log, "do_phplist\n");
    auto it = find_relay(w, messageid);
    if (it == w.phphead.end()) return -1;
    it->last = w.now();
    trace(w.log, "get phplist\n");
    if (sender.sin_addr.s_addr == it->src.sin_addr.s_addr) {
        trace(w.log, "send,%u\n", it->dst.sin_addr.s_addr);
        send_to(w.phpsock, it->dst, bytes);
    } else {
        trace(w.log, "send1.=,%u,%u\n", sender.sin_addr.s_addr, it->src.sin_addr.s_addr);
        send_to(w.phpsock, it->src, bytes);
    }
    // Removed only after forwarding, so the other end still receives the DONE; the iterator is
    // invalid afterwards.
    if (bytes.substr(0, 4) == "DONE") del_phplist(w, it);
    return 0;
}

std::list<phplist>::iterator del_phplist(worker& w, std::list<phplist>::iterator entry) {
    trace(w.log, "free phplist messageid:%d\n", entry->messageid);
    return w.phphead.erase(entry);
}

void expire_phplist(worker& w, time_t now) {
    // An entry last used at 1000 stays at 2200 and goes at 2201.
    for (auto it = w.phphead.begin(); it != w.phphead.end();)
        it = (now - it->last > relay_idle_limit) ? del_phplist(w, it) : std::next(it);
}
