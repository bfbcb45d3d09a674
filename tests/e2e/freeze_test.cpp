// The database frozen (SIGSTOP) for 30 seconds under a fleet of 2,000 lines
// that send keep-alives and received SMS, with a send run under way on a few
// other lines. The worker goes on answering keep-alives from memory; it
// acknowledges no SMS before its inbox row exists; after SIGCONT the lines'
// repetitions get every SMS stored exactly once, and the send run ends with
// no number given twice and every confirmation stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "e2e.h"
#include "fleet.h"
#include "send_run.h"
#include "test_env.h"

namespace {

constexpr int fleet_lines = 2000;
constexpr double keepalive_every = 15;   // per line: two keep-alives of each line fall into the freeze
constexpr double sms_per_second = 20;
constexpr int send_lines = 8;
constexpr int send_numbers = 10000;
constexpr double run_at = 3;             // seconds into the fleet's run: the send run starts
constexpr int confirmed_before_freeze = 300;
constexpr double freeze_for = 30;
constexpr double traffic_for = 45;       // seconds of new keep-alives and SMS in all
constexpr double grace = 1;              // at the freeze's start, for what was committed before it

// Whatever happens, the database is thawed before it is stopped.
struct thaw_at_end {
    private_database& db;
    bool& frozen;
    ~thaw_at_end() {
        if (frozen) db.signal_server(SIGCONT);
    }
};

// One keep-alive from every line of `fleet` to the daemon on `port`: how many were answered.
long registered(gwsim::fleet& fleet, int port, double within) {
    gwsim::load_options hello;
    hello.daemon_port = port;
    hello.duration = within;
    hello.settle = 1;
    return fleet.run(hello).ka_answered;
}

// Seconds, or "never" for a keep-alive that got no answer.
std::string seconds_text(double s) {
    if (s == std::numeric_limits<double>::infinity()) return "never (unanswered)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

// A received SMS as its line saw it.
struct sms_seen {
    std::string srcnum;
    double sent = -1, answered = -1;   // -1: not (yet)
    bool ok = false;
};

}  // namespace

class Freeze : public testing::TestWithParam<edition> {
protected:
    // One database for both editions; each test empties it.
    static void SetUpTestSuite() { db_ = std::make_unique<private_database>(); }
    static void TearDownTestSuite() { db_.reset(); }
    static std::unique_ptr<private_database> db_;
};
std::unique_ptr<private_database> Freeze::db_;

TEST_P(Freeze, KeepalivesAnsweredAndNoSmsAcknowledgedWhileTheDatabaseIsFrozen) {
    private_database& db = *db_;
    ASSERT_TRUE(db.started());
    auto conn = connect_quietly(db.daemon_settings());
    empty_all_tables(*conn);
    send_run_fleet sender(*conn, send_lines);   // provider 1: the send run's lines
    settings s = db.daemon_settings();
    auto creds = gwsim::credentials_from_pattern("fz%04d", "pw%04d", 1, fleet_lines);
    ASSERT_EQ(gwsim::insert_lines({s.mysqlhost, s.user, s.password, s.dbname, 3306}, creds, 2), fleet_lines);
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();

    ASSERT_TRUE(sender.register_all(*conn, d.port()));
    // 20 sockets shared over 100 loopback addresses, each line at an address and port of its own.
    gwsim::fleet fleet(creds, gwsim::sources_from_text("127.0.50.1-127.0.50.100"), gwsim::line_sockets::shared);
    ASSERT_EQ(registered(fleet, d.port(), 20), fleet_lines) << "registration";

    bool frozen = false;
    thaw_at_end thaw{db, frozen};

    gwsim::load_options o;
    o.daemon_port = d.port();
    o.keepalive_interval = keepalive_every;
    o.keepalive_timeout = keepalive_every;   // a late answer is still timed, up to the line's next keep-alive
    o.sms_rate = sms_per_second;
    o.repeat_after = 5;
    o.repeat_limit = 1000;
    o.duration = traffic_for;
    o.settle = 40;

    std::vector<std::pair<double, double>> keepalives;   // sent, latency (infinity: unanswered)
    std::map<std::pair<size_t, int>, sms_seen> sms;      // by line and serial
    o.on_event = [&](const gwsim::line_event& e) {
        using kind = gwsim::line_event::kind;
        switch (e.what) {
            case kind::keepalive_answered:
                keepalives.emplace_back(e.sent, e.ok ? e.at - e.sent : std::numeric_limits<double>::infinity());
                break;
            case kind::keepalive_given_up:
                keepalives.emplace_back(e.sent, std::numeric_limits<double>::infinity());
                break;
            case kind::sms_sent: sms[{e.line, e.serial}] = {std::string(e.srcnum), e.sent, -1, false}; break;
            case kind::sms_answered: {
                sms_seen& m = sms[{e.line, e.serial}];
                m.answered = e.at;
                m.ok = e.ok;
                break;
            }
            default: break;
        }
    };

    std::string message;
    double freeze_start = -1, thaw_at = -1, next_look = 0;
    bool closed = false, run_started = false, gave_up_waiting = false;
    o.keep_going = [&](const gwsim::load_stats& st) {
        for (gwsim::gateway* g : sender.all) g->serve(0);
        if (!run_started && st.elapsed >= run_at) {
            send_run_fleet::start(*conn, d.port(), send_numbers);
            message = value(*conn, "select max(id) from message");
            run_started = true;
        }
        if (run_started && freeze_start < 0 && sender.confirmed() >= confirmed_before_freeze) {
            frozen = db.signal_server(SIGSTOP);
            if (!frozen) return false;
            freeze_start = st.elapsed;
        }
        if (freeze_start < 0 && st.elapsed > run_at + 15) {
            gave_up_waiting = true;   // the send run did not get going
            return false;
        }
        if (frozen && st.elapsed >= freeze_start + freeze_for) {
            if (!db.signal_server(SIGCONT)) return false;
            frozen = false;
            thaw_at = st.elapsed;
        }
        if (thaw_at < 0) return true;
        if (!closed && st.elapsed >= next_look) {   // the database answers again: look now and then
            closed = value(*conn, "select `over` from message where id=" + message) == "2";
            next_look = st.elapsed + 0.2;
        }
        return !(st.elapsed >= traffic_for && closed && st.outstanding_sms == 0 && st.outstanding_ka == 0);
    };
    gwsim::load_stats st = fleet.run(o);
    ASSERT_FALSE(gave_up_waiting) << "the send run confirmed fewer than " << confirmed_before_freeze
                                  << " numbers in 15 s" << tail_of(d.trace());
    ASSERT_GT(thaw_at, 0) << "the database was not frozen and thawed";
    EXPECT_LT(thaw_at, traffic_for) << "the freeze started late: little traffic after it";
    SCOPED_TRACE("frozen from " + seconds_text(freeze_start) + " to " + seconds_text(thaw_at) +
                 " into the run\n" + st.summary());

    // Keep-alives sent during the freeze: answered within a second, 99 of 100.
    std::vector<double> in_freeze;
    size_t unanswered_in_freeze = 0, unanswered_after = 0;
    for (const auto& [sent, latency] : keepalives) {
        bool unanswered = latency == std::numeric_limits<double>::infinity();
        if (sent >= freeze_start && sent < thaw_at) {
            in_freeze.push_back(latency);
            unanswered_in_freeze += unanswered;
        } else if (sent >= thaw_at) {
            unanswered_after += unanswered;
        }
    }
    ASSERT_GT(in_freeze.size(), static_cast<size_t>(fleet_lines)) << "too few keep-alives fell into the freeze";
    std::sort(in_freeze.begin(), in_freeze.end());
    double p50 = in_freeze[in_freeze.size() / 2], p99 = in_freeze[in_freeze.size() * 99 / 100];
    EXPECT_LT(p99, 1.0) << "keep-alives sent during the freeze: " << in_freeze.size() << ", answer latency p50 "
                        << seconds_text(p50) << ", p99 " << seconds_text(p99) << "; unanswered within "
                        << keepalive_every << " s: " << unanswered_in_freeze;
    EXPECT_EQ(unanswered_after, 0u) << "keep-alives sent after SIGCONT went unanswered";
    EXPECT_EQ(st.ka_refused, 0);

    // No SMS sent during the freeze is acknowledged before the thaw; every
    // one is acknowledged in the end.
    size_t sent_in_freeze = 0, early = 0, unacknowledged = 0;
    std::string first_early;
    for (const auto& [key, m] : sms) {
        if (m.answered < 0 || !m.ok) ++unacknowledged;
        if (m.sent < freeze_start + grace || m.sent >= thaw_at) continue;
        ++sent_in_freeze;
        if (m.answered >= 0 && m.answered < thaw_at && early++ == 0)
            first_early = m.srcnum + " sent at " + seconds_text(m.sent) + ", acknowledged at " + seconds_text(m.answered);
    }
    std::printf("frozen %.1f-%.1f s: %zu keep-alives sent, answer latency p50 %s, p99 %s, %zu unanswered; "
                "%zu SMS first sent (after the first second), %zu acknowledged while frozen; %ld SMS in all, %ld "
                "repetitions\n",
                freeze_start, thaw_at, in_freeze.size(), seconds_text(p50).c_str(), seconds_text(p99).c_str(),
                unanswered_in_freeze, sent_in_freeze, early, st.sms_sent, st.sms_repeated);
    EXPECT_GT(sent_in_freeze, 0u);
    EXPECT_EQ(early, 0u) << "of " << sent_in_freeze << " SMS sent during the freeze, " << early
                         << " were acknowledged while the database was frozen, the first " << first_early;
    EXPECT_EQ(unacknowledged, 0u) << "SMS never acknowledged";
    ASSERT_LT(sms.size(), 10000u) << "the simulator's sender numbers repeat after 10,000";

    // Every SMS, acknowledged or not, is in the inbox exactly once.
    std::map<std::string, int> stored;
    for (const auto& r : rows(*conn, "select srcnum,count(*) from receive group by srcnum")) stored[r[0]] = std::stoi(r[1]);
    size_t missing = 0, twice = 0;
    std::string example;
    for (const auto& [key, m] : sms) {
        int n = stored.count(m.srcnum) ? stored[m.srcnum] : 0;
        if (n != 1 && example.empty())
            example = m.srcnum + " (" + std::to_string(n) + " rows, acknowledged " + (m.answered >= 0 ? "yes" : "no") + ")";
        missing += n == 0;
        twice += n > 1;
    }
    EXPECT_EQ(missing + twice, 0u) << missing << " SMS not stored, " << twice << " stored more than once, e.g. "
                                   << example;
    EXPECT_EQ(stored.size(), sms.size()) << "inbox rows from senders the lines never used";

    // The send run: finished, no number given twice, every confirmation stored.
    EXPECT_TRUE(closed) << "the message was not closed" << tail_of(d.trace());
    sender.expect_no_row_given_twice();
    sender.expect_every_confirmation_stored(*conn);
    EXPECT_EQ(sender.confirmed(), static_cast<size_t>(send_numbers));
    EXPECT_EQ(d.trace().find("dosendtimeout"), std::string::npos) << "a send-run line was judged silent";
}

ZORV_BOTH_EDITIONS(Freeze);

// The database frozen while the worker has nothing to do but keep-alives: 200
// lines, each a keep-alive every 2 seconds, the database stopped for 10
// seconds. The first keep-alive after the freeze sends the row write of its
// own pass; it, and every keep-alive after it, is answered within a second.
TEST_P(Freeze, EveryKeepaliveAnsweredWithinASecondWhenTheDatabaseFreezesUnderKeepalivesAlone) {
    constexpr int lines = 200;
    constexpr double every = 2, freeze_after = 3, freeze_span = 10, traffic = 16;
    private_database& db = *db_;
    ASSERT_TRUE(db.started());
    auto conn = connect_quietly(db.daemon_settings());
    empty_all_tables(*conn);
    settings s = db.daemon_settings();
    auto creds = gwsim::credentials_from_pattern("ka%04d", "pw%04d", 1, lines);
    ASSERT_EQ(gwsim::insert_lines({s.mysqlhost, s.user, s.password, s.dbname, 3306}, creds, 1), lines);
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    gwsim::fleet fleet(creds);
    ASSERT_EQ(registered(fleet, d.port(), 10), lines) << "registration";

    bool frozen = false;
    thaw_at_end thaw{db, frozen};
    gwsim::load_options o;
    o.daemon_port = d.port();
    o.keepalive_interval = every;
    o.keepalive_timeout = every;
    o.duration = traffic;
    o.settle = every;
    struct keepalive {
        size_t line;
        double sent, latency;   // infinity: unanswered
    };
    std::vector<keepalive> keepalives;
    o.on_event = [&](const gwsim::line_event& e) {
        if (e.what == gwsim::line_event::kind::keepalive_answered)
            keepalives.push_back({e.line, e.sent, e.ok ? e.at - e.sent : std::numeric_limits<double>::infinity()});
        else if (e.what == gwsim::line_event::kind::keepalive_given_up)
            keepalives.push_back({e.line, e.sent, std::numeric_limits<double>::infinity()});
    };
    double freeze_start = -1, thaw_at = -1;
    o.keep_going = [&](const gwsim::load_stats& st) {
        if (freeze_start < 0 && st.elapsed >= freeze_after) {
            if (!(frozen = db.signal_server(SIGSTOP))) return false;
            freeze_start = st.elapsed;
        }
        if (frozen && st.elapsed >= freeze_start + freeze_span) {
            if (!db.signal_server(SIGCONT)) return false;
            frozen = false;
            thaw_at = st.elapsed;
        }
        return st.elapsed < traffic || st.outstanding_ka > 0;
    };
    gwsim::load_stats st = fleet.run(o);
    ASSERT_GT(thaw_at, 0) << "the database was not frozen and thawed";

    size_t in_freeze = 0, slow = 0;
    std::string first_slow;
    for (const keepalive& k : keepalives) {
        if (k.sent < freeze_start) continue;
        in_freeze += k.sent < thaw_at;
        if (k.latency < 1) continue;
        if (slow++ == 0)
            first_slow = creds[k.line].name + "'s, sent " + seconds_text(k.sent - freeze_start) +
                         " after SIGSTOP, answered after " + seconds_text(k.latency);
    }
    EXPECT_GT(in_freeze, static_cast<size_t>(lines));
    EXPECT_EQ(slow, 0u) << slow << " keep-alives sent from SIGSTOP on took a second or more to be answered (or got "
                        << "no answer within " << every << " s), the first " << first_slow << "\n"
                        << st.summary();
}
