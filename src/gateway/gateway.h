#pragma once
// Handlers of what the lines send: keep-alives, received SMS, delivery and
// state reports, USSD answers and call records.
struct worker;
struct datagram;

void keepalive_sendto(worker& w, datagram& d);
void do_recv(worker& w, datagram& d);
void do_deliver(worker& w, datagram& d);
void do_state(worker& w, datagram& d);
void do_ussn(worker& w, datagram& d);
void do_record(worker& w, datagram& d);
