#pragma once
// A command line queued for a gateway until it answers with the send id.
#include <string>
#include <ctime>
#include <netinet/in.h>

struct background_cmd {
    std::string line;       // at most 319 bytes, sent without terminator
    std::string name;       // gateway name, for the trace
    std::string password;   // masked in the trace
    int id = 0;             // gateway id
    sockaddr_in addr{};
    socklen_t addr_len = 0;
    int send_id = 0;
    time_t last_send = 0;
    int sends_left = 3;
    int interval = 0;
};
