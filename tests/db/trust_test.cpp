// Front-end trust: the commands and relay registration are carried out only
// for loopback senders and the addresses of $zorvcron_trusted, in the main
// loop and inside a send run. A datagram "from" a foreign address is routed
// in-process with the worker's socket held to the loopback device, so that
// nothing can leave the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sys/socket.h>

#include "daemon/config.h"
#include "worker/slot.h"
#include "e2e.h"
#include "net/datagram.h"
#include "loop/router.h"
#include "net/udp.h"
#include "test_env.h"

namespace {

datagram from_address(const char* address, const std::string& text) {
    datagram d;
    d.bytes = text;
    d.from = make_addr(address, 5000);
    return d;
}

// Rows and settings that every front-end command would change if carried out.
void arrange_targets(test_worker& t) {
    sql(*t, "insert into `system` (disable_status,report_mail,email_report_reg_logout_enable) values (1,'ops@x',1)");
    sql(*t, "insert into zorv (name,password,alive) values ('gw','pw',1)");
    sql(*t, "insert into message (type,`over`,crontime) values (7,0,1),(3,1,1)");
    sql(*t, "insert into auto (auto_send,auto_send_num,auto_send_msg,auto_send_timeout) values (1,'555','hi',1)");
    sql(*t, "insert into auto_ussd (prov_id,bal_ussd_r,bal_limit,next_time) values (1,'bal','5',7)");
}

struct target_state {
    int disable_status;
    std::string report_mail;
    size_t plans, relays;
    std::vector<std::vector<std::string>> rows;
    bool operator==(const target_state&) const = default;
};

target_state state_of(test_worker& t) {
    auto r = rows(*t, "select concat_ws(',',alive) from zorv");
    for (auto& m : rows(*t, "select concat_ws(',',type,`over`) from message order by id")) r.push_back(m);
    r.push_back({value(*t, "select next_time from auto_ussd")});
    return {t->disable_status, t->report.report_mail, t->ussd.auto_recharge_head.size(), t->phphead.size(), r};
}

const char* const front_end_commands[] = {"CRON", "AUTO_SEND", "zorv", "report_init", "recharge",
                                          "START 77 127.0.0.1 9000", "SYSTEM_SAVE", "STATUS"};

}  // namespace

TEST(Trust, EveryFrontEndCommandFromAnUntrustedSenderIsDroppedInBothLoops) {
    for (bool in_run : {false, true}) {
        SCOPED_TRACE(in_run ? "send run" : "main loop");
        test_worker t;
        ASSERT_EQ(setsockopt(t->phpsock.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
        arrange_targets(t);
        std::vector<zorv_slot> slots(1);   // a run's slot (closed): the router is in send-run context
        route_context context = in_run ? route_context::send_run(slots) : route_context::main_loop();
        target_state before = state_of(t);
        for (const char* cmd : front_end_commands) {
            datagram d = from_address("192.0.2.10", cmd);
            EXPECT_EQ(route_datagram(*t, d, context), route_outcome::handled) << cmd;
            EXPECT_TRUE(d.text().empty()) << cmd;   // a dropped CRON must not make the main loop run the scheduler
            EXPECT_FALSE(t->loop.scheduler_wanted) << cmd;
        }
        EXPECT_EQ(state_of(t), before);
        std::string trace = t.out.text();
        size_t dropped = 0;
        for (size_t at = 0; (at = trace.find("drop front-end command from untrusted 192.0.2.10", at)) != std::string::npos;
             ++at)
            ++dropped;
        EXPECT_EQ(dropped, std::size(front_end_commands));

        // The same commands from loopback are carried out.
        for (const char* cmd : front_end_commands) {
            datagram d = from_address("127.0.0.1", cmd);
            route_datagram(*t, d, context);
        }
        EXPECT_EQ(t->loop.scheduler_wanted, !in_run);   // CRON from loopback: only the main loop wants the scheduler
        target_state after = state_of(t);
        EXPECT_EQ(after.disable_status, 1);
        EXPECT_EQ(after.report_mail, "ops@x");
        EXPECT_EQ(after.plans, 1u);
        EXPECT_EQ(after.relays, 1u);
        EXPECT_EQ(value(*t, "select alive from zorv"), "0");           // the registry rebuild marks it offline
        EXPECT_EQ(value(*t, "select `over` from message where type=3"), "2");
    }
}

TEST(Trust, TrustedAddressesComeFromTheConfigurationFile) {
    test_worker t;
    ASSERT_EQ(setsockopt(t->phpsock.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    temp_dir dir;
    std::ofstream(dir.file("config.inc.php")) << "<?php\n$zorvcron_trusted='192.0.2.10,bogus,198.51.100.7';\n"
                                                 "$zorvcron_trusted = '203.0.113.1';\n?>\n";
    getcfg(*t, dir.file("config.inc.php").c_str());
    ASSERT_EQ(t->cfg.trusted.size(), 2u);
    sql(*t, "insert into `system` (disable_status) values (4)");

    const std::pair<const char*, int> cases[] = {
        {"203.0.113.1", 0},     // its line has blanks around "=": not read
        {"192.0.2.11", 0},
        {"198.51.100.7", 4},
        {"192.0.2.10", 4},
    };
    for (auto [sender, expected] : cases) {
        t->disable_status = 0;
        datagram d = from_address(sender, "SYSTEM_SAVE");
        route_datagram(*t, d, {});
        EXPECT_EQ(t->disable_status, expected) << sender;
    }
    // Relay registration likewise.
    datagram start = from_address("192.0.2.11", "START 5 127.0.0.2 9000");
    route_datagram(*t, start, {});
    EXPECT_TRUE(t->phphead.empty());
    start = from_address("198.51.100.7", "START 5 127.0.0.2 9000");
    route_datagram(*t, start, {});
    EXPECT_EQ(t->phphead.size(), 1u);
}
