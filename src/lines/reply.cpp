/*
 * Sends answer text through the worker's phpsock and logs the caller's failure line when sending
 * fails, without a repeat.
 */
#include "lines/reply.h"

#include "worker/worker.h"
#include "log/log.h"
#include "net/datagram.h"
#include "net/udp.h"

void answer(worker& w, const datagram& d, std::string_view text, const char* failure_line) {
    answer_to(w, d.from, text, failure_line);
}

void answer_to(worker& w, const sockaddr_in& to, std::string_view text, const char* failure_line) {
    if (send_to(w.phpsock, to, text) < 0) WriteToLog(w.log, failure_line);
}
