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

// Where the loop calls the router from: the main loop, or a pass of an open
// send run, whose slots its gateways' replies reach.
struct route_context {
    std::span<zorv_slot> slots;   // the run's slots; none in the main loop
    bool in_run = false;

    static route_context main_loop() { return {}; }
    static route_context send_run(std::span<zorv_slot> s) { return {s, true}; }
};

// Receives one datagram from phpsock and routes it. In the main loop the
// datagram also decides whether the scheduler is wanted (w.loop.scheduler_wanted).
route_outcome phpsock_callback(worker& w, route_context c);

// Routes one datagram that has already been received.
route_outcome route_datagram(worker& w, datagram& d, route_context c);

// While a pass's writes wait for the database: when `d` runs no statement of
// its own (a keep-alive, a received SMS kept for the pass's store), routes it
// as the loop routes it, a keep-alive answered at once from the registry;
// false, and nothing done, for any other datagram.
bool serve_between_passes(worker& w, datagram& d);

// "%s %s OK" from the text before the first colon and the value up to the next ';'.
std::string head_value_reply(std::string_view text);

// The number after the first blank or colon, read as "%d" reads it, with the
// position of that separator; none without a separator or a number.
struct fallback_number {
    size_t separator;
    int number;
};
std::optional<fallback_number> read_fallback_number(std::string_view text);
