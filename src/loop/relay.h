#pragma once
// Relay of datagrams between a front-end program and its peer, keyed by message id.
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <netinet/in.h>

struct worker;
struct phplist;

// "START <messageid> <address> <port>": a front-end program asks for a relay.
// Read once, in the two ways its uses have always read it.
struct start_command {
    // For the relay: the fields after the first, second and third blank (one
    // blank each); none without three blanks or without both numbers.
    std::optional<int> messageid;
    std::string address;
    std::optional<int> port;
    // Whether the message id or the port is missing or 0 when the fields are
    // read as separated by any white space, each number as "%d" stores it.
    bool zero_values = true;
};
start_command parse_start(std::string_view text);

int start_phplist(worker& w, const sockaddr_in& sender, int messageid, const char* address, uint16_t port);
int do_phplist(worker& w, const sockaddr_in& sender, int messageid, std::string_view bytes);
std::list<phplist>::iterator del_phplist(worker& w, std::list<phplist>::iterator entry);
// Removes the entries idle for more than 1200 seconds before `heard`
// (everything that arrived before it has been read).
void expire_phplist(worker& w, time_t heard);
