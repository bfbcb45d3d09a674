// zorv-delay-relay LISTEN_ADDR:PORT TARGET_ADDR:PORT UP_US DOWN_US
//
// Relays TCP connections from LISTEN to TARGET, holding every chunk UP_US
// microseconds on its way to the target and DOWN_US on its way back (e.g.
// 500 500: a round trip of at least 1 ms), until SIGINT or SIGTERM; then
// prints what it relayed. E.g. the daemon's $dbhost on a relay in front of
// the database:
//   zorv-delay-relay 127.0.0.2:3306 127.0.0.1:3306 500 500
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>
#include <string>

#include "delay_relay.h"

namespace {

// Microseconds, a fraction allowed; none when it is not a number >= 0.
std::optional<std::chrono::nanoseconds> microseconds(const char* text) {
    char* end = nullptr;
    double us = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(us >= 0) || us > 60e6) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<long long>(us * 1000));
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<delay_relay::endpoint> listen, target;
    std::optional<std::chrono::nanoseconds> up, down;
    if (argc == 5) {
        listen = delay_relay::parse_endpoint(argv[1]);
        target = delay_relay::parse_endpoint(argv[2]);
        up = microseconds(argv[3]);
        down = microseconds(argv[4]);
    }
    if (!listen || !target || !up || !down) {
        std::fprintf(stderr, "usage: zorv-delay-relay LISTEN_ADDR:PORT TARGET_ADDR:PORT UP_US DOWN_US\n");
        return 2;
    }
    // The relay's thread inherits the mask: the signals come to sigwait here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        delay_relay::relay r(*listen, *target, {*up, *down});
        std::fprintf(stderr, "zorv-delay-relay: %s:%d -> %s:%d, %.1f us up, %.1f us down\n", listen->address.c_str(),
                     r.port(), target->address.c_str(), target->port, static_cast<double>(up->count()) / 1000,
                     static_cast<double>(down->count()) / 1000);
        int signal = 0;
        sigwait(&stop, &signal);
        delay_relay::counts c = r.relayed();
        std::fprintf(stderr,
                     "zorv-delay-relay: %llu connections; up %llu chunks, %llu bytes; down %llu chunks, %llu bytes\n",
                     static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.chunks_up),
                     static_cast<unsigned long long>(c.bytes_up), static_cast<unsigned long long>(c.chunks_down),
                     static_cast<unsigned long long>(c.bytes_down));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorv-delay-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
