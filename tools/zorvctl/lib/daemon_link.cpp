/*
 * Checks the port, puts one question to the daemon over loopback, and words the error for a caller
 * whose question got no reply.
 */
#include "daemon_link.h"

#include "failure.h"
#include "loopback/ask.h"

namespace zorvctl {

std::optional<std::string> ask_daemon(int port, std::string_view text, int wait_ms) {
    if (port <= 0 || port > 65535)
        throw failure(failed, "the daemon's port " + std::to_string(port) + " ($zorvcronport) is out of range");
    return loopback::ask(port, text, wait_ms);
}

std::string not_answering(int port, std::string_view command) {
    // The "1 second" is fixed text matching answer_wait_ms; change both together.
    return "the daemon is not answering on 127.0.0.1:" + std::to_string(port) + " (no reply to " +
           std::string(command) + " within 1 second)";
}

}  // namespace zorvctl
