#pragma once
// One received datagram with its sender.
#include <string>
#include <string_view>
#include <netinet/in.h>

struct datagram {
    static constexpr size_t max_bytes = 3499;   // longer datagrams are cut

    std::string bytes;         // as received (may hold NUL bytes)
    sockaddr_in from{};
    socklen_t from_len = sizeof(sockaddr_in);
    bool trusted = false;      // sender may give front-end commands
    bool main_loop = false;    // routed by the main loop, not inside a send run
    bool refused = false;      // refused by its handler: no answer after it, and the main loop's pass ends
    bool answered = false;     // answered from memory while the worker waited for the database

    // The datagram as text: the bytes up to the first NUL.
    std::string_view text() const {
        std::string_view b(bytes);
        return b.substr(0, b.find('\0'));
    }
    // Its text as a NUL-terminated string.
    const char* c_str() const { return bytes.c_str(); }
};
