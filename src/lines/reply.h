#pragma once
// Answers to a gateway's own datagrams, sent back to their source address.
#include <string_view>
#include <netinet/in.h>

struct worker;
struct datagram;

// Sends `text` to the sender of `d` on phpsock; a failed send writes
// `failure_line` ("sendto err" or "sendto error") to the log file.
void answer(worker& w, const datagram& d, std::string_view text, const char* failure_line = "sendto err");
// The same, to the address `to`.
void answer_to(worker& w, const sockaddr_in& to, std::string_view text, const char* failure_line = "sendto err");
