#pragma once
// Who may give the front end's commands: loopback senders and the configured list.
#include <netinet/in.h>

struct worker;

bool is_trusted(const worker& w, const sockaddr_in& sender);
