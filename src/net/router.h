#pragma once
// The router: one datagram, classified by its first characters, to its handler.
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct worker;
struct datagram;
struct zorv_slot;

enum class route_outcome {
    handled,          // read and handled
    receive_failed,   // nothing was read
    skip_pass,        // refused in the main loop where the edition says so: the pass ends
};

// Receives one datagram from phpsock and routes it. `slots` is the running send
// run's slot array, empty in the main loop; there the datagram also decides
// whether the scheduler is wanted (w.loop.scheduler_wanted).
route_outcome phpsock_callback(worker& w, std::span<zorv_slot> slots);

// Routes one datagram that has already been received.
route_outcome route_datagram(worker& w, datagram& d, std::span<zorv_slot> slots);

// "%s %s OK" from the text before the first colon and the value up to the next ';'.
std::string head_value_reply(std::string_view text);

// The number after the first blank or colon, read as "%d" reads it, with the
// position of that separator; none without a separator or a number.
struct fallback_number {
    size_t separator;
    int number;
};
std::optional<fallback_number> read_fallback_number(std::string_view text);
