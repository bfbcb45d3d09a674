// The load engine of zorv-gwsim: its line lists, its repeat of unacknowledged
// SMS, and a small load against the real daemon stored exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdexcept>

#include "e2e.h"
#include "fleet.h"
#include "test_env.h"

namespace {

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<gwsim::credentials>& c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : c) out.emplace_back(x.name, x.password);
    return out;
}

}  // namespace

TEST(Fleet, LinesFromPatternAndFile) {
    EXPECT_EQ(pairs(gwsim::credentials_from_pattern("gw%04d", "pw%d", 9, 2)),
              (std::vector<std::pair<std::string, std::string>>{{"gw0009", "pw9"}, {"gw0010", "pw10"}}));
    EXPECT_EQ(pairs(gwsim::credentials_from_pattern("line", "fixed", 1, 1)),
              (std::vector<std::pair<std::string, std::string>>{{"line", "fixed"}}));

    temp_dir dir;
    std::ofstream(dir.file("lines")) << "# name password\n\nalpha secret\n  beta,pw2\r\ngamma\tp3  extra\n";
    EXPECT_EQ(pairs(gwsim::credentials_from_file(dir.file("lines"))),
              (std::vector<std::pair<std::string, std::string>>{{"alpha", "secret"}, {"beta", "pw2"}, {"gamma", "p3"}}));
    std::ofstream(dir.file("broken")) << "alpha secret\nbeta\n";
    EXPECT_THROW(gwsim::credentials_from_file(dir.file("broken")), std::runtime_error);
    EXPECT_THROW(gwsim::credentials_from_file(dir.file("missing")), std::runtime_error);
}

TEST(Fleet, SourceAddressesFromText) {
    const uint32_t first = 0x7f000001;   // 127.0.0.1
    EXPECT_EQ(gwsim::sources_from_text("127.0.0.1"), (std::vector<uint32_t>{first}));
    EXPECT_EQ(gwsim::sources_from_text("127.0.0.1-127.0.0.3"), (std::vector<uint32_t>{first, first + 1, first + 2}));
    EXPECT_EQ(gwsim::sources_from_text("127.0.0.9,127.0.0.255-127.0.1.0,127.0.0.2"),
              (std::vector<uint32_t>{first + 8, 0x7f0000ff, 0x7f000100, first + 1}));
    for (const char* wrong : {"", "127.0.0.1,", "127.0.0.3-127.0.0.1", "10.0.0.1", "127.0.0.1-10.0.0.1", "localhost",
                              "127.0.0.1-", "127.0.0.256"})
        EXPECT_THROW(gwsim::sources_from_text(wrong), std::runtime_error) << wrong;
}

// A stand-in daemon that ignores the first RECEIVE of every serial: the line
// sends it again after the repeat time, and it counts once.
TEST(Fleet, UnacknowledgedSmsIsRepeatedUntilAcknowledged) {
    udp_peer daemon;
    gwsim::fleet f(gwsim::credentials_from_pattern("gw%d", "pw", 1, 2));
    gwsim::load_options o;
    o.daemon_port = daemon.port();
    o.keepalive_budget = 0;
    o.sms_count = 4;
    o.sms_outstanding = 4;
    o.repeat_after = 0.05;
    o.duration = 5;
    o.settle = 0;
    std::map<std::string, int> seen;   // datagram -> times received
    o.keep_going = [&](const gwsim::load_stats& s) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(daemon.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
            std::string d(buf, static_cast<size_t>(n));
            if (++seen[d] < 2) continue;
            std::string reply = "RECEIVE " + d.substr(8, d.find(';') - 8) + " OK";   // "RECEIVE:<serial>;..."
            sendto(daemon.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        return s.sms_sent < 4 || s.outstanding_sms > 0;
    };
    gwsim::load_stats s = f.run(o);
    EXPECT_EQ(s.sms_sent, 4);
    EXPECT_EQ(s.sms_answered, 4);
    EXPECT_EQ(s.sms_repeated, 4);
    EXPECT_EQ(s.sms_lost, 0);
    ASSERT_EQ(seen.size(), 4u);   // four distinct SMS: serials are never reused on a line
    for (const auto& [d, times] : seen) EXPECT_EQ(times, 2) << d;
}

// A stand-in daemon that answers gw1's keep-alive at once and gw2's only after
// gw2 gave it up, and every SMS only when repeated: the events tell each
// keep-alive and SMS with its times, and the late answer is counted as late.
TEST(Fleet, EventsTellEveryKeepaliveAndSmsWithItsTimes) {
    udp_peer daemon;
    gwsim::fleet f(gwsim::credentials_from_pattern("gw%d", "pw", 1, 2));
    gwsim::load_options o;
    o.daemon_port = daemon.port();
    o.keepalive_budget = 2;
    o.keepalive_timeout = 0.2;
    o.sms_count = 2;
    o.sms_outstanding = 2;
    o.srcnum_pattern = "555%02d";
    o.repeat_after = 0.1;
    o.duration = 5;
    o.settle = 0;
    std::vector<gwsim::line_event> events;
    std::vector<std::string> srcnums;   // string_views of the events live only during the call
    o.on_event = [&](const gwsim::line_event& e) {
        events.push_back(e);
        srcnums.emplace_back(e.srcnum);
    };
    std::map<std::string, int> seen;
    std::optional<std::pair<sockaddr_in, std::string>> held;   // gw2's keep-alive answer, sent late
    auto start = std::chrono::steady_clock::now();
    o.keep_going = [&](const gwsim::load_stats& s) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(daemon.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
            std::string d(buf, static_cast<size_t>(n));
            if (d.starts_with("req:")) {
                std::string reply = "reg:" + d.substr(4, d.find(';') - 4) + ";status:200;";
                if (d.find("id:gw2;") != std::string::npos) held.emplace(from, reply);
                else sendto(daemon.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            } else if (++seen[d] >= 2) {
                std::string reply = "RECEIVE " + d.substr(8, d.find(';') - 8) + " OK";
                sendto(daemon.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        if (held && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
            sendto(daemon.fd(), held->second.data(), held->second.size(), 0,
                   reinterpret_cast<const sockaddr*>(&held->first), sizeof held->first);
            held.reset();
        }
        return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800) || s.outstanding_sms > 0;
    };
    gwsim::load_stats s = f.run(o);
    EXPECT_EQ(s.ka_answered, 1);
    EXPECT_EQ(s.ka_unanswered, 1);
    EXPECT_EQ(s.ka_late, 1);
    EXPECT_EQ(s.sms_answered, 2);

    using kind = gwsim::line_event::kind;
    auto of = [&](kind k, size_t line) {
        std::vector<size_t> at;
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].what == k && events[i].line == line) at.push_back(i);
        return at;
    };
    for (size_t line : {0u, 1u}) {
        auto sent = of(kind::keepalive_sent, line);
        auto closed = of(line == 0 ? kind::keepalive_answered : kind::keepalive_given_up, line);
        ASSERT_EQ(sent.size(), 1u) << line;
        ASSERT_EQ(closed.size(), 1u) << line;
        const gwsim::line_event &a = events[sent[0]], &b = events[closed[0]];
        EXPECT_EQ(a.serial, b.serial);
        EXPECT_EQ(a.sent, b.sent);
        EXPECT_LE(b.sent, b.at);
        EXPECT_EQ(b.ok, line == 0);
        if (line == 1) {
            EXPECT_GE(b.at - b.sent, 0.2);
        }
    }
    // The two SMS, one from each line, each acknowledged after its repetition.
    for (size_t line : {0u, 1u}) {
        auto sent = of(kind::sms_sent, line), answered = of(kind::sms_answered, line);
        ASSERT_EQ(sent.size(), 1u) << line;
        ASSERT_EQ(answered.size(), 1u) << line;
        EXPECT_EQ(srcnums[sent[0]], "5550" + std::to_string(line));
        EXPECT_EQ(srcnums[answered[0]], srcnums[sent[0]]);
        EXPECT_EQ(events[answered[0]].serial, events[sent[0]].serial);
        EXPECT_EQ(events[answered[0]].sent, events[sent[0]].at);
        EXPECT_GE(events[answered[0]].at - events[answered[0]].sent, 0.1);
        EXPECT_TRUE(events[answered[0]].ok);
    }
    EXPECT_TRUE(of(kind::sms_given_up, 0).empty() && of(kind::sms_given_up, 1).empty());
}

// The real daemon: lines inserted by the engine register, their SMS land in
// the inbox exactly once, and every keep-alive is answered.
class FleetLoad : public testing::TestWithParam<edition> {};

TEST_P(FleetLoad, AgainstTheDaemonIsStoredExactlyOnce) {
    test_worker db;
    settings s = test_db_settings();
    auto lines = gwsim::credentials_from_pattern("load%02d", "pw%02d", 1, 5);
    gwsim::database target{s.mysqlhost, s.user, s.password, s.dbname, 3306};
    EXPECT_EQ(gwsim::insert_lines(target, lines, 1), 5);
    EXPECT_EQ(gwsim::insert_lines(target, lines, 1), 0);   // rows already there are kept
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();

    gwsim::fleet f(lines);
    gwsim::load_options o;
    o.daemon_port = d.port();
    o.duration = 10;
    o.settle = 0;
    gwsim::load_stats reg = f.run(o);
    EXPECT_EQ(reg.ka_answered, 5);
    EXPECT_EQ(reg.ka_refused, 0);

    // Keep-alives back to back beside the SMS; the run ends once every SMS
    // is acknowledged (at most 20 s), whatever the machine's speed: 3 lines
    // that resend as soon as they are answered would otherwise take the
    // CPU the second edition's own connection per SMS needs.
    o.keepalive_outstanding = 3;
    o.keepalive_budget = 60;
    o.sms_outstanding = 4;
    o.sms_count = 40;
    o.duration = 20;
    o.settle = 5;
    gwsim::load_stats load = f.run(o);
    EXPECT_GT(load.ka_answered, 0);
    EXPECT_EQ(load.ka_unanswered + load.ka_refused, 0);
    EXPECT_EQ(load.sms_sent, 40);
    EXPECT_EQ(load.sms_answered, 40);
    EXPECT_EQ(load.sms_lost, 0);
    EXPECT_EQ(value(*db, "select count(*) from receive"), "40");
    EXPECT_EQ(value(*db, "select count(distinct zorvname) from receive"), "5");
    EXPECT_EQ(value(*db, "select sum(alive) from zorv"), "5");
}

ZORV_BOTH_EDITIONS(FleetLoad);

// `count` lines named by `pattern` (passwords pw1, pw2, ...) in table zorv,
// and the daemon started on the test database.
struct lines_and_daemon {
    test_worker db;
    std::vector<gwsim::credentials> lines;
    std::unique_ptr<daemon_process> daemon;
    lines_and_daemon(const char* pattern, int count) : lines(gwsim::credentials_from_pattern(pattern, "pw%d", 1, count)) {
        settings s = test_db_settings();
        gwsim::database target{s.mysqlhost, s.user, s.password, s.dbname, 3306};
        EXPECT_EQ(gwsim::insert_lines(target, lines, 1), count);
        s.phpport = free_udp_port();
        daemon = std::make_unique<daemon_process>("zorvcron", s);
        EXPECT_TRUE(daemon->wait_ready()) << daemon->errors();
    }
    // Every line registers with one keep-alive.
    gwsim::load_options options() const {
        gwsim::load_options o;
        o.daemon_port = daemon->port();
        o.duration = 10;
        o.settle = 0;
        return o;
    }
};

// Lines spread over two source addresses: the daemon answers the lines at
// either address, and records each line's own address.
TEST(FleetSources, LinesOnTwoAddressesRegisterAndAreAnswered) {
    lines_and_daemon env("src%d", 3);
    auto& db = env.db;
    gwsim::fleet f(env.lines, gwsim::sources_from_text("127.0.0.1,127.0.0.2"));
    gwsim::load_options o = env.options();
    gwsim::load_stats reg = f.run(o);
    EXPECT_EQ(reg.ka_answered, 3);
    EXPECT_EQ(reg.ka_refused + reg.ka_unanswered, 0);
    EXPECT_EQ(rows(*db, "select name,host,alive from zorv order by name"),
              (std::vector<std::vector<std::string>>{
                  {"src1", "127.0.0.1", "1"}, {"src2", "127.0.0.2", "1"}, {"src3", "127.0.0.1", "1"}}));

    // One SMS per line, each acknowledged to its own address.
    o.keepalive_budget = 0;
    o.sms_outstanding = 3;
    o.sms_count = 3;
    o.duration = 5;
    o.settle = 2;
    gwsim::load_stats sms = f.run(o);
    EXPECT_EQ(sms.sms_answered, 3);
    EXPECT_EQ(sms.sms_lost + sms.sms_repeated, 0);
    EXPECT_EQ(rows(*db, "select zorvname,count(*) from receive group by zorvname order by zorvname"),
              (std::vector<std::vector<std::string>>{{"src1", "1"}, {"src2", "1"}, {"src3", "1"}}));
}

// Lines sharing sockets: one socket for the two addresses, each line still
// at an address and port of its own, and answered there.
TEST(FleetSources, LinesSharingASocketPerAddressPairAreToldApart) {
    lines_and_daemon env("shr%d", 5);
    auto& db = env.db;
    gwsim::fleet f(env.lines, gwsim::sources_from_text("127.0.0.1,127.0.0.2"), gwsim::line_sockets::shared);
    EXPECT_EQ(f.socket_count(), 3u);
    gwsim::load_options o = env.options();
    gwsim::load_stats reg = f.run(o);
    EXPECT_EQ(reg.ka_answered, 5);
    EXPECT_EQ(reg.ka_refused + reg.ka_unanswered, 0);
    auto where = rows(*db, "select name,host,port from zorv order by name");
    ASSERT_EQ(where.size(), 5u);
    for (size_t i = 0; i < where.size(); ++i) {
        EXPECT_EQ(where[i][1], i % 2 ? "127.0.0.2" : "127.0.0.1") << where[i][0];
        // Lines 2k and 2k+1 share socket k, so its port.
        if (i % 2) {
            EXPECT_EQ(where[i][2], where[i - 1][2]) << where[i][0];
        } else if (i > 0) {
            EXPECT_NE(where[i][2], where[i - 1][2]) << where[i][0];
        }
    }

    // Two SMS per line, each acknowledged to its own line.
    o.keepalive_budget = 0;
    o.sms_outstanding = 10;
    o.sms_count = 10;
    o.duration = 5;
    o.settle = 2;
    gwsim::load_stats sms = f.run(o);
    EXPECT_EQ(sms.sms_answered, 10);
    EXPECT_EQ(sms.sms_lost + sms.sms_repeated + sms.sms_refused, 0);
    EXPECT_EQ(value(*db, "select group_concat(concat(zorvname,':',n) order by zorvname) from "
                         "(select zorvname,count(*) n from receive group by zorvname) c"),
              "shr1:2,shr2:2,shr3:2,shr4:2,shr5:2");
}

// The zorv-gwsim command: lines it inserts are loaded by the daemon at once
// (it sends "zorv"); a run whose keep-alives are all refused fails and says why.
TEST(GwsimCommand, NewLinesAreReloadedAndAllRefusedFails) {
    test_worker db;
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    daemon_process d("zorvcron", s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    const std::vector<std::string> run = {built_program("zorv-gwsim"), "--pattern", "cli%d", "pw%d", "--count", "3",
                                          "--port", std::to_string(s.phpport), "--keepalive-interval", "0",
                                          "--duration", "3", "--quiet"};
    std::vector<std::string> with_db = run;
    for (const std::string& w : {std::string("--db-host"), s.mysqlhost, std::string("--db-password"), s.password})
        with_db.push_back(w);
    const std::string refused = "zorv-gwsim: every keep-alive was refused (3: ";

    struct case_ {
        const char* what;
        const std::vector<std::string>* words;
        const char* before;   // a statement run first
        bool learn_first;     // a run first, whose result is not judged
        int status;
        std::vector<std::string> says, never;
    };
    const case_ cases[] = {
        {"unknown lines", &run, "", false, 1,
         {refused + "3 with a name and password the daemon does not know, 0 of lines without a zorv row)"}, {}},
        {"inserted and reloaded", &with_db, "", false, 0,
         {"zorv-gwsim: 3 zorv rows inserted (3 lines)\n", "zorv-gwsim: provider 1 inserted into table prov\n",
          "zorv-gwsim: the daemon reloaded its lines\n"},
         {refused}},
        {"already there: no reload", &with_db, "", false, 0, {"zorv-gwsim: 0 zorv rows inserted (3 lines)\n"},
         {"reloaded", "provider 1 inserted", refused}},
        {"rows gone, registry kept", &run, "delete from zorv", true, 1,
         {refused + "0 with a name and password the daemon does not know, 3 of lines without a zorv row)"}, {}},
    };
    for (const auto& c : cases) {
        if (*c.before) sql(*db, c.before);
        // The daemon learns that a row is gone from the line's next write; a
        // keep-alive answered from memory while that write is under way is
        // still accepted. The run after it is refused throughout.
        if (c.learn_first) run_command(*c.words);
        command_result r = run_command(*c.words);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        for (const std::string& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << c.what << "\n" << r.err;
        for (const std::string& part : c.never) EXPECT_EQ(r.err.find(part), std::string::npos) << c.what << "\n" << r.err;
    }
}
