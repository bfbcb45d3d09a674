// What a line is told follows only from what is stored: in a send run with
// the database 15 ms away each way (a delay relay), every line that is given
// its next number finds its confirmation before it already committed, as
// another connection sees it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "delay_relay.h"
#include "e2e.h"
#include "send_run.h"
#include "test_env.h"

namespace {

constexpr int lines = 6;
constexpr int numbers = 300;
constexpr auto distance = std::chrono::milliseconds(15);

// The address three after the test database's: free for a relay of this test.
std::string relay_address() {
    in_addr a{};
    inet_pton(AF_INET, test_db_settings().mysqlhost.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + 3);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

class AfterCommit : public testing::TestWithParam<edition> {};

TEST_P(AfterCommit, NextNumberLeavesOnlyOnceTheConfirmationBeforeItIsCommitted) {
    test_worker db;
    send_run_fleet fleet(*db, lines);
    settings s = test_db_settings();
    delay_relay::relay relay({relay_address(), s.dbport}, {s.mysqlhost, s.dbport}, {distance, distance});
    s.mysqlhost = relay_address();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready(10000)) << d.errors();
    ASSERT_TRUE(fleet.register_all(*db, d.port()));

    // On every SEND, the line's confirmation before it is looked up on a connection of the test's own.
    int checked = 0;
    for (gwsim::gateway* g : fleet.all) {
        g->on_send = [&, g](const gwsim::send_request&) {
            if (!g->confirmed.empty()) {
                const gwsim::confirmation& c = g->confirmed.back();
                EXPECT_EQ(value(*db, "select `over` from sends where id=" + std::to_string(c.sends_id)), "1")
                    << g->name() << " was given a number before row " << c.sends_id << " was committed";
                ++checked;
            }
            return gwsim::send_reply{gwsim::answer::ok};
        };
    }
    send_run_fleet::start(*db, d.port(), numbers);
    ASSERT_TRUE(fleet.serve_until([&] { return value(*db, "select `over` from message") == "2"; }, 120000))
        << tail_of(d.trace());
    EXPECT_EQ(fleet.confirmed(), static_cast<size_t>(numbers));
    // Every SEND but each line's first was checked.
    int first_sends = 0;
    for (const gwsim::gateway* g : fleet.all) first_sends += !g->sends.empty();
    EXPECT_EQ(checked, numbers - first_sends);
    fleet.expect_every_confirmation_stored(*db);
    fleet.expect_no_row_given_twice();
}

ZORV_BOTH_EDITIONS(AfterCommit);
