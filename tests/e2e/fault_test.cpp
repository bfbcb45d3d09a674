// The real binary under faults: the database stopped or restarted, the worker
// killed in the middle of a send run, a flood of malformed datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>

#include "db/mysql.h"
#include "e2e.h"
#include "fleet.h"
#include "gwsim.h"
#include "test_env.h"
#include "wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends one keep-alive and waits for its answer.
std::string keepalive_answer(const gwsim::gateway& g, int port, int serial, int timeout_ms = 5000) {
    g.keepalive(port, serial, "LOGIN", "5550100");
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[512];
    while (clock_type::now() < until) {
        pollfd p{g.fd(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(g.fd(), buf, sizeof buf, 0);
        std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (reply.starts_with("reg:" + std::to_string(serial) + ";")) return reply;
    }
    return "<none>";
}

// The first datagram that reaches `g` within the time-out.
std::string first_reply(const gwsim::gateway& g, int timeout_ms) {
    pollfd p{g.fd(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "<none>";
    char buf[512];
    ssize_t n = recv(g.fd(), buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Every fault for both editions: the second one stores every SMS over a
// connection of its own and its scheduler backs off for up to minutes while
// the database is away.
class Fault : public testing::TestWithParam<edition> {};

TEST_P(Fault, DatabaseStoppedFor20SecondsLosesAndDoublesNoSms) {
    private_database db;
    auto conn = connect_quietly(db.daemon_settings());
    auto lines = gwsim::credentials_from_pattern("line%d", "pw-%d", 0, 3);
    for (const auto& l : lines)
        sql(*conn, "insert into zorv(name,password,provider) values('" + l.name + "','" + l.password + "',1)");
    gwsim::fleet fleet(lines);
    gwsim::gateway stranger("stranger", "pw-s");   // not registered
    settings s = db.daemon_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    auto worker_before = d.worker();
    gwsim::load_options hello;   // one keep-alive per line; the run ends when all are answered
    hello.daemon_port = d.port();
    hello.duration = 10;
    hello.settle = 1;
    gwsim::load_stats registered = fleet.run(hello);
    ASSERT_EQ(registered.ka_answered, 3) << registered.summary();

    // The lines receive an SMS every 700 ms each and repeat every one not
    // acknowledged every 1.5 s: before, during and after the outage, and
    // until every one is acknowledged.
    gwsim::load_options o;
    o.daemon_port = d.port();
    o.keepalive_budget = 0;
    o.sms_rate = 3 / 0.7;
    o.repeat_after = 1.5;
    o.repeat_limit = 1000;
    o.duration = 24;
    o.settle = 180;
    bool stopped = false, refused_stranger = false, restarted = false;
    std::string stranger_reply;
    o.keep_going = [&](const gwsim::load_stats& st) {
        if (!stopped && st.elapsed >= 2) stopped = db.stop();
        if (stopped && stranger_reply.empty() && st.elapsed >= 12) {
            // Still answering in the middle of the outage: a stranger is refused from the registry.
            stranger.send_raw(d.port(), wire::receive(7, "stranger", "pw-s", "1", "x"));
            stranger_reply = first_reply(stranger, 3000);
            refused_stranger = true;
        }
        if (refused_stranger && !restarted && st.elapsed >= 22) restarted = db.restart();
        return !restarted || st.elapsed < 24 || st.outstanding_sms > 0;
    };
    gwsim::load_stats run = fleet.run(o);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(stranger_reply, "RECEIVE 7 ERROR not find this id:stranger, or password error");

    // Every SMS (each with a number of its own) acknowledged and stored exactly once.
    EXPECT_GT(run.sms_sent, 3 * 30) << run.summary();
    EXPECT_GT(run.sms_repeated, 0) << run.summary();
    EXPECT_EQ(run.sms_answered, run.sms_sent) << run.summary();
    EXPECT_EQ(run.sms_lost + run.sms_refused, 0) << run.summary();
    const std::string sent = std::to_string(run.sms_sent);
    EXPECT_EQ(value(*conn, "select count(*) from receive"), sent);
    EXPECT_EQ(value(*conn, "select count(distinct srcnum) from receive"), sent);

    gwsim::load_stats after = fleet.run(hello);
    EXPECT_EQ(after.ka_answered, 3) << after.summary();
    EXPECT_EQ(d.worker(), worker_before);
}


namespace {

// A message of `count` numbers for provider p1, queued for the scheduler.
void queue_message(worker& conn, int count) {
    std::string tels;
    for (int i = 0; i < count; ++i) tels += (i ? "," : "") + std::to_string(301 + i);
    sql(conn, "insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    sql(conn, "insert into message(type,msg,tel,prov,crontime) values(3,'Dinner at 8','" + tels + "','p1',1)");
}

}  // namespace

TEST_P(Fault, DatabaseRestartedDuringASendRunLeavesTheMessageClosed) {
    private_database db;
    auto conn = connect_quietly(db.daemon_settings());
    gwsim::gateway a("line1", "pw-one"), b("line2", "pw-two");
    std::vector<gwsim::gateway*> fleet{&a, &b};
    for (gwsim::gateway* g : fleet)
        sql(*conn, "insert into zorv(name,password,provider) values('" + g->name() + "','" + g->password() + "',1)");
    settings s = db.daemon_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    auto worker_before = d.worker();
    for (gwsim::gateway* g : fleet) g->keepalive(d.port(), 1);
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return value(*conn, "select sum(alive) from zorv") == "2"; }, 5000));

    queue_message(*conn, 12);
    udp_peer front_end;
    front_end.send(d.port(), "CRON");
    auto confirmed = [&] { return a.confirmed.size() + b.confirmed.size(); };
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return confirmed() >= 4; }, 10000)) << d.trace();
    ASSERT_EQ(value(*conn, "select `over` from message"), "1");

    ASSERT_TRUE(db.stop());
    ASSERT_TRUE(db.restart());
    bool closed = gwsim::serve_until(
        fleet, [&] { return value(*conn, "select `over` from message") == "2"; }, 60000);
    EXPECT_TRUE(closed) << d.trace().substr(d.trace().size() > 4000 ? d.trace().size() - 4000 : 0);
    EXPECT_EQ(d.worker(), worker_before);
    EXPECT_TRUE(process_alive(*worker_before));
    // The end of the run leaves once the closing commit is done, so it may
    // reach the lines just after the row shows it.
    EXPECT_TRUE(gwsim::serve_until(fleet, [&] { return a.done_count + b.done_count >= 2; }, 2000));
    EXPECT_EQ(a.done_count + b.done_count, 2);
    // Every number was handed out; what was confirmed while the database was
    // back is in the send log, nothing twice.
    EXPECT_EQ(value(*conn, "select count(*) from sends"), "12");
    EXPECT_EQ(value(*conn, "select count(distinct telnum) from sends"), "12");
}

TEST_P(Fault, WorkerKilledDuringASendRunIsReplacedAndSendsNothingTwice) {
    test_worker db;
    gwsim::gateway a("line1", "pw-one"), b("line2", "pw-two");
    std::vector<gwsim::gateway*> fleet{&a, &b};
    // Each line confirms two numbers, then falls silent: the run stays open.
    for (gwsim::gateway* g : fleet) {
        sql(*db, "insert into zorv(name,password,provider) values('" + g->name() + "','" + g->password() + "',1)");
        g->on_send = [g](const gwsim::send_request&) {
            return gwsim::send_reply{g->confirmed.size() < 2 ? gwsim::answer::ok : gwsim::answer::silent};
        };
    }
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    for (gwsim::gateway* g : fleet) g->keepalive(d.port(), 1);
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return value(*db, "select sum(alive) from zorv") == "2"; }, 5000));

    queue_message(*db, 10);
    udp_peer front_end;
    front_end.send(d.port(), "CRON");
    ASSERT_TRUE(gwsim::serve_until(
        fleet, [&] { return value(*db, "select count(*) from sends where `over`=1") == "4"; }, 10000));
    ASSERT_EQ(value(*db, "select `over` from message"), "1");
    auto first = d.worker();
    ASSERT_TRUE(first);
    ASSERT_EQ(kill(*first, SIGKILL), 0);

    std::optional<pid_t> second;
    for (int i = 0; i < 500 && (!second || *second == *first); ++i) {
        sleep_ms(20);
        second = d.worker(0);
    }
    ASSERT_TRUE(second && *second != *first);
    ASSERT_TRUE(d.wait_ready());
    EXPECT_EQ(value(*db, "select `over` from message"), "2");
    // The new worker's scheduler runs (CRON) and finds nothing to send again.
    // (What the killed worker sent before its end is read first.)
    for (gwsim::gateway* g : fleet) g->serve(100);
    size_t sends_before = a.sends.size() + b.sends.size(), msgs_before = a.texts.size() + b.texts.size();
    front_end.send(d.port(), "CRON");
    gwsim::serve_until(fleet, [] { return false; }, 1500);
    EXPECT_EQ(a.sends.size() + b.sends.size(), sends_before);
    EXPECT_EQ(a.texts.size() + b.texts.size(), msgs_before);
    EXPECT_EQ(value(*db, "select count(*) from sends"), "10");
    EXPECT_EQ(value(*db, "select count(*) from (select telnum from sends group by telnum having count(*)>1) t"), "0");
    EXPECT_EQ(value(*db, "select count(*) from sends where `over`=1"), "4");
}

namespace {

// Datagrams of every gateway format with credentials that never authenticate.
std::vector<std::string> malformed_datagrams(size_t count) {
    const std::vector<std::string> formats = {
        "req:7;id:line1;pass:wrong-B;num:5550100;signal:20;gsm_status:LOGIN;voip_status:LOGIN;voip_state:IDLE;"
        "remain_time:60;imei:1;imsi:2;iccid:3;pro:Net;x:0;disable_status:1;",
        wire::receive(7, "line1", "wrong-B", "+4917012345", "+49170", "hello; there"),
        wire::receive(7, "nobody", "secret-A", "+4917012345", "hello"),
        wire::deliver(7, "line1", "wrong-B", 3, 0),
        wire::state(7, "line1", "wrong-B", "BUSY"),
        wire::ussn(7, "line1", "wrong-B", "Your balance is 5"),
        wire::record(7, "line1", "wrong-B", 1, "5550100"),
        wire::expiry(7, "line1", "wrong-B", 30),
        "CELLINFO:7;id:line1;password:wrong-B;cell:12 34",
        "CGATT:7;id:nobody;password:secret-A;cgatt:1",
        "BCCH:7;id:line1;password:wrong-B;bcch:5",
        "HANGUP:7;id:line1;password:wrong-B",
        "REMAIN:7;", "NUMRECORD:12;",
        "USSD 1804289383 Your balance is 12.50 EUR@@",
        "OK 65542 3 17\n", "ERROR 65542 3 failed:21\n", "WAIT 65542 3\n", "PASSWORD 6\n", "SEND 6\n",
        "set_num 1804289383 ok",
    };
    const std::vector<std::string> front_end = {"CRON", "AUTO_SEND", "zorv", "report_init", "recharge", "START",
                                                "SYSTEM_SAVE"};
    std::mt19937 rng(20261215);
    std::vector<std::string> out;
    auto add = [&](std::string d) {
        for (const std::string& f : front_end)
            if (d.compare(0, f.size(), f) == 0) return;   // trusted commands from loopback are not malformed input
        out.push_back(std::move(d));
    };
    for (const std::string& f : formats) {
        for (size_t cut = 0; cut <= f.size(); ++cut) add(f.substr(0, cut));   // cut at every byte, so at every field
        for (size_t at = 0; at < f.size(); ++at)
            if (f[at] == ':' || f[at] == ' ') {
                add(f.substr(0, at + 1) + std::string(5000, 'x') + f.substr(at + 1));   // an over-long field
                add(f.substr(0, at + 1) + std::string(40, '\0') + f.substr(at + 1));     // NUL bytes in it
            }
    }
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 99);
    while (out.size() < count) {
        int kind = pick(rng);
        std::string d;
        if (kind < 40) {   // random bytes
            d.resize(static_cast<size_t>(pick(rng) < 3 ? 5000 : pick(rng) * 3));
            for (char& c : d) c = static_cast<char>(byte(rng));
        } else {           // a format with a few bytes changed, NUL included
            d = formats[static_cast<size_t>(pick(rng)) % formats.size()];
            for (int k = pick(rng) % 4 + 1; k > 0; --k) d[static_cast<size_t>(byte(rng)) % d.size()] =
                static_cast<char>(pick(rng) < 30 ? 0 : byte(rng));
            if (kind > 95) d += std::string(5000, ';');
        }
        add(std::move(d));
    }
    out.resize(count);
    return out;
}

}  // namespace

TEST_P(Fault, HundredThousandMalformedDatagramsWriteNothingAndKeepAlivesAreAnswered) {
    test_worker db;
    sql(*db, "insert into zorv(name,password,provider,voip_state) values('line1','secret-A',1,'IDLE')");
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    auto worker_before = d.worker();
    gwsim::gateway probe("line1", "secret-A");
    ASSERT_EQ(keepalive_answer(probe, d.port(), 1), "reg:1;status:200;");
    const std::string line_columns =
        "select name,password,provider,voip_state,num,imei,imsi,iccid,carrier,remain_time,last_call_record_id,"
        "CELLINFO,CGATT,BCCH,bal,auto_num_c from zorv";
    auto line_before = rows(*db, line_columns);

    std::vector<std::string> flood = malformed_datagrams(100000);
    udp_peer attacker;
    int answered = 0;
    for (size_t i = 0; i < flood.size(); ++i) {
        attacker.send(d.port(), flood[i]);
        if (i % 1000 == 999) {
            int serial = static_cast<int>(i / 1000) + 2;
            if (keepalive_answer(probe, d.port(), serial, 20000) == "reg:" + std::to_string(serial) + ";status:200;")
                ++answered;
        }
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(d.worker(), worker_before);
    for (const char* table : {"receive", "record", "USSD", "sends", "message", "recharge_card"})
        EXPECT_EQ(value(*db, std::string("select count(*) from ") + table), "0") << table;
    EXPECT_EQ(rows(*db, line_columns), line_before);
}

ZORV_BOTH_EDITIONS(Fault);
