// A stall or a crash in the middle of fast send runs: the database frozen for
// eight seconds, and the worker killed at random moments. No line is given a
// number twice, and every confirmation the worker followed with that line's
// next number reaches the send log. And a worker killed in a burst of
// received SMS: every SMS it acknowledged is in the inbox.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "db/mysql.h"
#include "e2e.h"
#include "fleet.h"
#include "send_run.h"
#include "test_env.h"

namespace {

std::string last_message(worker& db) { return value(db, "select max(id) from message"); }

bool closed(worker& db, const std::string& id) {
    return value(db, "select `over` from message where id=" + id) == "2";
}

// Where each line stood when a run began: its SEND lines and confirmations so far.
struct line_marks {
    std::vector<size_t> sends, confirmed;
    explicit line_marks(const send_run_fleet& f) {
        for (const gwsim::gateway* g : f.all) {
            sends.push_back(g->sends.size());
            confirmed.push_back(g->confirmed.size());
        }
    }
};

// Every confirmation of this run after which the line was given another
// number is stored with its line and SMS number. The lines confirm each SEND
// at once, so a line's confirmations of the run but its last were followed.
void expect_followed_confirmations_stored(worker& db, const send_run_fleet& f, const line_marks& from) {
    for (size_t i = 0; i < f.all.size(); ++i) {
        const gwsim::gateway& g = *f.all[i];
        std::string line = value(db, "select id from zorv where name='" + g.name() + "'");
        for (size_t k = from.confirmed[i]; k + 1 < g.confirmed.size(); ++k) {
            const gwsim::confirmation& c = g.confirmed[k];
            EXPECT_EQ(value(db, "select concat(`over`,' ',zorvid,' ',sms_no) from sends where id=" +
                                    std::to_string(c.sends_id)),
                      "1 " + line + " " + std::to_string(c.sms_no))
                << g.name() << " confirmed row " << c.sends_id << " and was given its next number";
        }
    }
}

}  // namespace

class StallAndKill : public testing::TestWithParam<edition> {};

// Three runs of 3,000 numbers over 8 lines, the database frozen (SIGSTOP) for
// 8 seconds in the middle of each: the lines' confirmations wait in the
// worker's socket meanwhile, and are read before any line is judged silent.
TEST_P(StallAndKill, DatabaseFrozenForEightSecondsGivesNoLineANumberTwice) {
    constexpr int numbers = 3000;
    private_database db;
    ASSERT_TRUE(db.started());
    auto conn = connect_quietly(db.daemon_settings());
    send_run_fleet fleet(*conn, 8);
    settings s = db.daemon_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(fleet.register_all(*conn, d.port()));
        size_t before = fleet.confirmed();
        send_run_fleet::start(*conn, d.port(), numbers, 100000 + round * numbers);
        ASSERT_TRUE(fleet.serve_until([&] { return fleet.confirmed() >= before + 300; }, 60000))
            << tail_of(d.trace());
        std::string id = last_message(*conn);
        ASSERT_TRUE(db.signal_server(SIGSTOP));
        fleet.serve_until([] { return false; }, 8000);
        ASSERT_TRUE(db.signal_server(SIGCONT));
        ASSERT_TRUE(fleet.serve_until([&] { return closed(*conn, id); }, 60000))
            << "round " << round << tail_of(d.trace());
        EXPECT_LT(before + 300, static_cast<size_t>((round + 1) * numbers)) << "the run ended before the freeze";
    }
    fleet.expect_no_row_given_twice();
    fleet.expect_every_confirmation_stored(*conn);
    EXPECT_EQ(fleet.confirmed(), static_cast<size_t>(3 * numbers));
    EXPECT_EQ(d.trace().find("dosendtimeout"), std::string::npos) << "a line was judged silent";
}

// Six runs of 4,000 numbers over 20 lines, the worker killed (SIGKILL) at a
// random moment of each and the daemon started again: the next worker stores
// what the killed one left and closes the message with the rest unsent.
TEST_P(StallAndKill, WorkerKilledAtRandomMomentsForgetsNoResultItActedOn) {
    constexpr int numbers = 4000;
    test_worker db;
    send_run_fleet fleet(*db, 20);
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    std::random_device seed_source;
    unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> moment(20, numbers - 200);

    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(fleet.register_all(*db, d.port())) << "round " << round;
        line_marks marks(fleet);
        size_t kill_at = fleet.confirmed() + moment(rng);
        send_run_fleet::start(*db, d.port(), numbers, 100000 + round * numbers);
        ASSERT_TRUE(fleet.serve_until([&] { return fleet.confirmed() >= kill_at; }, 60000)) << tail_of(d.trace());
        auto worker_pid = d.worker();
        ASSERT_TRUE(worker_pid);
        ASSERT_EQ(kill(*worker_pid, SIGKILL), 0);
        fleet.serve_until([] { return false; }, 300);   // the lines answer what reached them
        std::string id = last_message(*db);
        d.restart();
        ASSERT_TRUE(d.wait_ready()) << d.errors();
        ASSERT_TRUE(fleet.serve_until([&] { return closed(*db, id); }, 30000)) << "round " << round;
        expect_followed_confirmations_stored(*db, fleet, marks);
    }
    fleet.expect_no_row_given_twice();
    EXPECT_EQ(value(*db, "select count(*) from (select telnum from sends where `over`=1 group by telnum "
                         "having count(*)>1) t"),
              "0");
    EXPECT_EQ(read_file(d.dir().file("zorvcron.journal")), "");
    EXPECT_EQ(read_file(d.dir().file("zorvcron.journal.pass")), "");
}

// 3,000 received SMS, each from a number of its own, from 50 lines with 64
// unacknowledged at most, repeated every second until acknowledged; the worker
// killed (SIGKILL) at a random moment of the burst and replaced by the
// supervisor. Every SMS is acknowledged in the end and is in the inbox; an SMS
// stored but not yet acknowledged when the worker died may be stored twice.
TEST_P(StallAndKill, WorkerKilledInABurstOfReceivedSmsLosesNoneItAcknowledged) {
    constexpr long count = 3000;
    constexpr int outstanding = 64;
    test_worker db;
    settings s = test_db_settings();
    auto lines = gwsim::credentials_from_pattern("rx%d", "pw-%d", 1, 50);
    ASSERT_EQ(gwsim::insert_lines({s.mysqlhost, s.user, s.password, s.dbname, 3306}, lines, 1), 50);
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    gwsim::fleet fleet(lines);
    gwsim::load_options hello;
    hello.daemon_port = d.port();
    hello.duration = 10;
    hello.settle = 1;
    ASSERT_EQ(fleet.run(hello).ka_answered, 50);

    std::random_device seed_source;
    unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    long kill_at = std::uniform_int_distribution<long>(200, count - 500)(rng);
    auto first_worker = d.worker();
    ASSERT_TRUE(first_worker);
    bool killed = false;
    gwsim::load_options o;
    o.daemon_port = d.port();
    o.keepalive_budget = 0;
    o.sms_outstanding = outstanding;
    o.sms_count = count;
    o.repeat_after = 1;
    o.repeat_limit = 1000;
    o.duration = 120;
    o.settle = 0;
    o.keep_going = [&](const gwsim::load_stats& st) {
        if (!killed && st.sms_answered >= kill_at) killed = kill(*first_worker, SIGKILL) == 0;
        return st.sms_sent < count || st.outstanding_sms > 0;
    };
    gwsim::load_stats run = fleet.run(o);
    ASSERT_TRUE(killed);
    EXPECT_NE(d.worker(), first_worker) << "the supervisor did not replace the worker";
    EXPECT_EQ(run.sms_answered, count) << run.summary();
    EXPECT_EQ(run.sms_lost + run.sms_refused, 0) << run.summary();
    EXPECT_EQ(value(*db, "select count(distinct srcnum) from receive"), std::to_string(count));
    long stored = std::stol(value(*db, "select count(*) from receive"));
    EXPECT_LE(stored - count, outstanding) << "stored twice beyond what was in flight at the kill";
}

ZORV_BOTH_EDITIONS(StallAndKill);
