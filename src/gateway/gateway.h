#pragma once
// Handlers of what the lines send: keep-alives, received SMS, delivery and
// state reports, USSD answers and call records.
#include <span>
#include <string>
#include <vector>

#include "db/mysql.h"

struct worker;
struct datagram;

void keepalive_sendto(worker& w, datagram& d);
// While the worker waits for the database: a keep-alive answered from what
// the registry knows (marked answered, so that its handler only writes).
void answer_keepalive_from_memory(worker& w, datagram& d);
// A keep-alive read while a statement waits: answered from memory now where
// keepalive_answered_at_once says so; the key under which it is held, the
// same for the keep-alives of a known line that write the same columns (none
// for an unknown line).
std::string hold_keepalive(worker& w, datagram& d);
// Whether the handler of this keep-alive runs no statement and queues no
// command: an unknown line, a row gone, or a known line's state, which it
// only keeps for the pass's writes. Such a keep-alive may be handled while
// the pass's writes wait for the database.
bool keepalive_needs_no_statement(worker& w, const datagram& d);
// Whether such a keep-alive may be answered before its write: an unknown
// line, a row gone, or a line whose row says already what the write stores
// but its times (online, the same address, the same state).
bool keepalive_answered_at_once(worker& w, const datagram& d);
void do_recv(worker& w, datagram& d);
// Whether a received SMS would now only be kept for the pass's store (or
// answered): its rows are written through the shared connection, and the
// pass's SMS are not at their bound.
bool receive_needs_no_statement(const worker& w);
// The received SMS of the pass stored: their senders asked in one round trip,
// their rows kept for the pass's writes, each acknowledged once its row is
// committed.
void store_arrived_sms(worker& w);
// The lookups the received SMS waiting to be stored need, asked ahead with a
// read that goes anyway (appended to `queries`; how many), and the rows of
// those statements, kept for the store if it comes within a second.
size_t ask_sms_lookups_ahead(worker& w, std::vector<std::string>& queries);
void keep_sms_lookups_ahead(worker& w, std::span<db_result> rows);
void do_deliver(worker& w, datagram& d);
void do_state(worker& w, datagram& d);
void do_ussn(worker& w, datagram& d);
void do_record(worker& w, datagram& d);
