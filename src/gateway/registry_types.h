#pragma once
// One registry entry per row of table zorv, as read at the last rebuild.
#include <array>
#include <optional>
#include <string>
#include <ctime>
#include <netinet/in.h>

struct ka_entry {
    std::string name;
    int id = 0;
    int provider = 0;
    int group_id = 0;
    std::string password;
    time_t keepalive_time = 0;
    // Serials of the last five new reports; an empty slot matches no serial,
    // so no report is taken for a repetition before it has been seen.
    std::array<std::optional<int>, 5> recv_serials{};
    int recv_serial_pos = 0;
    time_t gsm_login_time = 0;
    bool gsm_logout_reported = false;
    bool reg_logout_reported = false;
    bool remain_timeout_reported = false;
    int remain_time = -1;
    sockaddr_in addr{};
    socklen_t addr_len = 0;
    std::string host;   // addr as dotted quad, empty until the first keep-alive
    int port = 0;
    std::string num;    // SIM number of the last accepted keep-alive
    bool bal_sms_pending = false;
};
