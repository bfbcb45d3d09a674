// What a line is told follows only from what is stored: with the database
// 15 ms away each way (a delay relay), every line that is given its next
// number in a send run finds its confirmation before it already committed,
// and every keep-alive answered and received SMS acknowledged finds its row
// written, as another connection sees it, also when the worker handled it
// while the writes before it were under way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <thread>

#include "delay_relay.h"
#include "e2e.h"
#include "send_run.h"
#include "test_env.h"
#include "wire.h"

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

// 20 lines, each with a socket of its own and a row the daemon knows, sending
// their datagrams in rounds: the first line's datagram starts a pass's
// writes, the others' arrive 5 ms later, while those are under way.
class round_lines {
public:
    static constexpr int count = 20;

    explicit round_lines(worker& db) {
        for (int i = 0; i < count; ++i) {
            sql(db, "insert into zorv (name,password,provider,imsi) values ('" + name(i) + "','pw" +
                        std::to_string(i) + "',1,'460000000000000')");
            peers_.push_back(std::make_unique<udp_peer>());
        }
    }
    static std::string name(int i) { return "ac" + std::to_string(i); }
    static std::string password(int i) { return "pw" + std::to_string(i); }

    // Sends what `datagram` gives for each line, then hands each answer to
    // `answered` (line, text, milliseconds since the line sent) as it arrives,
    // until every line had `answers` of them; false after 10 s without one.
    bool round(int port, const std::function<std::string(int)>& datagram, int answers,
               const std::function<void(int, const std::string&, double)>& answered) {
        auto sent = std::chrono::steady_clock::now();
        peers_[0]->send(port, datagram(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 1; i < count; ++i) peers_[i]->send(port, datagram(i));
        for (int left = count * answers; left > 0;) {
            std::vector<pollfd> fds;
            for (auto& p : peers_) fds.push_back({p->fd(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 10000) <= 0) return false;
            for (int i = 0; i < count; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                std::string text = peers_[i]->recv(0).value_or("");
                answered(i, text,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
                --left;
            }
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<udp_peer>> peers_;
};

// The lines and the daemon of the test, its database behind the relay.
struct distant_daemon {
    test_worker db;
    round_lines lines{*db};
    settings s = test_db_settings();
    delay_relay::relay relay{{relay_address(), s.dbport}, {s.mysqlhost, s.dbport}, {distance, distance}};
    std::unique_ptr<daemon_process> d;

    explicit distant_daemon(edition e) {
        s.mysqlhost = relay_address();
        s.phpport = free_udp_port();
        d = std::make_unique<daemon_process>(program_of(e), s);
    }
};

// A keep-alive needs nothing from the writes under way. A line whose row
// already says what its keep-alive writes (but the times) is answered at once,
// also while the writes before it are under way, and its row written right
// after; a line that comes online, or whose state changes, is answered once
// its row says so, as another connection sees it.
TEST_P(AfterCommit, SettledLinesAreAnsweredAtOnceOthersOnceTheirRowSaysSo) {
    constexpr int rounds = 12;
    distant_daemon daemon(GetParam());
    ASSERT_TRUE(daemon.d->wait_ready(10000)) << daemon.d->errors();
    auto row_of = [&](int i) {
        return value(*daemon.db, "select concat(alive,' ',`signal`) from zorv where name='" + round_lines::name(i) + "'");
    };
    int answered = 0, at_once = 0, settled = 0;
    for (int round = 1; round <= rounds; ++round) {
        // Online from the first round on; a new signal in the last.
        const bool changes = round == 1 || round == rounds;
        const std::string signal = round == rounds ? "25" : "20";
        auto keepalive = [&](int i) {
            return wire::keepalive(round, round_lines::name(i), round_lines::password(i),
                                   "num:+49170000" + std::to_string(100 + i) + ";signal:" + signal +
                                       ";gsm_status:LOGIN;voip_status:LOGIN;voip_state:IDLE;remain_time:-1;"
                                       "imei:860000000000000;imsi:460000000000000;iccid:8986000000000000000;"
                                       "pro:SIM;x:0;");
        };
        ASSERT_TRUE(daemon.lines.round(daemon.d->port(), keepalive, 1, [&](int i, const std::string& text, double ms) {
            EXPECT_EQ(text, "reg:" + std::to_string(round) + ";status:200;") << round_lines::name(i);
            ++answered;
            if (changes) {
                EXPECT_EQ(row_of(i), "1 " + signal) << round_lines::name(i) << " answered in round " << round
                                                    << " before its row said so";
                return;
            }
            ++settled;
            // A write's round trip through the relay takes 30 ms at least;
            // the lines but the first sent 5 ms after the time taken here.
            at_once += ms < 15;
        })) << "round " << round << tail_of(daemon.d->trace());
    }
    EXPECT_EQ(answered, round_lines::count * rounds);
    EXPECT_GE(at_once, settled / 2) << "keep-alives of settled lines waited for the writes before them";
}

// A received SMS is acknowledged once its row is committed, also when it came
// while the writes before it were under way.
TEST_P(AfterCommit, SmsAcknowledgedOnlyOnceItsRowIsCommitted) {
    // The second edition stores each SMS over a connection it opens for it:
    // slow through the relay, so fewer rounds.
    constexpr int rounds = 6;
    distant_daemon daemon(GetParam());
    ASSERT_TRUE(daemon.d->wait_ready(10000)) << daemon.d->errors();
    int checked = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto text_of = [&](int i) { return "m-" + round_lines::name(i) + "-" + std::to_string(round); };
        auto sms = [&](int i) {
            return wire::receive(round, round_lines::name(i), round_lines::password(i), "+4930" + std::to_string(i),
                                 text_of(i));
        };
        ASSERT_TRUE(daemon.lines.round(daemon.d->port(), sms, 1, [&](int i, const std::string& text, double) {
            EXPECT_EQ(text, "RECEIVE " + std::to_string(round) + " OK") << round_lines::name(i);
            EXPECT_EQ(value(*daemon.db, "select count(*) from receive where msg='" + text_of(i) + "'"), "1")
                << round_lines::name(i) << "'s SMS of round " << round << " was acknowledged before it was stored";
            ++checked;
        })) << "round " << round << tail_of(daemon.d->trace());
    }
    EXPECT_EQ(checked, round_lines::count * rounds);
}

ZORV_BOTH_EDITIONS(AfterCommit);
