// Minimal handlers until the gateway reports are built: they answer nothing
// and change nothing.
#include "daemon/worker.h"
#include "gateway/gateway.h"

void keepalive_sendto(worker&, datagram&) {}
void do_recv(worker&, datagram&) {}
void do_deliver(worker&, datagram&) {}
void do_state(worker&, datagram&) {}
void do_ussn(worker&, datagram&) {}
void do_record(worker&, datagram&) {}
