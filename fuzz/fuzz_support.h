#pragma once
// Helpers shared by the fuzz targets: a property that must hold, and the
// splitting of one input into several parts.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "worker/worker.h"
#include "net/udp.h"

// Aborts (and so fails the fuzzing run) when a property of a parser does not hold.
#define FUZZ_REQUIRE(cond)                                                           \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// Prepares a worker without a database (statements fail harmlessly) and
// without output, its socket bound to an ephemeral loopback port.
inline void make_offline_worker(worker& w, const edition_policy& policy = main_edition) {
    w.policy = policy;
    w.log.trace_out = nullptr;
    w.log.diag_out = nullptr;
    w.log.file = "/dev/null";
    w.clock.set(1700000000);
    w.phpsock.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = make_addr("127.0.0.1", 0);
    bind(w.phpsock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The input split at every `sep` byte.
inline std::vector<std::string_view> split_input(std::string_view in, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t p = in.find(sep);
        parts.push_back(in.substr(0, p));
        if (p == std::string_view::npos) return parts;
        in.remove_prefix(p + 1);
    }
}

// Whether `part` is a piece of `whole` (an empty part always is).
inline bool inside(std::string_view whole, std::string_view part) {
    return whole.find(part) != std::string_view::npos;
}

// Whether `t` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
inline bool valid_utf8(std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > t.size()) return false;
        unsigned cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(t[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}
