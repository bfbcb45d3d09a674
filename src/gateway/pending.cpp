// Minimal handlers until the gateway reports and the background command queue
// are built: they answer nothing and change nothing.
#include "daemon/worker.h"
#include "gateway/background_cmd.h"
#include "gateway/gateway.h"

void keepalive_sendto(worker&, datagram&) {}
void do_recv(worker&, datagram&) {}
void do_deliver(worker&, datagram&) {}
void do_state(worker&, datagram&) {}
void do_ussn(worker&, datagram&) {}
void do_record(worker&, datagram&) {}

int background_cmd_calloc(worker&, int, const char*, const char*, int) { return -1; }
void background_cmd_check(worker&, time_t) {}
void background_msg_check(worker&, std::string_view) {}
