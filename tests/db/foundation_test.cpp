// The database layer, the router and the main loop against the test database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "db/later.h"
#include "db/mysql.h"
#include "net/datagram.h"
#include "loop/main_loop.h"
#include "loop/router.h"
#include "net/udp.h"
#include "test_env.h"
#include "wire.h"

namespace {

datagram from_address(const char* address, int port, const std::string& text) {
    datagram d;
    d.bytes = text;
    d.from = make_addr(address, port);
    return d;
}

}  // namespace

TEST(Database, SuccessfulStatementIsTimedAndReported) {
    test_worker t;
    ASSERT_EQ(db_query(t->db, "insert into prov (prov) values ('a')"), 0);
    std::string err = t.err.text();
    EXPECT_NE(err.find("db_query(): mysql: "), std::string::npos) << err;
    EXPECT_NE(err.find("us, ok:[insert into prov (prov) values ('a')]\n"), std::string::npos) << err;

    t.err.clear();
    ASSERT_EQ(db_query(t->db, "select sleep(0.015)"), 0);
    err = t.err.text();
    size_t large = err.find("large query:");
    ASSERT_NE(large, std::string::npos) << err;
    EXPECT_GE(std::atol(err.c_str() + large + 12), 15000);
    EXPECT_LT(large, err.find("cost: "));
}

TEST(Database, SecondEditionReportsAboveOneMillisecond) {
    test_worker t(edition::alt);
    ASSERT_EQ(db_query(t->db, "select sleep(0.002)"), 0);
    EXPECT_NE(t.err.text().find("large query:"), std::string::npos);
}

TEST(Database, FailingStatementGivesNoneAndIsReported) {
    test_worker t;
    EXPECT_EQ(db_query(t->db, "update no_such_table set x=1"), -1);
    db_result r = db_query_store_result(t->db, "select x from no_such_table");
    EXPECT_FALSE(r);
    EXPECT_FALSE(db_fetch_row(r));
    EXPECT_EQ(db_num_rows(r), 0u);
    EXPECT_NE(t.err.text().find("mysql error [select x from no_such_table] "), std::string::npos);
}

// Writes kept for later reach the server before the next statement, in their
// order, as one text with one commit; each is told the rows it matched. One
// that fails has the others sent one by one, so that only it is missing.
TEST(Database, WritesKeptForLaterGoTogetherInOrderBeforeTheNextStatement) {
    test_worker t;
    std::vector<long> matched;
    auto keep = [&](const std::string& sql) {
        db_write_later(t->db, sql, [&](long m, unsigned long long) { matched.push_back(m); });
    };
    auto commits = [&] {
        db_result r = db_query_store_result(t->db, "show session status like 'Com_commit'");
        return db_fetch_row(r).text(1);
    };
    std::string commits_before = commits();
    uint64_t statements_before = t->db.counters.statements;
    keep("insert into prov (id,prov) values (1,'a')");
    keep("update prov set prov='b' where id=1");
    keep("update prov set prov='c' where id=99");
    EXPECT_EQ(db_writes_kept(t->db), 3u);
    EXPECT_EQ(value(*connect_quietly(t->cfg), "select count(*) from prov"), "0") << "sent before their time";
    db_result r = db_query_store_result(t->db, "select prov from prov where id=1");
    EXPECT_EQ(db_fetch_row(r).text(0), "b");
    EXPECT_EQ(matched, (std::vector<long>{1, 1, 0}));
    EXPECT_EQ(t->db.counters.statements - statements_before, 2u);   // the writes as one, and the read
    EXPECT_EQ(std::stol(commits()), std::stol(commits_before) + 1);

    matched.clear();
    keep("insert into prov (id,prov) values (2,'d')");
    keep("insert into prov (id,prov) values (1,'twice')");
    keep("insert into prov (id,prov) values (3,'e')");
    db_send_later(t->db);
    EXPECT_EQ(matched, (std::vector<long>{1, -1, 1}));
    EXPECT_EQ(value(*t, "select group_concat(id,prov order by id) from prov"), "1b,2d,3e");
    EXPECT_EQ(db_writes_kept(t->db), 0u);

    // A write with a key leaves out the kept write of the same key.
    matched.clear();
    auto keep_as = [&](const std::string& sql, const std::string& key) {
        db_write_later(t->db, sql, [&](long m, unsigned long long) { matched.push_back(m); }, key);
    };
    keep_as("update prov set prov='x' where id=2", "2");
    keep("update prov set prov='y' where id=3");
    keep_as("update prov set prov='z' where id=2", "2");
    EXPECT_EQ(db_writes_kept(t->db), 2u);
    db_send_later(t->db);
    EXPECT_EQ(matched, (std::vector<long>{1, 1, 1}));   // the left-out write is told with the one after it
    EXPECT_EQ(value(*t, "select group_concat(id,prov order by id) from prov"), "1b,2z,3y");
}

TEST(Database, EscapingKeepsTextVerbatimAndNullIsAbsent) {
    test_worker t;
    std::string buf = "x:";
    db_escape_string(t->db, buf, "O'Brien");
    EXPECT_EQ(buf, "x:O\\'Brien");
    const std::string hostile = "O'Brien\\\"; drop table zorv; -- \xe2\x82\xac";
    ASSERT_EQ(db_query(t->db, "insert into prov (prov, inter) values ('%s', NULL)", esc(t->db, hostile).c_str()), 0);
    db_result r = db_query_store_result(t->db, "select prov, inter, id from prov");
    ASSERT_EQ(db_num_rows(r), 1u);
    db_row row = db_fetch_row(r);
    EXPECT_EQ(row.text(0), hostile);
    EXPECT_TRUE(row.is_null(1));
    EXPECT_EQ(row.text(1), "");
    EXPECT_EQ(row.integer(1), 0);
    EXPECT_EQ(row.integer(2), 1);
    EXPECT_FALSE(db_fetch_row(r));
}

TEST(Database, LargeStatementIsSentWhole) {
    test_worker t;
    std::string text(400 * 1000, 'a');
    text += "END";
    ASSERT_EQ(db_query(t->db, "insert into message (tel) values ('%s')", esc(t->db, text).c_str()), 0);
    EXPECT_EQ(value(*t, "select length(tel) from message"), std::to_string(text.size()));
    EXPECT_EQ(value(*t, "select right(tel, 3) from message"), "END");
}

TEST(Database, DisableFlagKeepsItsValueWithoutARow) {
    test_worker t;
    t->disable_status = 7;
    set_disable_status(*t);
    EXPECT_EQ(t->disable_status, 7);
    sql(*t, "insert into `system` (disable_status) values (1)");
    set_disable_status(*t);
    EXPECT_EQ(t->disable_status, 1);
}

TEST(Router, FrontEndCommandsAnsweredOnLoopback) {
    test_worker t;
    udp_peer front;
    sql(*t, "insert into `system` (disable_status) values (3)");
    for (const char* cmd : {"CRON", "CRONJOB", "AUTO_SEND", "zorv", "report_init", "recharge", "SYSTEM_SAVE"}) {
        front.send(t.port(), cmd);
        ASSERT_TRUE(serve_one(*t)) << cmd;
        EXPECT_EQ(front.recv(), "OK") << cmd;
    }
    EXPECT_EQ(t->disable_status, 3);
    EXPECT_NE(t.out.text().find("recharge!\n"), std::string::npos);

    front.send(t.port(), "cron");   // matches nothing and carries no number
    ASSERT_TRUE(serve_one(*t));
    EXPECT_FALSE(front.recv(100));
}

TEST(Router, HeadValueRepliesAndPasswordMaskedInTrace) {
    test_worker t;
    udp_peer gw;
    const std::pair<const char*, const char*> cases[] = {
        {"STATE:3;id:gw;password:topsecret;gsm_remain_state:x", "STATE 3 OK"},
        {"REMAIN:3;", "REMAIN 3 OK"},
        {"NUMRECORD:12;", "NUMRECORD 12 OK"},
    };
    for (auto [text, reply] : cases) {
        gw.send(t.port(), text);
        ASSERT_TRUE(serve_one(*t));
        EXPECT_EQ(gw.recv(), reply) << text;
    }
    std::string trace = t.out.text();
    EXPECT_NE(trace.find("**** STATE:3;id:gw;password:****;gsm_remain_state:x ****\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("topsecret"), std::string::npos);
    EXPECT_NE(t.err.text().find("NUMRECORD:12"), std::string::npos);
}

TEST(Router, EveryPrefixReachesItsHandler) {
    test_worker t;
    udp_peer peer;
    const std::string refused = " ERROR not find this id:, or password error";
    const std::pair<const char*, std::string> cases[] = {
        {"RECEIVE:1;", "<none>"},   // cut short: the handler drops it
        {"DELIVER:2;", "DELIVER 2 OK"},
        {"STATE:3;", "STATE 3 OK"},
        {"REMAIN:4;", "REMAIN 4 OK"},
        {"RECORD:5;", "RECORD 5" + refused},
        {"USSN:6;", "USSN 6" + refused},
        {"EXPIRY:7;", "EXPIRY 7" + refused},
        {"NUMRECORD:8;", "NUMRECORD 8 OK"},
        {"CRONJOB", "OK"},
        {"AUTO_SEND", "OK"},
        {"request", "reg:0;status:404;"},
        {"zorvX", "OK"},
        {"report_init", "OK"},
        {"CELLINFO:9;", "CELLINFO 9" + refused},
        {"CGATT:10;", "CGATT 10" + refused},
        {"BCCH:11;", "BCCH 11" + refused},
        {"HANGUX:12;", "HANGUX 12 OK"},
        {"recharge", "OK"},
        {"START", "OK"},
        {"SYSTEM_SAVE", "OK"},
        {"cron", "<none>"},
        {"Receive:13;", "<none>"},   // prefixes are compared case-sensitively
    };
    for (const auto& [text, reply] : cases) {
        peer.send(t.port(), text);
        ASSERT_TRUE(serve_one(*t)) << text;
        EXPECT_EQ(peer.recv(100).value_or("<none>"), reply) << text;
    }
    // STATUS is answered with the metrics text; "STATU" is no STATUS.
    peer.send(t.port(), "STATUS please");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(peer.recv(100).value_or("<none>").rfind("# HELP zorvcron_info ", 0), 0u);
    peer.send(t.port(), "STATU");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_FALSE(peer.recv(100));
}

TEST(Router, UntrustedFrontEndCommandsAreDroppedWithoutEffect) {
    test_worker t;
    // Keep the worker's socket on the loopback device, so nothing could leave
    // this machine even if a reply were sent to the foreign sender.
    ASSERT_EQ(setsockopt(t->phpsock.fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    sql(*t, "insert into `system` (disable_status) values (1)");
    sql(*t, "insert into zorv (name, password, alive) values ('gw', 'pw', 1)");
    for (const char* cmd : {"CRON", "SYSTEM_SAVE", "zorv", "START 77 127.0.0.1 9000"}) {
        datagram d = from_address("192.0.2.10", 5000, cmd);
        EXPECT_EQ(route_datagram(*t, d, {}), route_outcome::handled);
        EXPECT_TRUE(d.text().empty()) << cmd;   // an untrusted CRON must not trigger the scheduler
        EXPECT_FALSE(t->loop.scheduler_wanted) << cmd;
    }
    EXPECT_EQ(t->disable_status, 0);
    EXPECT_EQ(value(*t, "select alive from zorv"), "1");
    EXPECT_TRUE(t->phphead.empty());

    t->cfg.trusted.push_back(inet_addr("192.0.2.10"));
    datagram d = from_address("192.0.2.10", 5000, "SYSTEM_SAVE");
    route_datagram(*t, d, {});
    EXPECT_EQ(t->disable_status, 1);
}

namespace {

// Whether relay `id` is open: a datagram from its endpoint reaches the
// registering program (which also counts as traffic for the idle limit).
bool relay_open(test_worker& t, const udp_peer& endpoint, const udp_peer& program, int id) {
    const std::string probe = "PING " + std::to_string(id);
    endpoint.send(t.port(), probe);
    if (!serve_one(*t)) return false;
    return program.recv(100) == probe;
}

}  // namespace

TEST(Relay, ForwardsBothWaysUntilDone) {
    test_worker t;
    udp_peer program, endpoint("127.0.0.2");
    program.send(t.port(), "START 77 127.0.0.2 " + std::to_string(endpoint.port()));
    ASSERT_TRUE(serve_one(*t));
    ASSERT_EQ(program.recv(), "OK");

    // The endpoint (127.0.0.2) talks back: goes to the registering program.
    endpoint.send(t.port(), "HELLO 77 from endpoint");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(program.recv(), "HELLO 77 from endpoint");

    // The program (127.0.0.1, any port) goes to the named endpoint.
    udp_peer program_other_port;
    program_other_port.send(t.port(), std::string("DATA 77 x\0y", 11));
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(endpoint.recv(), std::string("DATA 77 x\0y", 11));

    endpoint.send(t.port(), "DONE 77");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(program.recv(), "DONE 77");
    EXPECT_FALSE(relay_open(t, endpoint, program, 77));
}

TEST(Relay, BadAddressMakesNoEntryAndIdleEntriesExpireAfter1200Seconds) {
    test_worker t;
    udp_peer program, endpoint("127.0.0.2");
    for (const char* cmd : {"START 5 not-an-address 9000", "START 5 0.0.0.0 9000", "START 5 127.0.0.2"}) {
        program.send(t.port(), cmd);
        ASSERT_TRUE(serve_one(*t));
        EXPECT_EQ(program.recv(), "OK") << cmd;
    }
    EXPECT_FALSE(relay_open(t, endpoint, program, 5));

    for (const char* cmd : {"START 6 127.0.0.2 9000", "START 7 127.0.0.2 9000"}) {
        program.send(t.port(), cmd);
        ASSERT_TRUE(serve_one(*t));
        ASSERT_EQ(program.recv(), "OK");
    }
    // A second identical START is answered and does not count as traffic.
    t->clock.advance(10);
    program.send(t.port(), "START 7 127.0.0.2 9000");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(program.recv(), "OK");

    t->clock.advance(1190);
    run_scheduler_if_due(*t);
    EXPECT_TRUE(relay_open(t, endpoint, program, 6));   // idle for 1200 s
    t->clock.advance(1);
    run_scheduler_if_due(*t);
    EXPECT_FALSE(relay_open(t, endpoint, program, 7));   // idle for 1201 s since its first START
}

TEST(MainLoop, CronTriggersTheSchedulerUntilAnotherDatagram) {
    test_worker t;
    udp_peer front;
    t->loop.last = t->now();
    t->loop.interval = 30;
    front.send(t.port(), "CRON");
    ASSERT_TRUE(serve_one(*t));
    t->clock.advance(5);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now());    // ran because of CRON
    front.send(t.port(), "req:1;");
    ASSERT_TRUE(serve_one(*t));
    t->clock.advance(5);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now() - 5);  // not due: 5 s since the last run
    t->clock.advance(25);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now());    // 30 s since the last run
}

class MainLoopInEachEdition : public testing::TestWithParam<edition> {};

TEST_P(MainLoopInEachEdition, ReceivedSmsTriggersTheSchedulerUntilAnotherDatagram) {
    const edition ed = GetParam();
    test_worker t(ed);
    udp_peer gw;
    t->loop.last = t->now();
    t->loop.interval = 30;
    gw.send(t.port(), wire::receive(1, "nobody", "x", "1", "2", "hi"));   // refused, still a RECEIVE
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw.recv().value_or("<none>"), "RECEIVE 1 ERROR not find this id:nobody, or password error");
    t->clock.advance(5);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now());   // ran because of RECEIVE
    t->clock.advance(5);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now());   // and again: RECEIVE is still the latest datagram
    // An empty datagram cannot be read: the latest is no RECEIVE any more.
    gw.send(t.port(), "");
    ASSERT_TRUE(serve_one(*t));
    t->clock.advance(5);
    run_scheduler_if_due(*t);
    EXPECT_EQ(t->loop.last, t->now() - 5);
}

TEST(MainLoop, SecondEditionSkipsThePassForStartWithZeroValues) {
    test_worker t(edition::alt);
    udp_peer front;
    front.send(t.port(), "START 0 127.0.0.2 9000");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_FALSE(front.recv(100));
    EXPECT_TRUE(t->phphead.empty());
    datagram d = from_address("127.0.0.1", 5, "HELLO 0");
    EXPECT_EQ(route_datagram(*t, d, {}), route_outcome::skip_pass);

    test_worker m;
    datagram e = from_address("127.0.0.1", 5, "HELLO 0");
    EXPECT_EQ(route_datagram(*m, e, {}), route_outcome::handled);
}

TEST(Relay, EndpointOnTheProgramsOwnAddressGetsEverythingFromThatAddress) {
    test_worker t;
    udp_peer program, endpoint;   // both on 127.0.0.1
    program.send(t.port(), "START 78 127.0.0.1 " + std::to_string(endpoint.port()));
    ASSERT_TRUE(serve_one(*t));
    ASSERT_EQ(program.recv(), "OK");
    // Ports are not compared: the endpoint's own datagrams come back to it.
    for (const udp_peer* from : {&program, &endpoint}) {
        from->send(t.port(), "DATA 78");
        ASSERT_TRUE(serve_one(*t));
        EXPECT_EQ(endpoint.recv(), "DATA 78");
        EXPECT_FALSE(program.recv(50));
    }
    // DONE from the program's side is forwarded, then the relay ends.
    program.send(t.port(), "DONE 78");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(endpoint.recv(), "DONE 78");
    program.send(t.port(), "DATA 78");
    ASSERT_TRUE(serve_one(*t));
    EXPECT_FALSE(endpoint.recv(50));
}

ZORV_BOTH_EDITIONS(MainLoopInEachEdition);
