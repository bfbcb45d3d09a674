// The background command queue: transmissions, repeats, answers.
#include <gtest/gtest.h>

#include "gateway/background_cmd.h"
#include "net/main_loop.h"
#include "test_env.h"

namespace {

ka_entry& add_gateway(worker& w, int id, const udp_peer& peer, const char* password = "pw") {
    ka_entry e;
    e.id = id;
    e.name = "gw" + std::to_string(id);
    e.password = password;
    e.addr = peer.address();
    e.addr_len = sizeof e.addr;
    w.kahead.push_front(e);
    return w.kahead.front();
}

int send_id_of(const std::string& line) { return std::atoi(line.c_str() + line.find(' ') + 1); }

}  // namespace

TEST(BackgroundCmd, ImmediateCommandRepeatsTwiceThenIsDropped) {
    test_worker t;
    udp_peer gw;
    add_gateway(*t, 4, gw, "secret");
    ASSERT_EQ(background_cmd_calloc(*t, 4, "status_flag", "0", 0), 0);
    auto first = gw.recv();
    ASSERT_TRUE(first);
    int id = send_id_of(*first);
    EXPECT_EQ(*first, "status_flag " + std::to_string(id) + " 0 secret");

    background_cmd_check(*t, t->now() + 5);   // not more than 5 s
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 6);
    EXPECT_EQ(gw.recv(), first);
    background_cmd_check(*t, t->now() + 12);
    EXPECT_EQ(gw.recv(), first);
    background_cmd_check(*t, t->now() + 18);  // three sent: dropped silently
    EXPECT_FALSE(gw.recv(50));
    EXPECT_TRUE(t->background_cmd_head.empty());
    EXPECT_EQ(t.err.text().find("secret"), std::string::npos);
}

TEST(BackgroundCmd, DelayedCommandWaitsForTheCheckAndAnAnswerStopsIt) {
    test_worker t;
    udp_peer gw;
    add_gateway(*t, 4, gw);
    ASSERT_EQ(background_cmd_calloc(*t, 4, "disable_sim", nullptr, 10), 0);
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 10);
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 11);
    auto line = gw.recv();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "disable_sim " + std::to_string(send_id_of(*line)) + " pw");

    // A second command; the answer removes only the one it names.
    ASSERT_EQ(background_cmd_calloc(*t, 4, "callout_ctl", "1", 0), 0);
    ASSERT_TRUE(gw.recv());
    ASSERT_EQ(t->background_cmd_head.size(), 2u);
    gw.send(t.port(), "disable_sim  " + std::to_string(send_id_of(*line)) + " ok");
    ASSERT_TRUE(serve_one(*t));
    ASSERT_EQ(t->background_cmd_head.size(), 1u);
    EXPECT_EQ(t->background_cmd_head.front().line.substr(0, 11), "callout_ctl");
}

TEST(BackgroundCmd, UnknownGatewayOrNoAddress) {
    test_worker t;
    udp_peer gw;
    EXPECT_EQ(background_cmd_calloc(*t, 99, "set_num", "1", 0), -1);
    ka_entry e;
    e.id = 5;
    t->kahead.push_front(e);   // no keep-alive yet: no address
    EXPECT_EQ(background_cmd_calloc(*t, 5, "set_num", "123", 0), 0);
    EXPECT_TRUE(t->background_cmd_head.empty());
    EXPECT_NE(t.out.text().find("sendto error"), std::string::npos);
}
