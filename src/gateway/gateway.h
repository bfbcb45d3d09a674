#pragma once
// Handlers of what the lines send: keep-alives, received SMS, delivery and
// state reports, USSD answers and call records.
#include <string>

struct worker;
struct datagram;

void keepalive_sendto(worker& w, datagram& d);
// While the worker waits for the database: a keep-alive answered from what
// the registry knows (marked answered, so that its handler only writes), and
// the key under which it is held, the same for the keep-alives of a known
// line that write the same columns (none for an unknown line).
void answer_keepalive_from_memory(worker& w, datagram& d);
std::string keepalive_hold_key(worker& w, const datagram& d);
void do_recv(worker& w, datagram& d);
// The received SMS of the pass stored: their senders asked in one round trip,
// their rows kept for the pass's writes, each acknowledged once its row is
// committed.
void store_arrived_sms(worker& w);
void do_deliver(worker& w, datagram& d);
void do_state(worker& w, datagram& d);
void do_ussn(worker& w, datagram& d);
void do_record(worker& w, datagram& d);
