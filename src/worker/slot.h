#pragma once
// One gateway's part in a send run. The router reads `sock` and `run_id`
// and writes `last`; the send protocol owns everything else.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <netinet/in.h>

#include "worker/queue_types.h"

// Where a slot stands in the send protocol. The state gives the word shown in
// the trace and the line sent again on a timeout, and the event table its
// replies are read with (PASSWORD keeps MSG's, ERRORSEND SEND's).
enum class slot_state {
    none,        // not announced yet
    msg,         // "MSG": the message announced, waiting for SEND or PASSWORD
    password,    // "PASSWORD": the password sent
    send,        // "SEND": a number sent, waiting for its confirmation
    errorsend,   // "ERRORSEND": an error reported, the number being handed over
    ok,          // "OK": nothing left for this slot
    rmsg,        // "RMSG": a silent gateway resting
    hold,        // "HOLD": waiting until the database records again
    pace,        // "PACE": its line rests for its gap or its hourly cap
};

constexpr std::string_view state_word(slot_state s) {
    switch (s) {
        case slot_state::none: return "";
        case slot_state::msg: return "MSG";
        case slot_state::password: return "PASSWORD";
        case slot_state::send: return "SEND";
        case slot_state::errorsend: return "ERRORSEND";
        case slot_state::ok: return "OK";
        case slot_state::rmsg: return "RMSG";
        case slot_state::hold: return "HOLD";
        case slot_state::pace: return "PACE";
    }
    return "";
}

struct zorv_slot {
    int zorvid = 0;               // zorv.id
    int provider = 0;             // zorv.provider: the metrics count its results by it
    std::string name;             // at most 64 characters
    int run_id = 0;               // slot index * 65536 + message id
    std::string password;         // at most 64 characters
    sockaddr_in addr{};           // the gateway's host and port
    int sock = -1;                // phpsock; -1: closed, takes no part and gets no event
    std::unique_ptr<telstr> node; // the number being sent, owned until confirmed, put back or handed over
    int sends_id = 0;             // its row in sends; 0 when none
    int charge = 0;               // SMS charged to the line at the next number taken (also while in "HOLD")
    slot_state state = slot_state::none;
    int tries = 0;                // retry budget of the state
    time_t last = 0;              // last reply or timeout, or when a line that waited for a commit left
    bool line_waiting = false;    // its latest line waits for the pass's commit: it is not silent yet
    int queue = 0;                // index of the slot's queue in telhead

    bool closed() const { return sock == -1; }
    // The number being sent; empty when the slot holds none.
    std::string_view number() const { return node ? std::string_view(node->text) : std::string_view(); }
};
