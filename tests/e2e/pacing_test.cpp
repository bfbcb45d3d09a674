// Pacing of send runs against the real daemon: random gaps between a line's
// SMS, an hourly cap the other lines take over from, a distinct-recipient cap
// counted from the send log across runs, and recipients kept on their line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "e2e.h"
#include "send_run.h"
#include "test_env.h"

namespace {

using steady = std::chrono::steady_clock;

// The daemon with pacing `p`, the lines registered.
struct paced_daemon {
    daemon_process d;
    paced_daemon(edition ed, const pacing_settings& p) : d(program_of(ed), with_pacing(p)) {}
    // Started, and every line registered with it.
    bool ready(worker& db, send_run_fleet& fleet) { return d.wait_ready() && fleet.register_all(db, d.port()); }
    static settings with_pacing(const pacing_settings& p) {
        settings s = test_db_settings();
        s.phpport = free_udp_port();
        s.pacing = p;
        return s;
    }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string message_state(worker& db) { return value(db, "select `over` from message order by id desc limit 1"); }

// Queues a message to `numbers` (comma-separated) and serves the lines until it is closed.
bool send_and_close(worker& db, send_run_fleet& fleet, int port, const std::string& numbers, int timeout_ms) {
    sql(db, "insert into message(type,msg,tel,prov,crontime) values(3,'Dinner at 8','" + numbers + "','p1',1)");
    udp_peer front_end;
    front_end.send(port, "CRON");
    return fleet.serve_until([&] { return message_state(db) == "2"; }, timeout_ms);
}

// The line each number went to, as the lines saw their SEND lines from `from` on.
std::map<std::string, std::string> line_of_numbers(const send_run_fleet& fleet, const std::vector<size_t>& from) {
    std::map<std::string, std::string> line_of;
    for (size_t i = 0; i < fleet.all.size(); ++i)
        for (size_t k = from.empty() ? 0 : from[i]; k < fleet.all[i]->sends.size(); ++k)
            line_of[fleet.all[i]->sends[k].number] = fleet.all[i]->name();
    return line_of;
}

}  // namespace

class Pacing : public testing::TestWithParam<edition> {};

TEST_P(Pacing, GapsOfTwoToFourSecondsSpaceEachLinesSmsAndVary) {
    test_worker db;
    send_run_fleet fleet(*db, 3);
    pacing_settings p;
    p.rule.gap_min_ms = 2000;
    p.rule.gap_max_ms = 4000;
    paced_daemon pd(GetParam(), p);
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();
    std::map<std::string, std::vector<steady::time_point>> sent_at;
    for (gwsim::gateway* g : fleet.all)
        g->on_send = [&, g](const gwsim::send_request&) {
            sent_at[g->name()].push_back(steady::now());
            return gwsim::send_reply{gwsim::answer::ok};
        };

    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "1001,1002,1003,1004,1005,1006,1007,1008,1009,1010,1011,1012",
                               60000))
        << tail_of(pd.d.trace());
    EXPECT_EQ(fleet.confirmed(), 12u);
    std::vector<double> gaps;
    for (const auto& [line, times] : sent_at)
        for (size_t k = 1; k < times.size(); ++k)
            gaps.push_back(std::chrono::duration<double>(times[k] - times[k - 1]).count());
    ASSERT_GE(gaps.size(), 6u);
    auto [low, high] = std::minmax_element(gaps.begin(), gaps.end());
    EXPECT_GE(*low, 2.0) << "two SMS of one line closer than the smallest gap";
    // The run waits for the earliest line, not for its 5 s of silence.
    EXPECT_LT(*high, 4.6);
    EXPECT_GT(*high - *low, 0.2) << "every gap the same";
    EXPECT_EQ(value(*db, "select count(*) from sends where `over`=1"), "12");
}

TEST_P(Pacing, HourlyCapOfTheProviderTableIsNeverExceededAndTheOtherLinesTakeOver) {
    test_worker db;
    send_run_fleet fleet(*db, 3);
    sql(*db, "insert into pacing(provider,hour_cap) values(1,3)");
    // line0 sent three SMS in the last hour, by the send log.
    std::string line0 = value(*db, "select id from zorv where name='line0'");
    sql(*db, "insert into sends(messageid,telnum,provider,zorvid,`over`) values(99,'9001',1," + line0 + ",1),(99,'9002',1," +
                 line0 + ",1),(99,'9003',1," + line0 + ",1)");
    ASSERT_EQ(value(*db, "select count(*) from sends"), "3");
    pacing_settings p;
    p.table = true;
    paced_daemon pd(GetParam(), p);
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();

    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "2001,2002,2003,2004,2005,2006", 30000)) << tail_of(pd.d.trace());
    EXPECT_EQ(fleet.all[0]->sends.size(), 0u);
    EXPECT_EQ(fleet.all[1]->sends.size(), 3u);
    EXPECT_EQ(fleet.all[2]->sends.size(), 3u);
    EXPECT_NE(pd.d.trace().find("Zorv Line(line0) rests"), std::string::npos);

    // A second run finds every line at its cap: it waits, nothing is sent, and it does not spin.
    sql(*db, "insert into message(type,msg,tel,prov,crontime) values(3,'Later','2007','p1',1)");
    udp_peer front_end;
    front_end.send(pd.d.port(), "CRON");
    fleet.serve_until([&] { return message_state(*db) == "1"; }, 5000);
    fleet.serve_until([] { return false; }, 1000);   // the lines' MSG and PASSWORD exchange
    auto waits = [&] { return count_of(pd.d.trace(), "nready:"); };
    size_t waits_before = waits();
    fleet.serve_until([] { return false; }, 3000);
    EXPECT_EQ(fleet.confirmed(), 6u);
    EXPECT_EQ(message_state(*db), "1") << "the run ended instead of waiting";
    EXPECT_LT(waits() - waits_before, 10u) << "the run spins while its lines rest";

    // zorvctl lines shows each line's hour against its cap.
    command_result ctl = run_command({built_program("zorvctl"), "-c", pd.d.dir().file("config.inc.php"), "lines"});
    EXPECT_EQ(ctl.status, 0) << ctl.err;
    EXPECT_NE(ctl.out.find("SMS HOUR"), std::string::npos) << ctl.out;
    EXPECT_NE(ctl.out.find("3/3"), std::string::npos) << ctl.out;
}

TEST_P(Pacing, RecipientCapHoldsAcrossRunsFromTheSendLogAndLeavesNumbersUnsentWithTheirReason) {
    test_worker db;
    send_run_fleet fleet(*db, 2);
    pacing_settings p;
    p.rule.recipient_cap = 3;
    p.rule.recipient_days = 30;
    paced_daemon pd(GetParam(), p);
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();
    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "3001,3002,3003,3004,3005,3006", 30000));
    EXPECT_EQ(fleet.confirmed(), 6u);
    std::map<std::string, std::string> first = line_of_numbers(fleet, {});

    // A new worker counts the caps from the send log: each line has three recipients.
    pd.d.restart();
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();
    std::vector<size_t> from{fleet.all[0]->sends.size(), fleet.all[1]->sends.size()};
    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "3001,3005,3007,3008", 30000)) << tail_of(pd.d.trace());
    std::map<std::string, std::string> second = line_of_numbers(fleet, from);
    // Known recipients go to a line that has them; new ones to none.
    ASSERT_EQ(second.size(), 2u);
    // Numbers go out with the provider's prefix 49.
    ASSERT_TRUE(first.count("493001") && first.count("493005"));
    EXPECT_EQ(second["493001"], first["493001"]);
    EXPECT_EQ(second["493005"], first["493005"]);
    EXPECT_EQ(value(*db, "select group_concat(telnum order by telnum) from sends where `over`=0"), "493007,493008");
    for (const char* n : {"493007", "493008"})
        EXPECT_NE(pd.d.trace().find(std::string(n) +
                                    " not sent: every line of provider 1 is at its cap of 3 distinct recipients in 30 days"),
                  std::string::npos)
            << n << tail_of(pd.d.trace());
    EXPECT_EQ(message_state(*db), "2");
}

TEST_P(Pacing, RecipientsStayOnTheLineThatLastReachedThemAcrossRuns) {
    test_worker db;
    send_run_fleet fleet(*db, 3);
    pacing_settings p;
    p.rule.sticky = true;
    paced_daemon pd(GetParam(), p);
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();
    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "4001,4002,4003,4004,4005,4006,4007,4008,4009", 30000));
    std::map<std::string, std::string> first = line_of_numbers(fleet, {});
    ASSERT_EQ(first.size(), 9u);

    pd.d.restart();
    ASSERT_TRUE(pd.ready(*db, fleet)) << pd.d.errors();
    std::vector<size_t> from;
    for (const gwsim::gateway* g : fleet.all) from.push_back(g->sends.size());
    ASSERT_TRUE(send_and_close(*db, fleet, pd.d.port(), "4009,4005,4001,4007,4003,4008,4002,4006,4004", 30000))
        << tail_of(pd.d.trace());
    std::map<std::string, std::string> second = line_of_numbers(fleet, from);
    EXPECT_EQ(second, first);
}

ZORV_BOTH_EDITIONS(Pacing);
