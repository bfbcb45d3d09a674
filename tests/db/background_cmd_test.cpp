// The background command queue: transmissions, repeats, answers.
#include <gtest/gtest.h>

#include "lines/background_cmd.h"
#include "loop/main_loop.h"
#include "gateway_env.h"

namespace {

// Returns the registry's own entry, not the local one, so a caller can change it in place.
ka_entry& add_gateway(worker& w, int id, const udp_peer& peer, const char* password = "pw") {
    ka_entry e;
    e.id = id;
    e.name = "gw" + std::to_string(id);
    e.password = password;
    e.addr = peer.address();
    e.addr_len = sizeof e.addr;
    w.kahead.push_front(e);
    return w.kahead.newest();
}

}  // namespace

TEST(BackgroundCmd, ImmediateCommandRepeatsTwiceThenIsDropped) {
    test_worker t;
    udp_peer gw;
    add_gateway(*t, 4, gw, "secret");
    ASSERT_EQ(background_cmd_calloc(*t, 4, "status_flag", "0", 0), 0);
    auto first = gw.recv();
    ASSERT_TRUE(first);
    // The id is read back from the datagram because the call does not return it.
    int id = command_send_id(*first);
    EXPECT_EQ(*first, "status_flag " + std::to_string(id) + " 0 secret");

    // Time is handed in, so nothing has to wait: the checks at 6, 12 and 18 lie 6 s apart, each
    // past the 5 s limit.
    background_cmd_check(*t, t->now() + 5);   // not more than 5 s
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 6);
    // A repeat is the same datagram, id included, so an answer names the command whichever copy it
    // follows.
    EXPECT_EQ(gw.recv(), first);
    background_cmd_check(*t, t->now() + 12);
    EXPECT_EQ(gw.recv(), first);
    background_cmd_check(*t, t->now() + 18);  // three sent: dropped silently
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 60);
    EXPECT_FALSE(gw.recv(50));
    EXPECT_EQ(t.err.text().find("secret"), std::string::npos);
}

TEST(BackgroundCmd, DelayedCommandWaitsForTheCheckAndAnAnswerStopsIt) {
    test_worker t;
    udp_peer gw;
    add_gateway(*t, 4, gw);
    ASSERT_EQ(background_cmd_calloc(*t, 4, "disable_sim", nullptr, 10), 0);
    EXPECT_FALSE(gw.recv(50));
    // The delay must be exceeded, not just reached: with 10 s, nothing leaves at 10 and the line
    // goes out at 11.
    background_cmd_check(*t, t->now() + 10);
    EXPECT_FALSE(gw.recv(50));
    background_cmd_check(*t, t->now() + 11);
    auto line = gw.recv();
    ASSERT_TRUE(line);
    // A null value leaves no gap: the password follows the id directly.
    EXPECT_EQ(*line, "disable_sim " + std::to_string(command_send_id(*line)) + " pw");

    // A second command; the answer stops only the one it names: the other is repeated alone.
    ASSERT_EQ(background_cmd_calloc(*t, 4, "callout_ctl", "1", 0), 0);
    auto second = gw.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "callout_ctl " + std::to_string(command_send_id(*second)) + " 1 pw");
    gw.send(t.port(), "disable_sim  " + std::to_string(command_send_id(*line)) + " ok");
    ASSERT_TRUE(serve_one(*t));
    background_cmd_check(*t, t->now() + 6);
    // Comparing everything that arrives within 200 ms also catches an extra datagram, which a
    // single receive would miss.
    EXPECT_EQ(gw.drain(200), std::vector<std::string>{*second});
}

TEST(BackgroundCmd, UnknownGatewayOrNoAddress) {
    test_worker t;
    udp_peer gw;
    EXPECT_EQ(background_cmd_calloc(*t, 99, "set_num", "1", 0), -1);
    ka_entry e;
    e.id = 5;
    t->kahead.push_front(e);   // no keep-alive yet: no address
    // The result is 0 although sending fails; only an unknown gateway gives -1.
    EXPECT_EQ(background_cmd_calloc(*t, 5, "set_num", "123", 0), 0);
    EXPECT_NE(t.out.text().find("sendto error"), std::string::npos);
    // Not kept for a repeat once the gateway has an address.
    ka_entry& known = t->kahead.newest();
    // With an address set and the repeat limit passed, a command still queued would now arrive, so
    // silence shows it was dropped.
    known.addr = gw.address();
    known.addr_len = sizeof known.addr;
    background_cmd_check(*t, t->now() + 6);
    EXPECT_FALSE(gw.recv(50));
}
