// The worker's counters move as datagrams of each kind arrive and as the
// subsystems work; a trusted STATUS datagram is answered with them, an
// untrusted one with nothing; the metrics file is written every 15 seconds.
// The gauges the alerts read: send results by provider, the due messages a
// scheduler pass leaves waiting, the time since the last keep-alive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>

#include "db/mysql.h"
#include "dispatch_fixture.h"
#include "e2e.h"
#include "metrics/report.h"
#include "net/datagram.h"
#include "net/datagram_kinds.h"
#include "loop/main_loop.h"
#include "loop/router.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd_fixture.h"
#include "wire.h"

namespace {

// An unknown name fails the test but not the run: ADD_FAILURE is not fatal, and the 0 returned
// keeps the caller's array access in range.
size_t kind_index(std::string_view kind) {
    for (size_t i = 0; i < datagram_kind_count; ++i)
        if (datagram_kind_names[i] == kind) return i;
    ADD_FAILURE() << "no datagram kind " << kind;
    return 0;
}


// The line reports error 21 for its first number and sends every other.
void fail_first_number(gwsim::gateway& g) {
    // The flag lives in the lambda, hence `mutable`. It belongs to this gateway alone and is never
    // reset, so a gateway driven through several runs still fails just one number.
    g.on_send = [failed = false](const gwsim::send_request&) mutable {
        if (failed) return gwsim::send_reply{};
        failed = true;
        return gwsim::send_reply{gwsim::answer::error_code, 21};
    };
}

}  // namespace

// One worker takes the whole table, so its counters add up from row to row and each row is judged
// against a copy taken just before it.
TEST(Metrics, EveryDatagramKindIsCounted) {
    test_worker t;
    add_line(t, 1, 1);
    udp_peer peer;
    // Left is the datagram, right the counter that must move. The odd rows fix how loosely a kind
    // is matched: HANGUX still counts as HANGUP, while STATUs with a small last letter is not
    // STATUS and falls to "other", as does text that names no kind at all.
    const std::pair<const char*, const char*> cases[] = {
        {"RECEIVE:1;", "RECEIVE"},     {"DELIVER:2;", "DELIVER"},     {"STATE:3;", "STATE"},
        {"REMAIN:4;", "REMAIN"},       {"RECORD:5;", "RECORD"},       {"USSN:6;", "USSN"},
        {"EXPIRY:7;", "EXPIRY"},       {"NUMRECORD:8;", "NUMRECORD"}, {"CRON", "CRON"},
        {"AUTO_SEND", "AUTO_SEND"},    {"req:1;", "req"},             {"report_init", "report_init"},
        {"CELLINFO:9;", "CELLINFO"},   {"CGATT:10;", "CGATT"},        {"BCCH:11;", "BCCH"},
        {"HANGUX:12;", "HANGUP"},      {"recharge", "recharge"},      {"START", "START"},
        {"SYSTEM_SAVE", "SYSTEM_SAVE"}, {"STATUS", "STATUS"},         {"OK 5 6 7", "other"},
        {"STATUs", "other"},           {"zorv", "zorv"},
    };
    for (const auto& [text, kind] : cases) {
        auto before = t->metrics.datagrams;
        peer.send(t.port(), text);
        ASSERT_TRUE(serve_one(*t)) << text;
        // Whatever the worker answered is thrown away here, so that it does not pile up in the
        // peer's socket over the rows.
        peer.drain(20);
        auto expected = before;
        ++expected[kind_index(kind)];
        // The whole array is compared, not one element, so a datagram that also moved some other
        // kind's counter fails as well.
        EXPECT_EQ(t->metrics.datagrams, expected) << text << " as " << kind;
    }
}

TEST(Metrics, RefusedLoginsAndReceivedSms) {
    test_worker t;
    add_line(t, 1, 1);
    udp_peer gw;
    // The three numbers are running totals after the row, not what the row itself adds.
    struct case_ { std::string text; uint64_t refused, stored, repeated; };
    // Traced down the table: the wrong password makes refused 1, the first SMS makes stored 1, and
    // its repeat moves only repeated. The SMS with a wrong password and the report from the
    // unknown id bring refused to 3, and the SMS from 556 brings stored to 2.
    const case_ cases[] = {
        {wire::keepalive(1, "gw1", "pw1", "num:1;"), 0, 0, 0},
        {wire::keepalive(2, "gw1", "wrong"), 1, 0, 0},
        {wire::receive(7, "gw1", "pw1", "555", "hello"), 1, 1, 0},
        {wire::receive(7, "gw1", "pw1", "555", "hello"), 1, 1, 1},   // the gateway repeats it
        {wire::receive(8, "gw1", "nope", "555", "x"), 2, 1, 1},
        {"DELIVER:3;id:ghost;password:pw1;sms_no:1;state:0;", 3, 1, 1},
        {wire::receive(9, "gw1", "pw1", "556", "again"), 3, 2, 1},
    };
    for (const auto& c : cases) {
        gw.send(t.port(), c.text);
        ASSERT_TRUE(serve_one(*t)) << c.text;
        gw.drain(20);
        EXPECT_EQ(t->metrics.auth_refused, c.refused) << c.text;
        EXPECT_EQ(t->metrics.sms_stored, c.stored) << c.text;
        EXPECT_EQ(t->metrics.sms_repeated, c.repeated) << c.text;
    }
    // Neither the repeated SMS nor the refused one may leave a row, so the table agrees with the
    // stored counter.
    EXPECT_EQ(value(*t, "select count(*) from receive"), "2");
}

// Two lines are registered and one of them sends a keep-alive, so that registered (2) and online
// (1) differ and cannot be mistaken for each other in the answer. The same request is then made
// from outside and during a send run.
TEST(Metrics, StatusIsAnsweredToTrustedSendersOnly) {
    test_worker t;
    add_line(t, 1, 1);
    add_line(t, 2, 1);
    udp_peer front;
    // This keep-alive puts the first line online, and it is also the one datagram behind the "req"
    // count of 1 below.
    front.send(t.port(), wire::keepalive(1, "gw1", "pw1", "num:1;"));
    ASSERT_TRUE(serve_one(*t));
    front.drain(20);

    front.send(t.port(), "STATUS");
    ASSERT_TRUE(serve_one(*t));
    auto reply = front.recv(500);
    ASSERT_TRUE(reply);
    std::string text = *reply;
    EXPECT_EQ(metrics_sample(text, "zorvcron_datagrams_total{kind=\"STATUS\"}"), "1");   // counted before the answer
    EXPECT_EQ(metrics_sample(text, "zorvcron_datagrams_total{kind=\"req\"}"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_lines_registered"), "2");
    EXPECT_EQ(metrics_sample(text, "zorvcron_lines_online"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_send_run_active"), "0");
    EXPECT_EQ(metrics_sample(text, "zorvcron_db_up"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_info{edition=\"zorvcron\"}"), "1");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("# TYPE zorvcron_db_statement_duration_seconds histogram\n"), std::string::npos);
    EXPECT_FALSE(front.recv(100)) << "one datagram";
    // The keep-alive above carried this password to the worker; the answer must not give it out.
    EXPECT_EQ(text.find("pw1"), std::string::npos);

    // From a foreign address: dropped like every front-end command, nothing sent.
    ASSERT_EQ(setsockopt(t->phpsock.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    // The peer can send from its own address only, so the foreign datagram is built by hand and
    // given straight to the router, without passing through the socket.
    datagram d;
    d.bytes = "STATUS";
    d.from = make_addr("192.0.2.10", 5000);
    // Dropped still means handled: the router has dealt with the datagram, and its text is
    // emptied, so a caller that goes on to look at it finds nothing to act on.
    EXPECT_EQ(route_datagram(*t, d, {}), route_outcome::handled);
    EXPECT_TRUE(d.text().empty());
    EXPECT_NE(t.out.text().find("drop front-end command from untrusted 192.0.2.10"), std::string::npos);
    // Counting comes before the trust check: the answered request made 1, this dropped one makes
    // 2.
    EXPECT_EQ(t->metrics.datagrams[kind_index("STATUS")], 2u);

    // Inside a send run it is answered as well.
    std::vector<zorv_slot> slots(1);
    t->run.zorvhead = slots;
    front.send(t.port(), "STATUS");
    // The callback is called directly instead of through serve_one, so the test first waits until
    // the datagram has reached the socket.
    ASSERT_TRUE(readable(t->phpsock.fd, 1000));
    phpsock_callback(*t, route_context::send_run(slots));
    auto in_run = front.recv(500);
    ASSERT_TRUE(in_run);
    EXPECT_EQ(metrics_sample(*in_run, "zorvcron_send_run_active"), "1");
    // `slots` is local to this test, so the run state is emptied before it goes out of scope.
    t->run.zorvhead = {};
}

TEST(Metrics, StatementsFailuresAndTheirTimes) {
    test_worker t;
    // Setting up the worker may already have run statements, so everything below is a difference
    // from this copy.
    db_counters before = t->db.counters;
    ASSERT_EQ(db_query(t->db, "update zorv set alive=0 where id=0"), 0);
    ASSERT_TRUE(db_query_store_result(t->db, "select 1"));
    EXPECT_NE(db_query(t->db, "select * from no_such_table"), 0);
    EXPECT_FALSE(db_query_store_result(t->db, "select nothing from nowhere"));
    EXPECT_EQ(t->db.counters.statements - before.statements, 4u);
    EXPECT_EQ(t->db.counters.statements_failed - before.statements_failed, 2u);
    // Which bucket a statement lands in depends on how fast the machine is, so just the sum over
    // the buckets is checked. A sum of 2 also shows that a statement goes into a single bucket,
    // and that the two failed ones were counted but not timed.
    uint64_t timed = 0, timed_before = 0;
    for (size_t b = 0; b < t->db.counters.statement_buckets.size(); ++b) {
        timed += t->db.counters.statement_buckets[b];
        timed_before += before.statement_buckets[b];
    }
    EXPECT_EQ(timed - timed_before, 2u);
    // The db_up gauge follows the outcome of the latest statement, not the state of the
    // connection: the failed select turns it to 0 although the connection still works, and the
    // next statement that succeeds turns it back to 1.
    EXPECT_TRUE(t->db.counters.last_statement_failed);
    EXPECT_EQ(metrics_sample(metrics_text(*t), "zorvcron_db_up"), "0");
    ASSERT_EQ(db_query(t->db, "do 1"), 0);
    EXPECT_EQ(metrics_sample(metrics_text(*t), "zorvcron_db_up"), "1");
}

// Of two USSD commands one is answered and the other times out. After that a background command
// with no answer goes through its resends until it is given up.
TEST(Metrics, UssdAndBackgroundCommands) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    auto request = [&](std::string_view code) {
        return ussd_request{.cmd = code, .name = l.name, .password = l.password, .zorvid = l.id, .provider = 1,
                            .host = "127.0.0.1", .port = l.peer->port(), .kind = kind_balance, .delay = -1};
    };
    ASSERT_TRUE(auto_ussd_calloc(*t, request("*100#")));
    ASSERT_TRUE(auto_ussd_calloc(*t, request("*101#")));
    auto first = parse_sent(*l.peer->recv());
    // Taking the second command off the peer proves that it was sent, and leaves the peer empty
    // for the count of background datagrams further down.
    ASSERT_TRUE(first && l.peer->recv());
    EXPECT_EQ(t->metrics.ussd_sent, 2u);
    EXPECT_EQ(metrics_sample(metrics_text(*t), "zorvcron_ussd_commands_waiting"), "2");
    answer(t, *first, "Your balance is 3.00");
    EXPECT_EQ(t->metrics.ussd_answered, 1u);
    // The answered command has already left the list, so the timeout finds just the second one:
    // timed_out becomes 1, not 2, and the list is empty.
    t->clock.advance(31);
    ussd_timeout_check(*t, t->now());
    EXPECT_EQ(t->metrics.ussd_timed_out, 1u);
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());

    ASSERT_EQ(background_cmd_calloc(*t, l.id, "reset_num", nullptr, 0), 0);
    EXPECT_EQ(t->metrics.background_sent, 1u);
    // With no answer, checks 6 seconds apart send the command again twice. The third check sends
    // nothing and gives up, which is why 3 appears twice: one first send and two resends, the same
    // three datagrams the peer holds.
    for (uint64_t sent : {2u, 3u, 3u}) {
        t->clock.advance(6);
        background_cmd_check(*t, t->now());
        EXPECT_EQ(t->metrics.background_sent, sent);
    }
    EXPECT_EQ(t->metrics.background_given_up, 1u);
    EXPECT_EQ(l.peer->drain().size(), 3u);
    background_cmd_check(*t, t->now() + 60);   // given up: never sent again
    EXPECT_TRUE(l.peer->drain().empty());
}

TEST(Metrics, ScriptsStartedAndFailed) {
    test_worker t;
    temp_dir bin;
    {
        // The inner block closes the file before it is used: the text has to be flushed, and Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream f(bin.file("php"));
        f << "#!/bin/sh\nexit 0\n";
    }
    chmod(bin.file("php").c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin.path().c_str(), 1);
    send_mail(*t, "ops@example.test", "subject", "body");
    temp_dir empty;
    // With no php anywhere on the PATH the start itself fails. Such a script counts as failed and
    // not as started, so both counters end at 1.
    setenv("PATH", empty.path().c_str(), 1);
    send_mail(*t, "ops@example.test", "subject", "body");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(t->metrics.scripts_started, 1u);
    EXPECT_EQ(t->metrics.scripts_failed, 1u);
}

// Four numbers go out through two gateways, and the second one reports an error for the first
// number it gets. That number is sent again and confirmed, so there are five results: 4 confirmed
// and 1 error.
TEST(Metrics, SendRunCountsQueuedNumbersAndResults) {
    test_worker t;
    add_provider(*t, 1, "p1", "", "");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    fail_first_number(b);
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    add_message(*t, "type,msg,tel,prov,total,crontime", "4,'hi','301,302,303,304','1',2,1");
    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    // Numbers are counted when the run opens, before the gateways have answered anything.
    EXPECT_EQ(t->metrics.numbers_queued, 4u);
    run.exchange();
    run.finish();
    EXPECT_EQ(t->metrics.sends_confirmed, 4u);
    EXPECT_EQ(t->metrics.sends_error, 1u);
    EXPECT_EQ(value(*t, "select count(*) from sends where `over`=1"), "4");
}

// The first tick writes at once. After that the counter is raised by hand, so the number read back
// from the file shows whether it was written again: old at 14 seconds, new at 15.
TEST(Metrics, FileIsWrittenEvery15SecondsOfTheWorkersClock) {
    test_worker t;
    temp_dir dir;
    t->cfg.metrics_file = dir.file("zorvcron.prom");
    metrics_file_tick(*t);
    std::string first = read_file(t->cfg.metrics_file);
    EXPECT_NE(first.find("# TYPE zorvcron_datagrams_total counter\n"), std::string::npos);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::ifstream(t->cfg.metrics_file + ".tmp").good());

    ++t->metrics.sms_stored;
    t->clock.advance(14);
    metrics_file_tick(*t);
    EXPECT_EQ(metrics_sample(read_file(t->cfg.metrics_file), "zorvcron_sms_received_total"), "0");
    t->clock.advance(1);
    metrics_file_tick(*t);
    EXPECT_EQ(metrics_sample(read_file(t->cfg.metrics_file), "zorvcron_sms_received_total"), "1");

    // The main loop's passes write it too.
    ++t->metrics.sms_stored;
    t->clock.advance(15);
    // A timeout of 0 keeps the pass from waiting for input.
    t->loop.timeout = 0;
    ASSERT_EQ(main_loop_pass(*t), 0);
    EXPECT_EQ(metrics_sample(read_file(t->cfg.metrics_file), "zorvcron_sms_received_total"), "2");

    // A file that cannot be written is reported once, not every 15 seconds.
    t->cfg.metrics_file = dir.file("missing/zorvcron.prom");
    // Each tick comes 15 seconds after the one before, so all three are due to write and all three
    // fail.
    for (int i = 0; i < 3; ++i) {
        t->clock.advance(15);
        metrics_file_tick(*t);
    }
    std::string errors = t.err.text();
    // The full message is looked for first; then the search goes on one character later for its
    // opening words alone, so a second report in any wording after them would be found.
    size_t first_report = errors.find("metrics file " + t->cfg.metrics_file + " not written: No such file or directory");
    ASSERT_NE(first_report, std::string::npos) << errors;
    EXPECT_EQ(errors.find("metrics file", first_report + 1), std::string::npos);
}

// Provider 1 has two gateways and one of them fails its first number; provider 2 has one. The
// first message gives provider 1 three confirmed sends and one error, the second gives provider 2
// one confirmed send, and the totals without a provider are the sums, 4 and 1.
TEST(Metrics, SendResultsAreCountedByTheLinesProvider) {
    test_worker t;
    add_provider(*t, 1, "p1", "", "");
    add_provider(*t, 2, "p2", "", "");
    gwsim::gateway a1("gwa1", "pa1"), a2("gwa2", "pa2"), b("gwb", "pb");
    fail_first_number(a2);
    add_gateway(*t, 1, a1, 1);
    add_gateway(*t, 2, a2, 1);
    add_gateway(*t, 3, b, 2);
    add_message(*t, "type,msg,tel,prov,total,crontime", "4,'hi','301,302,303','1',1,1");
    add_message(*t, "type,msg,tel,prov,total,crontime", "4,'hi','401','2',1,2");
    // Each turn takes one message to its end, and gets all three gateways because either message
    // may be the one picked.
    for (int message = 0; message < 2; ++message) {
        run_driver run{t, {&a1, &a2, &b}};
        run.run_to_end();
    }
    std::string text = metrics_text(*t);
    const std::pair<const char*, const char*> expected[] = {
        {R"(zorvcron_provider_sends_total{provider="1",outcome="confirmed"})", "3"},
        {R"(zorvcron_provider_sends_total{provider="1",outcome="error"})", "1"},
        {R"(zorvcron_provider_sends_total{provider="2",outcome="confirmed"})", "1"},
        {R"(zorvcron_provider_sends_total{provider="2",outcome="error"})", "0"},
        {R"(zorvcron_sends_total{outcome="confirmed"})", "4"},
        {R"(zorvcron_sends_total{outcome="error"})", "1"},
    };
    for (const auto& [sample, v] : expected) EXPECT_EQ(metrics_sample(text, sample), v) << sample;
}

TEST(Metrics, DueMessagesThePassLeavesWaiting) {
    test_worker t;
    add_provider(*t, 1, "p1", "", "");
    // Fixed once, so that the messages keep their distance from each other when the clock is moved
    // later.
    const long now = t->now();
    auto message = [&](long crontime, int over) {
        // `over` needs its backticks, since OVER is a reserved word in MySQL.
        add_message(*t, "type,msg,tel,prov,crontime,`over`",
                    "4,'hi','301','1'," + std::to_string(crontime) + "," + std::to_string(over));
    };
    message(now - 600, 0);
    message(now - 60, 0);
    message(now + 600, 0);   // not due yet
    message(now - 900, 2);   // sent long ago
    auto gauges = [&] {
        std::string text = metrics_text(*t);
        return metrics_sample(text, "zorvcron_messages_due") + "/" +
               metrics_sample(text, "zorvcron_messages_due_oldest_age_seconds");
    };
    // Two messages are already due, but the gauges are filled by a scheduler pass and none has run
    // yet.
    EXPECT_EQ(gauges(), "0/0");

    // No line online: both due messages wait.
    picked_message m;
    EXPECT_EQ(open_run(*t, m), 60);
    EXPECT_EQ(gauges(), "2/600");
    t->clock.advance(10);
    // No pass ran in between: the count is the one the last pass left, while the age is worked out
    // from the clock when the metrics are read, so 600 becomes 610.
    EXPECT_EQ(gauges(), "2/610");

    // The oldest one's run opens: the other still waits.
    gwsim::gateway a("gwa", "pa");
    add_gateway(*t, 1, a, 1);
    run_driver run{t, {&a}};
    ASSERT_TRUE(run.open());
    // The message 600 seconds overdue has been taken; the one left was due 60 seconds before
    // `now`, and the clock has moved 10 since, which makes 70.
    EXPECT_EQ(gauges(), "1/70");
    run.exchange();
    run.finish();

    // The front end gives the due one up: the pass finds only one not yet due.
    sql(*t, "update message set `over`=2 where `over`=0 and crontime<=" + std::to_string(now));
    // The last open message is due at now + 600 and the clock stands at now + 10, so the pass asks
    // to be called again in 590 seconds.
    EXPECT_EQ(open_run(*t, m), 590);
    EXPECT_EQ(gauges(), "0/0");
}

TEST(Metrics, SecondsSinceTheLastKeepAliveOfAnyLine) {
    test_worker t;
    add_line(t, 1, 1);
    // The start time is what the age counts from until a keep-alive is accepted, so it is pinned
    // to the test's clock.
    t->metrics.worker_start = t->now();
    udp_peer gw;
    auto keepalive = [&](const std::string& text) {
        gw.send(t.port(), text);
        ASSERT_TRUE(serve_one(*t));
        gw.drain(20);
    };
    auto age = [&] { return metrics_sample(metrics_text(*t), "zorvcron_last_keepalive_age_seconds"); };
    t->clock.advance(40);
    EXPECT_EQ(age(), "40");   // none yet: since the worker started
    // A refused login is no sign of a working line, so the age must stay at 40; the accepted one
    // after it brings it to 0.
    keepalive(wire::keepalive(1, "gw1", "wrong"));
    EXPECT_EQ(age(), "40");
    keepalive(wire::keepalive(2, "gw1", "pw1", "num:1;"));
    EXPECT_EQ(age(), "0");
    t->clock.advance(7);
    EXPECT_EQ(age(), "7");
}
