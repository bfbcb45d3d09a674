#pragma once
// The send protocol between the daemon and one gateway of a send run.
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct worker;
struct zorv_slot;

// A gateway's reply in a send run, the text after its event word: "<run id>
// <sends id> <SMS number>" (OK), "<run id> <sends id> <text>:<code>" (ERROR),
// "<run id> <sends id>" (WAIT).
struct gateway_reply {
    std::string_view report;         // everything after the run id and its blank
    std::optional<int> sends_id;     // the number the report starts with
    std::optional<int> sms_no;       // the SMS number after the next blank: -1 for a line feed there,
                                     // 0 for text that is no number; none when nothing follows the blank
    std::optional<int> error_code;   // the number after the report's first colon (0 for none there); none without a colon
};
// Reads a reply once for every handler. Views into `text`.
gateway_reply read_gateway_reply(std::string_view text);

// Sends the slot its first MSG line and puts it into state "MSG" with 3 tries;
// a slot whose send fails is closed.
void announce_message(worker& w, zorv_slot& slot);
// Sends the line of the slot's state again (MSG, PASSWORD or SEND).
int dolastsend(worker& w, zorv_slot& slot);
// A line of the protocol leaves at once, unless facts of the pass wait in its
// open transaction (a confirmation, an error, a charge, which the next
// number follows from) or lines wait before it: then it waits for the
// commit, with them.
void send_after_facts(worker& w, zorv_slot& slot, std::string line);
// Sends the lines that waited, once the pass's transaction is committed (or
// its facts are in the journal); each slot's silence counts from then.
void send_replies_after_commit(worker& w);
// Whether the slot's handling of this reply runs no statement: a line's OK
// for the number it holds, while the pass's commit is under way, with the
// reads it needs already made and no pacing. Its facts then join the next
// pass, and its next number leaves after that pass's commit.
bool confirmation_needs_no_statement(worker& w, zorv_slot& s, std::string_view event, std::string_view reply);
// Slots that waited for the database get their next number, once it can
// record again.
void resume_held(worker& w, std::span<zorv_slot> slots);
// Paced slots whose rest is over go on; resting slots with nothing left are
// finished; finished slots take the numbers a line gave back.
void resume_rested(worker& w, std::span<zorv_slot> slots);

// Logs "DONE" and sends the DONE line to every slot that is not closed.
void send_done(worker& w, std::span<zorv_slot> slots);
