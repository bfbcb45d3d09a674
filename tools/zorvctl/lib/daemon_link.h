#pragma once
// One question to the daemon's UDP port on this machine, from 127.0.0.1 (a
// loopback sender is trusted with the front end's commands).
#include <optional>
#include <string>
#include <string_view>

namespace zorvctl {

inline constexpr int answer_wait_ms = 1000;

// Sends `text` to 127.0.0.1:`port` and returns the first datagram that comes
// back within `wait_ms`, or none.
std::optional<std::string> ask_daemon(int port, std::string_view text, int wait_ms = answer_wait_ms);

// The error for a daemon that did not answer `command`.
std::string not_answering(int port, std::string_view command);

}  // namespace zorvctl
