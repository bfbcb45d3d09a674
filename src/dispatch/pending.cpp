// Minimal scheduler until SMS dispatch is built: nothing to send, ask again in 30 s.
#include "daemon/worker.h"
#include "dispatch/dispatch.h"

int checkcron(worker&) { return 30; }
void zorv_handleEvent(worker&, zorv_slot&, std::string_view) {}
int auto_send_init(worker&) { return 0; }
