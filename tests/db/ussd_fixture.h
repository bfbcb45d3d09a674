#pragma once
// Simulated lines for the USSD tests: a zorv row, a registry entry and a UDP peer
// per line; plans and cards as rows; commands read off the peer's socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway_env.h"
#include "loop/main_loop.h"
#include "test_env.h"
#include "ussd/plans.h"
#include "ussd/recharge.h"
#include "ussd/reply.h"
#include "ussd/sim_number.h"
#include "ussd/ussd_queue.h"

struct sim_line {
    int id;
    std::string name, password;
    std::unique_ptr<udp_peer> peer;
};

// The background command lines the line receives when the command check runs
// `after` seconds from now on the worker's clock, each as "word/<rest after its send id>".
inline std::vector<std::string> commands_after(test_worker& t, const sim_line& l, time_t after) {
    std::vector<std::string> got;
    for (const std::string& line : queued_commands(t, *l.peer, after)) {
        size_t word = line.find(' '), id = line.find(' ', word + 1);
        got.push_back(line.substr(0, word) + "/" + (id == std::string::npos ? "" : line.substr(id + 1)));
    }
    return got;
}

// An online, idle line with its registry entry (name "gw<id>", password "pw<id>").
inline sim_line add_line(test_worker& t, int id, int provider, int group_id = 0, const std::string& num = "5551000") {
    sim_line l{id, "gw" + std::to_string(id), "pw" + std::to_string(id), std::make_unique<udp_peer>()};
    sql(*t, "insert into zorv (id,name,password,provider,group_id,host,port,alive,gsm_status,voip_state,num) values (" +
                std::to_string(id) + ",'" + l.name + "','pw" + std::to_string(id) + "'," + std::to_string(provider) +
                "," + std::to_string(group_id) + ",'127.0.0.1'," + std::to_string(l.peer->port()) +
                ",1,'LOGIN','IDLE','" + num + "')");
    ka_entry e;
    e.id = id;
    e.name = l.name;
    e.password = "pw" + std::to_string(id);
    e.provider = provider;
    e.group_id = group_id;
    e.addr = l.peer->address();
    e.addr_len = sizeof e.addr;
    e.host = "127.0.0.1";
    e.port = l.peer->port();
    e.num = num;
    t->kahead.push_front(e);
    return l;
}

// A plan row from "column=value, ..." and the plans reloaded; its id.
inline int add_plan(test_worker& t, const std::string& columns) {
    sql(*t, "insert into auto_ussd set " + columns);
    auto_recharge_init(*t);
    return std::stoi(value(*t, "select max(id) from auto_ussd"));
}

inline void add_card(test_worker& t, int id, const std::string& card, int provider, const std::string& use_time = "NULL") {
    sql(*t, "insert into recharge_card (id,card,prov_id,used,use_time) values (" + std::to_string(id) + ",'" + card +
                "'," + std::to_string(provider) + ",0," + use_time + ")");
}

inline std::string card_state(test_worker& t, int id) {
    return value(*t, "select used from recharge_card where id=" + std::to_string(id));
}

// A USSD command as the gateway receives it: "USSD <id> <password> <code>".
struct sent_ussd {
    int send_id = -1;
    std::string password, code;
};
inline std::optional<sent_ussd> parse_sent(const std::string& line) {
    sent_ussd s;
    size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (line.rfind("USSD ", 0) != 0 || b == std::string::npos) return std::nullopt;
    s.send_id = std::stoi(line.substr(a + 1, b - a - 1));
    s.password = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    if (c != std::string::npos) s.code = line.substr(c + 1);
    return s;
}

// The next USSD command at the line's gateway, after the queue's sends have run
// `advance` seconds later.
inline std::optional<sent_ussd> next_ussd(test_worker& t, const sim_line& l, int advance = 1) {
    t->clock.advance(advance);
    ussd_delay_check(*t, t->now());
    auto line = l.peer->recv(200);
    if (!line) return std::nullopt;
    return parse_sent(*line);
}

inline void answer(test_worker& t, const sent_ussd& cmd, const std::string& text) {
    ussd_return_check(*t, "USSD " + std::to_string(cmd.send_id) + " " + text);
}

// The background command words the line's gateway received (send ids removed).
inline std::vector<std::string> background_words(const sim_line& l) {
    std::vector<std::string> out;
    for (const std::string& d : l.peer->drain()) {
        size_t a = d.find(' '), b = d.find(' ', a + 1);
        out.push_back(d.substr(0, a) + (b == std::string::npos ? "" : d.substr(b)));
    }
    return out;
}

inline int ussd_rows(test_worker& t) { return std::stoi(value(*t, "select count(*) from USSD")); }
