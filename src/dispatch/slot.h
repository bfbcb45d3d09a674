#pragma once
// One gateway's part in a send run. The router reads `sock` and `run_id`
// and writes `args` and `last`; the send protocol owns everything else.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <netinet/in.h>

#include "dispatch/queue_types.h"

struct worker;
struct zorv_slot;

// One row of an event table: an event word and its handler.
struct event_entry {
    std::string_view name;
    int (*handler)(worker&, zorv_slot&);
};

struct zorv_slot {
    int zorvid = 0;               // zorv.id
    std::string name;             // at most 64 characters
    int run_id = 0;               // slot index * 65536 + message id
    std::string password;         // at most 64 characters
    sockaddr_in addr{};           // the gateway's host and port
    int sock = -1;                // phpsock; -1: closed, takes no part and gets no event
    std::unique_ptr<telstr> node; // the number being sent, owned until confirmed, put back or handed over
    int sends_id = 0;             // its row in sends; 0 when none
    int charge = 0;               // SMS charged to the line at the next number taken (also while in "HOLD")
    std::string_view state;       // "MSG", "PASSWORD", "SEND", "ERRORSEND", "OK", "RMSG" or "HOLD"
    int tries = 0;                // retry budget of the state
    time_t last = 0;              // last reply or timeout
    int queue = 0;                // index of the slot's queue in telhead
    std::string args;             // while a reply is handled: text after the event word
    int nevents = 0;              // rows of `events` in use
    const event_entry* events = nullptr;

    bool closed() const { return sock == -1; }
    // The number being sent; empty when the slot holds none.
    std::string_view number() const { return node ? std::string_view(node->text) : std::string_view(); }
};
