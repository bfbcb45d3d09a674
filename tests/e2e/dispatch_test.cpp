// The real binaries: three gateways register with keep-alives, the front end
// queues a message and sends CRON, the numbers go out through the gateways.
#include <gtest/gtest.h>

#include <map>

#include "e2e.h"
#include "gwsim.h"
#include "test_env.h"

// Runs one complete send for each of the two daemon programs, with its own gateways, settings and
// daemon process each time round. The line and provider rows go in before the daemon starts, and
// the message only once the lines are online. From then on serve_until plays the gateways while it
// polls the database for the awaited state. The checks then compare what the gateways saw with the
// sends table, the log and the trace. A failed ASSERT leaves the whole test, so the second program
// is not tried.
TEST(DispatchRoad, CronSendsAMessageThroughThreeGateways) {
    for (const char* binary : {"zorvcron", "zorvcron-alt"}) {
        SCOPED_TRACE(binary);
        test_worker db;
        gwsim::gateway a("line1", "pw-one"), b("line2", "pw-two"), c("line3", "pw-three");
        b.msg_answer = gwsim::on_msg::ask_numbers;
        std::string failed;   // c fails its first number; another line sends it
        // The empty string marks that no number has failed yet: the first call stores its number
        // and answers error 21, later ones get the default reply.
        c.on_send = [&](const gwsim::send_request& r) {
            if (!failed.empty()) return gwsim::send_reply{};
            failed = r.number;
            return gwsim::send_reply{gwsim::answer::error_code, 21};
        };
        std::vector<gwsim::gateway*> fleet{&a, &b, &c};
        for (gwsim::gateway* g : fleet)
            sql(*db, "insert into zorv(name,password,provider) values('" + g->name() + "','" + g->password() + "',1)");
        sql(*db, "insert into prov(id,prov,inter,local) values(1,'p1','49','0')");

        settings s = test_db_settings();
        s.phpport = free_udp_port();
        daemon_process d(binary, s);
        ASSERT_TRUE(d.wait_ready()) << d.errors();
        for (gwsim::gateway* g : fleet) g->keepalive(d.port(), 1);
        // A sum of 3 means every line is online, so c can take part in the run and fail its
        // number.
        ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return value(*db, "select sum(alive) from zorv") == "3"; }, 5000));

        sql(*db, "insert into message(type,msg,tel,prov,crontime) values(3,'Dinner at 8','301,302,303,304,305,306,307,308,309','p1',1)");
        udp_peer front_end;
        front_end.send(d.port(), "CRON");
        EXPECT_EQ(front_end.recv(2000), "OK");
        // Both ends must be reached: each gateway's done_count and the closed message row.
        auto finished = [&] {
            for (gwsim::gateway* g : fleet)
                if (g->done_count == 0) return false;
            return value(*db, "select `over` from message") == "2";
        };
        ASSERT_TRUE(gwsim::serve_until(fleet, finished, 20000)) << d.trace();

        // Counted across all gateways, so an id confirmed by two different lines would show as 2.
        std::map<int, int> confirmations;   // sends id -> times confirmed
        for (gwsim::gateway* g : fleet) {
            EXPECT_EQ(g->done_count, 1);
            for (const auto& conf : g->confirmed) ++confirmations[conf.sends_id];
        }
        EXPECT_EQ(confirmations.size(), 9u);
        for (const auto& [id, times] : confirmations) EXPECT_EQ(times, 1) << "sends id " << id;
        EXPECT_EQ(value(*db, "select count(*) from sends where `over`=1"), "9");
        EXPECT_EQ(value(*db, "select count(distinct telnum) from sends"), "9");
        ASSERT_FALSE(failed.empty());
        // The row keeps error 21 from the first attempt although another line later confirmed the
        // number.
        EXPECT_EQ(value(*db, "select error_no from sends where telnum='" + failed + "'"), "21");
        EXPECT_NE(value(*db, "select zorvid from sends where telnum='" + failed + "'"),
                  value(*db, "select id from zorv where name='line3'"));
        EXPECT_NE(d.log().find("DONE"), std::string::npos);
        for (gwsim::gateway* g : fleet) EXPECT_EQ(d.trace().find(g->password()), std::string::npos);
    }
}
