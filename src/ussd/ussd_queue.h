#pragma once
// The USSD command queue: what its users queue, and the queue's periodic work.
// What becomes of an answer is the queuing side's: ussd_cmd::done.
#include <string_view>
#include <ctime>

#include "worker/ussd_state.h"

struct worker;
struct ka_entry;

// What a new command needs besides its text, gateway and kind.
struct ussd_request {
    std::string_view cmd{};
    std::string_view name{}, password{};
    int zorvid = 0;
    int provider = 0;
    std::string_view host{};
    int port = 0;
    int kind = 0;
    std::string_view card{};
    int card_id = 0;
    std::string_view ok_text{}, ok_text2{};
    int group_id = 0;
    int disconnect = 0;
    int delay = 0;            // -1: sent at once
    int reset_remain = 0;
    int auto_id = 0;
    ussd_completion done{};
};
// Queues a command; none when nothing was queued or a command sent at once failed.
ussd_cmd* auto_ussd_calloc(worker& w, const ussd_request& r);
// Sends the commands whose delay is over.
void ussd_delay_check(worker& w, time_t now);
// Drops the commands sent more than 30 seconds before `heard` (everything
// that arrived before it has been read) and still unanswered.
void ussd_timeout_check(worker& w, time_t heard);
// The first second at which one of the two checks above acts; no_timer when
// no command waits for its delay or its answer.
time_t ussd_queue_due(const worker& w);
// Takes a gateway's "USSD ..." answer.
void ussd_return_check(worker& w, std::string_view text);
// One USSD row: the answer (ok) or the error text of a command.
int ussd_save(worker& w, int ok, int kind, std::string_view cmd, std::string_view text, std::string_view name,
              std::string_view card, int recharge_ok);
// The registry entry of a gateway when it has an address to send to.
ka_entry* reachable_gateway(worker& w, int zorvid);
