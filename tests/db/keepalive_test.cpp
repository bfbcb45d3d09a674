// Keep-alive answers, rows and registry entries; SIM changes; offline marking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <poll.h>

#include "lines/background_cmd.h"
#include "loop/db_wait.h"
#include "gateway_env.h"
#include "wire.h"

namespace {

const std::string full_tail =
    ";num:5551234;signal:23;gsm_status:LOGIN;voip_status:REG;voip_state:IDLE;remain_time:120;"
    "imei:IMEI1;imsi:IMSI1;iccid:ICC1;pro:Carrier X;x:y;disable_status:0;";

// alive, num, signal, gsm_status, voip_status, voip_state, imei, imsi, iccid, carrier, remain_time, login written
std::vector<std::string> row_state(worker& w, int id) {
    return rows(w, "select alive,num,`signal`,gsm_status,voip_status,voip_state,imei,ifnull(imsi,'NULL'),iccid,"
                   "carrier,remain_time,gsm_login_time_t>0 and gsm_login_time is not null from zorv where id=" +
                       std::to_string(id))[0];
}

// Lines gw0, gw1, … (passwords pw0, pw1, …) in table zorv and the registry.
void add_lines(test_worker& t, int count) {
    for (int i = 0; i < count; ++i) add_zorv(*t, "gw" + std::to_string(i), "pw" + std::to_string(i));
    zorvka_init(*t);
}

// A whole keep-alive of line gwI with its signal.
std::string line_keepalive(int i, int serial, int signal) {
    return wire::keepalive(serial, "gw" + std::to_string(i), "pw" + std::to_string(i),
                           "num:555" + std::to_string(i) + ";signal:" + std::to_string(signal) +
                               ";gsm_status:LOGIN;voip_status:REG;voip_state:IDLE;remain_time:-1;imei:I;imsi:S;"
                               "iccid:C;pro:P;");
}

struct layout_case {
    const char* name;
    std::string datagram;
    std::string reply;
    std::vector<std::string> row;
    std::string entry_num;
    bool detection;
};

}  // namespace

TEST(Keepalive, FieldLayouts) {
    const std::vector<std::string> untouched{"0", "", "", "", "", "", "", "NULL", "", "", "-1", "0"};
    const layout_case cases[] = {
        {"all fields", "req:7;id:gw1;pass:pw1" + full_tail, "reg:7;status:200;",
         {"1", "5551234", "23", "LOGIN", "REG", "IDLE", "IMEI1", "IMSI1", "ICC1", "Carrier X", "120", "1"}, "5551234",
         false},
        {"cut short after signal", wire::keepalive(8, "gw1", "pw1", "num:555;signal:23"), "reg:8;status:200;",
         {"1", "555", "0", "", "", "", "", "", "", "", "-1", "0"}, "555", false},
        {"fewer fields", wire::keepalive(9, "gw1", "pw1", "num:555;signal:5;"), "reg:9;status:200;",
         {"1", "555", "5", "", "", "", "", "", "", "", "-1", "0"}, "555", false},
        {"key out of place, empty value", wire::keepalive(10, "gw1", "pw1", "number:555;signal:;gsm_status:LOGIN;"),
         "reg:10;status:200;", {"1", "", "0", "LOGIN", "", "", "", "", "", "", "-1", "1"}, "", true},
        {"LOGOUT keeps the number in memory", wire::keepalive(11, "gw1", "pw1", "num:555;signal:5;gsm_status:LOGOUT;"),
         "reg:11;status:200;", {"1", "", "5", "LOGOUT", "", "", "", "", "", "", "-1", "0"}, "555", false},
        {"login in lower case", wire::keepalive(12, "gw1", "pw1", "num:;signal:5;gsm_status:login;"), "reg:12;status:200;",
         {"1", "", "5", "login", "", "", "", "", "", "", "-1", "0"}, "", false},
        {"exhausted time, over-long number",
         "req:13;id:gw1;pass:pw1;num:" + std::string(40, '9') + ";signal:1;gsm_status:x;voip_status:;voip_state:;"
         "remain_time:0;",
         "reg:13;status:200;", {"1", std::string(31, '9'), "1", "x", "", "", "", "", "", "", "0", "0"},
         std::string(31, '9'), false},
        {"unreadable serial", "req:x;id:gw1;pass:pw1;", "reg:0;status:200;",
         {"1", "", "0", "", "", "", "", "", "", "", "-1", "0"}, "", false},
        {"wrong password", "req:14;id:gw1;pass:PW1" + full_tail, "reg:14;status:404;", untouched, "", false},
        {"unknown name", "req:15;id:gw9;pass:pw1" + full_tail, "reg:15;status:404;", untouched, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_worker t;
        udp_peer gw;
        int id = add_zorv(*t, "gw1", "pw1");
        zorvka_init(*t);
        EXPECT_EQ(exchange(t, gw, c.datagram), c.reply);
        EXPECT_EQ(row_state(*t, id), c.row);
        ka_entry& e = entry_of(*t, id);
        EXPECT_EQ(e.num, c.entry_num);
        bool accepted = c.reply.find("status:200") != std::string::npos;
        EXPECT_EQ(e.keepalive_time, accepted ? t->now() : 0);
        EXPECT_EQ(e.port, accepted ? gw.port() : 0);
        EXPECT_EQ(e.host, accepted ? "127.0.0.1" : "");
        if (accepted) {
            EXPECT_EQ(value(*t, "select concat(host,':',port,':',keepalive_time_t) from zorv"),
                      "127.0.0.1:" + std::to_string(gw.port()) + ":" + std::to_string(t->now()));
        }
        EXPECT_EQ(t.out.text().find("number detection") != std::string::npos, c.detection);
        EXPECT_EQ(t.out.text().find("pw1"), std::string::npos);
        EXPECT_TRUE(queued_commands(t, gw).empty());
    }
}

// The registry answers a keep-alive without reading the row; a row gone since
// the rebuild shows when the keep-alive's write finds none: answered 304, and
// the next keep-alives at once, with nothing written.
TEST(Keepalive, RowGoneSinceTheRebuildIsAnswered304AndNothingWritten) {
    test_worker t;
    udp_peer gw;
    int id = add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    sql(*t, "update zorv set name='renamed'");
    EXPECT_EQ(exchange(t, gw, "req:3;id:gw1;pass:pw1" + full_tail), "reg:3;status:304;");
    t.err.clear();
    EXPECT_EQ(exchange(t, gw, "req:4;id:gw1;pass:pw1" + full_tail), "reg:4;status:304;");
    EXPECT_EQ(t.err.text().find("update zorv"), std::string::npos) << "written again";
    EXPECT_EQ(value(*t, "select concat(alive,host,ifnull(imsi,'NULL')) from zorv"), "0NULL");
    EXPECT_EQ(entry_of(*t, id).keepalive_time, t->now());
}

// While a statement waits for the database, keep-alives are answered from the
// registry (known, unknown) and held with the other datagrams; their pass then
// writes the row and answers nothing again, and the rest is served in order.
TEST(Keepalive, AnsweredFromMemoryWhileAStatementWaitsThenWrittenByItsPass) {
    test_worker t;
    udp_peer gw, stranger;
    add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    serve_lines_while_db_waits(*t);
    gw.send(t.port(), "req:21;id:gw1;pass:pw1" + full_tail);
    stranger.send(t.port(), "req:22;id:gw9;pass:pw1" + full_tail);
    gw.send(t.port(), "STATE:5;");
    db_result slept = db_query_store_result(t->db, "select sleep(1)");
    ASSERT_TRUE(slept);
    EXPECT_EQ(gw.drain(0), std::vector<std::string>{"reg:21;status:200;"}) << "answered during the statement";
    EXPECT_EQ(stranger.drain(0), std::vector<std::string>{"reg:22;status:404;"});
    EXPECT_EQ(t->phpsock.held.size(), 3u);
    EXPECT_EQ(value(*t, "select alive from zorv"), "0") << "written before its pass";

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw.drain(100), std::vector<std::string>{"STATE 5 OK"}) << "the keep-alive answered twice";
    EXPECT_TRUE(stranger.drain(0).empty());
    EXPECT_EQ(value(*t, "select concat(alive,imsi) from zorv"), "1IMSI1");
}

// While a statement waits, a keep-alive that changes nothing in its line's
// row but the times is answered as it is read, not after the 300 ms any held
// keep-alive waits at most; one with a new state waits. Their pass writes both.
TEST(Keepalive, ASettledLineIsAnsweredAsItsKeepaliveIsReadWhileAStatementWaits) {
    test_worker t;
    udp_peer gw[2];
    add_lines(t, 2);
    serve_lines_while_db_waits(*t);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(exchange(t, gw[i], line_keepalive(i, 1, 20)), "reg:1;status:200;");

    gw[0].send(t.port(), line_keepalive(0, 2, 20));
    gw[1].send(t.port(), line_keepalive(1, 2, 21));
    // Shorter than the bound, so only an answer given as it was read is heard.
    ASSERT_TRUE(db_query_store_result(t->db, "select sleep(0.2)"));
    EXPECT_EQ(gw[0].drain(0), std::vector<std::string>{"reg:2;status:200;"}) << "waited for the bound";
    EXPECT_TRUE(gw[1].drain(0).empty()) << "a new state answered before its write";
    EXPECT_EQ(t->phpsock.held.size(), 2u);

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_TRUE(gw[0].drain(100).empty()) << "answered twice";
    EXPECT_EQ(gw[1].drain(100), std::vector<std::string>{"reg:2;status:200;"});
    EXPECT_EQ(value(*t, "select group_concat(`signal` order by name) from zorv"), "20,21");
}

// A keep-alive whose write waits (its row locked by another connection) is
// answered from memory once it has waited 300 ms, and not again when the
// write ends.
TEST(Keepalive, AnsweredFromMemoryWhenItsWriteWaitsTooLong) {
    test_worker t;
    udp_peer gw;
    add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    serve_lines_while_db_waits(*t);
    sql(*t, "set session innodb_lock_wait_timeout=1");
    auto other = connect_quietly(test_db_settings());
    sql(*other, "start transaction");
    rows(*other, "select id from zorv for update");

    using steady = std::chrono::steady_clock;
    std::vector<std::pair<std::string, steady::time_point>> heard;
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop)
            if (auto answer = gw.recv(50)) heard.emplace_back(*answer, steady::now());
    });
    steady::time_point sent = steady::now();
    gw.send(t.port(), "req:31;id:gw1;pass:pw1" + full_tail);
    ASSERT_TRUE(serve_one(*t));
    steady::time_point served = steady::now();
    sql(*other, "rollback");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    listener.join();

    ASSERT_EQ(heard.size(), 1u) << "answered twice, or never";
    EXPECT_EQ(heard[0].first, "reg:31;status:200;");
    EXPECT_GT(served - sent, std::chrono::milliseconds(900)) << "the write did not wait for the lock";
    EXPECT_LT(heard[0].second - sent, std::chrono::milliseconds(800)) << "answered only when the write ended";
}

// Under load, a keep-alive whose write changes nothing in its line's row but
// the times is answered as its pass's writes leave; one that changes the row,
// and one alone in its pass, wait for their writes. The writes are held up by
// a lock here, so those are answered from memory after 300 ms.
TEST(Keepalive, ABusyPassAnswersSettledLinesBeforeItsWritesAndTheOthersAfter) {
    test_worker t;
    udp_peer gw[3];
    add_lines(t, 3);
    serve_lines_while_db_waits(*t);
    // Online: each line's row written with its state.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(t, gw[i], line_keepalive(i, 1, 20)), "reg:1;status:200;");

    using steady = std::chrono::steady_clock;
    // Sends `lines` (line, signal), serves them with the rows locked for
    // 700 ms; how long each line waited for its answer, in ms.
    auto answer_times = [&](std::vector<std::pair<int, int>> lines, int serial) {
        auto other = connect_quietly(test_db_settings());
        sql(*other, "start transaction");
        rows(*other, "select id from zorv for update");
        steady::time_point sent = steady::now();
        for (auto [i, signal] : lines) gw[i].send(t.port(), line_keepalive(i, serial, signal));
        std::map<int, double> waited;
        std::thread listener([&] {
            std::vector<pollfd> fds;
            for (auto [i, signal] : lines) fds.push_back({gw[i].fd(), POLLIN, 0});
            while (waited.size() < lines.size() && poll(fds.data(), fds.size(), 2000) > 0)
                for (size_t k = 0; k < fds.size(); ++k)
                    if ((fds[k].revents & POLLIN) && gw[lines[k].first].recv(0) == "reg:" + std::to_string(serial) + ";status:200;")
                        waited[lines[k].first] = std::chrono::duration<double, std::milli>(steady::now() - sent).count();
        });
        std::thread unlock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            sql(*other, "rollback");
        });
        for (size_t k = 0; k < lines.size(); ++k) serve_one(*t);
        listener.join();
        unlock.join();
        return waited;
    };

    // gw0 and gw1 as before, gw2 with a new signal.
    std::map<int, double> busy = answer_times({{0, 20}, {1, 20}, {2, 21}}, 2);
    ASSERT_EQ(busy.size(), 3u);
    EXPECT_LT(busy[0], 200) << "a settled line waited for the writes";
    EXPECT_LT(busy[1], 200) << "a settled line waited for the writes";
    EXPECT_GT(busy[2], 250) << "a changed row answered before its write";
    EXPECT_EQ(value(*t, "select group_concat(`signal` order by name) from zorv"), "20,20,21");

    std::map<int, double> lone = answer_times({{0, 20}}, 3);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_GT(lone[0], 250) << "a keep-alive alone in its pass answered before its write";
}

// A keep-alive is answered while its write cannot be stored; the next one
// writes the row whole.
TEST(Keepalive, AnsweredWhileTheRowCannotBeWrittenAndTheNextKeepaliveDoesItAll) {
    test_worker t;
    udp_peer gw;
    add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    sql(*t, "rename table zorv to zorv_away");
    EXPECT_EQ(exchange(t, gw, "req:3;id:gw1;pass:pw1" + full_tail), "reg:3;status:200;");
    sql(*t, "rename table zorv_away to zorv");
    EXPECT_EQ(exchange(t, gw, "req:4;id:gw1;pass:pw1" + full_tail), "reg:4;status:200;");
    EXPECT_EQ(value(*t, "select concat(alive,imsi,auto_num_c) from zorv"), "1IMSI10");
}

TEST(Keepalive, DuplicateNamesAnswerThroughTheHigherIdAndDisableStateFollowsTheSystem) {
    test_worker t;
    udp_peer gw;
    int low = add_zorv(*t, "gw", "pw");
    int high = add_zorv(*t, "gw", "pw");
    zorvka_init(*t);
    t->disable_status = 1;
    // Equal state or none reported: no command.
    EXPECT_EQ(exchange(t, gw, "req:1;id:gw;pass:pw;num:1;signal:1;gsm_status:LOGIN;voip_status:;voip_state:;"
                              "remain_time:5;imei:;imsi:;iccid:;pro:;x:;disable_status:1;"),
              "reg:1;status:200;");
    EXPECT_EQ(exchange(t, gw, wire::keepalive(2, "gw", "pw", "num:1;")), "reg:2;status:200;");
    EXPECT_TRUE(queued_commands(t, gw).empty());

    gw.send(t.port(), "req:3;id:gw;pass:pw;num:1;signal:1;gsm_status:LOGIN;voip_status:;voip_state:;"
                      "remain_time:5;imei:;imsi:;iccid:;pro:;x:;disable_status:0");   // last ";" missing
    ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw.recv(), "reg:3;status:200;");
    EXPECT_TRUE(queued_commands(t, gw).empty());

    gw.send(t.port(), "req:4;id:gw;pass:pw;num:1;signal:1;gsm_status:LOGIN;voip_status:;voip_state:;"
                      "remain_time:5;imei:;imsi:;iccid:;pro:;x:;disable_status:0;");
    ASSERT_TRUE(serve_one(*t));
    auto got = gw.drain(200);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "status_flag " + std::to_string(command_send_id(got[0])) + " 0 pw");
    EXPECT_EQ(got[1], "reg:4;status:200;");
    EXPECT_EQ(queued_commands(t, gw), std::vector<std::string>{got[0]});   // one command, repeated
    // Which line it is for shows on no wire: both rows share name and password.
    ASSERT_EQ(t->background_cmd_head.size(), 1u);
    EXPECT_EQ(t->background_cmd_head.front().id, high);
    EXPECT_EQ(entry_of(*t, high).keepalive_time, t->now());
    EXPECT_EQ(find_gateway(*t, "gw", "pw")->id, high);
    for (const ka_entry& e : t->kahead)
        if (e.id == low) {
            EXPECT_EQ(e.keepalive_time, 0);
        }
    EXPECT_EQ(value(*t, "select sum(alive) from zorv"), "2");   // rows are chosen by name
}

TEST(Keepalive, NewSimRearmsNumberDetectionOnce) {
    test_worker t;
    udp_peer gw;
    add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    auto keepalive = [&](const char* imsi) {
        sql(*t, "update zorv set auto_num_c=3");
        return exchange(t, gw, std::string("req:1;id:gw1;pass:pw1;num:555;signal:1;gsm_status:LOGIN;voip_status:;"
                                           "voip_state:;remain_time:5;imei:;imsi:") + imsi + ";");
    };
    EXPECT_EQ(keepalive("A"), "reg:1;status:200;");   // stored imsi NULL: a new SIM
    EXPECT_EQ(value(*t, "select auto_num_c from zorv"), "0");
    EXPECT_EQ(keepalive("A"), "reg:1;status:200;");
    EXPECT_EQ(value(*t, "select auto_num_c from zorv"), "3");
    EXPECT_EQ(keepalive("B"), "reg:1;status:200;");
    EXPECT_EQ(value(*t, "select concat(auto_num_c,imsi,num) from zorv"), "0B555");
    EXPECT_TRUE(queued_commands(t, gw).empty());
}

TEST(Keepalive, SecondEditionResetsTheNumberOfAReplacedSim) {
    test_worker t(edition::alt);
    udp_peer gw;
    int id = add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    sql(*t, "update zorv set auto_num_c=3");
    auto keepalive = [&](const char* num, const char* imsi) {
        std::string fields = std::string("num:") + num +
                             ";signal:1;gsm_status:LOGIN;voip_status:;voip_state:;remain_time:5;imei:;imsi:" + imsi + ";";
        gw.send(t.port(), wire::keepalive(1, "gw1", "pw1", fields));
        EXPECT_TRUE(serve_one(*t));
        return gw.drain(200);
    };
    // A stored NULL changes nothing in this edition.
    EXPECT_EQ(keepalive("555", "A"), std::vector<std::string>{"reg:1;status:200;"});
    EXPECT_EQ(value(*t, "select concat(num,imsi,auto_num_c) from zorv"), "555A3");
    EXPECT_EQ(t.out.text().find("imsi different"), std::string::npos);

    auto got = keepalive("555", "B");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "reset_num " + std::to_string(command_send_id(got[0])) + " pw1");
    EXPECT_EQ(got[1], "reg:1;status:200;");
    EXPECT_EQ(queued_commands(t, gw), std::vector<std::string>{got[0]});   // one command, repeated
    EXPECT_EQ(value(*t, "select concat('[',num,']',imsi,auto_num_c) from zorv"), "[]B3");
    EXPECT_EQ(entry_of(*t, id).num, "");
    EXPECT_NE(t.out.text().find("imsi different"), std::string::npos);
    EXPECT_NE(t.out.text().find("number detection"), std::string::npos);

    // Without a number the row is not read: a row gone is still answered 200.
    sql(*t, "delete from zorv");
    EXPECT_EQ(keepalive("", "C"), std::vector<std::string>{"reg:1;status:200;"});
    EXPECT_EQ(keepalive("555", "C"), std::vector<std::string>{"reg:1;status:304;"});
}

TEST(Keepalive, SilentFor93SecondsIsMarkedOffline) {
    test_worker t;
    udp_peer gw;
    add_zorv(*t, "gw1", "pw1");
    add_zorv(*t, "gw2", "pw2");
    zorvka_init(*t);
    exchange(t, gw, "req:1;id:gw1;pass:pw1" + full_tail);
    t->clock.advance(50);
    exchange(t, gw, "req:1;id:gw2;pass:pw2" + full_tail);
    t->clock.advance(42);
    zorvka_timeout(*t, t->now());
    EXPECT_EQ(value(*t, "select group_concat(alive order by id) from zorv"), "1,1");
    t->clock.advance(1);
    zorvka_timeout(*t, t->now());
    EXPECT_EQ(value(*t, "select group_concat(concat(alive,'[',num,`signal`,gsm_status,voip_status,voip_state,']')"
                        " order by id) from zorv"),
              "0[],1[555123423LOGINREGIDLE]");
    EXPECT_NE(t.out.text().find("check timeout\n"), std::string::npos);
}

TEST(Keepalive, PositiveRemainingTimeClearsTheExhaustionReport) {
    test_worker t;
    udp_peer gw;
    int id = add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    ka_entry& e = entry_of(*t, id);
    e.remain_timeout_reported = true;
    e.reg_logout_reported = true;
    e.gsm_logout_reported = true;
    const std::string head = wire::keepalive(1, "gw1", "pw1", "num:1;signal:1;gsm_status:");
    exchange(t, gw, head + "LOGOUT;voip_status:;voip_state:;remain_time:0;");
    EXPECT_TRUE(e.remain_timeout_reported);
    EXPECT_FALSE(e.reg_logout_reported);
    EXPECT_TRUE(e.gsm_logout_reported);
    EXPECT_EQ(e.remain_time, 0);
    exchange(t, gw, head + "LOGOUT;voip_status:;voip_state:;remain_time:-1;");
    EXPECT_TRUE(e.remain_timeout_reported);
    exchange(t, gw, head + "LOGIN;voip_status:;voip_state:;remain_time:30;");
    EXPECT_FALSE(e.remain_timeout_reported);
    EXPECT_FALSE(e.gsm_logout_reported);
    EXPECT_EQ(e.gsm_login_time, t->now());
    EXPECT_EQ(e.remain_time, 30);
}

TEST(Registry, SecondEditionWithoutItsConnectionKeepsTheRegistry) {
    test_worker t(edition::alt);
    temp_log log(*t);
    add_zorv(*t, "gw1", "pw1");
    ASSERT_EQ(zorvka_init(*t), 0);
    sql(*t, "update zorv set alive=1");
    add_zorv(*t, "gw2", "pw2");
    t->cfg.password = "wrong";
    EXPECT_EQ(zorvka_init(*t), -1);
    EXPECT_NE(log.text().find("zorvka_init error ! "), std::string::npos) << log.text();
    EXPECT_EQ(value(*t, "select sum(alive) from zorv"), "1");
    udp_peer gw;   // the registry as before: gw2 unknown
    EXPECT_EQ(exchange(t, gw, wire::keepalive(1, "gw2", "pw2", "num:1;")), "reg:1;status:404;");

    t->cfg = test_db_settings();
    EXPECT_EQ(zorvka_init(*t), 0);
    EXPECT_EQ(value(*t, "select sum(alive) from zorv"), "0");
    EXPECT_EQ(exchange(t, gw, wire::keepalive(2, "gw2", "pw2", "num:1;")), "reg:2;status:200;");
}

TEST(Keepalive, CommandsQueuedByAKeepaliveGoWhereItCameFrom) {
    test_worker t;
    udp_peer before, now;
    int id = add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    t->disable_status = 1;
    const std::string keepalive = "req:1;id:gw1;pass:pw1;num:1;signal:1;gsm_status:LOGIN;voip_status:;voip_state:;"
                                  "remain_time:5;imei:;imsi:;iccid:;pro:;x:;disable_status:0;";
    // The first keep-alive after a rebuild, and one from a new port.
    for (const udp_peer* gw : {&before, &now}) {
        gw->send(t.port(), keepalive);
        ASSERT_TRUE(serve_one(*t));
        auto got = gw->drain(200);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].substr(0, 12), "status_flag ");
        EXPECT_EQ(got[1], "reg:1;status:200;");
    }
    EXPECT_TRUE(before.drain().empty());
    EXPECT_EQ(entry_of(*t, id).port, now.port());
}

// Several rows may share a name: the lookups answer what a walk of the
// registry from its first entry (the newest row) answers, and a rebuild
// replaces what they know.
TEST(Registry, LookupsFollowTheRowsAndARebuildReplacesThem) {
    test_worker t;
    int old_a = add_zorv(*t, "gw", "pa");
    int b = add_zorv(*t, "gw", "pb");
    int new_a = add_zorv(*t, "gw", "pa");
    int other = add_zorv(*t, "other", "px");
    ASSERT_EQ(zorvka_init(*t), 0);

    std::vector<int> walk;
    for (const ka_entry& e : t->kahead) walk.push_back(e.id);
    EXPECT_EQ(walk, (std::vector<int>{other, new_a, b, old_a}));
    ASSERT_NE(find_gateway(*t, "gw", "pa"), nullptr);
    EXPECT_EQ(find_gateway(*t, "gw", "pa")->id, new_a);
    ASSERT_NE(find_gateway(*t, "gw", "pb"), nullptr);
    EXPECT_EQ(find_gateway(*t, "gw", "pb")->id, b);
    EXPECT_EQ(find_gateway(*t, "other", "px")->id, other);
    uint64_t refused = t->metrics.auth_refused;
    EXPECT_EQ(find_gateway(*t, "gw", "px"), nullptr);
    EXPECT_EQ(find_gateway(*t, "g", "pa"), nullptr);
    EXPECT_EQ(find_gateway(*t, "gw", "p"), nullptr);
    EXPECT_EQ(find_gateway(*t, "", ""), nullptr);
    EXPECT_EQ(t->metrics.auth_refused, refused + 4);
    for (int id : walk) {
        ASSERT_NE(find_gateway_by_id(*t, id), nullptr);
        EXPECT_EQ(find_gateway_by_id(*t, id)->id, id);
    }
    EXPECT_EQ(find_gateway_by_id(*t, 0), nullptr);

    // The newest "gw"/"pa" row goes, one line is renamed, a new row comes.
    sql(*t, "delete from zorv where id=" + std::to_string(new_a));
    sql(*t, "update zorv set name='renamed' where id=" + std::to_string(other));
    int newest = add_zorv(*t, "gw", "pb");
    ASSERT_EQ(zorvka_init(*t), 0);
    EXPECT_EQ(t->kahead.size(), 4u);
    EXPECT_EQ(find_gateway(*t, "gw", "pa")->id, old_a);
    EXPECT_EQ(find_gateway(*t, "gw", "pb")->id, newest);
    EXPECT_EQ(find_gateway(*t, "other", "px"), nullptr);
    ASSERT_NE(find_gateway(*t, "renamed", "px"), nullptr);
    EXPECT_EQ(find_gateway(*t, "renamed", "px")->id, other);
    EXPECT_EQ(find_gateway_by_id(*t, new_a), nullptr);
    EXPECT_EQ(find_gateway_by_id(*t, newest)->name, "gw");
    // What a lookup returns is the entry the walks see.
    EXPECT_EQ(find_gateway_by_id(*t, newest), &t->kahead.newest());
}

// Against a plain walk of the entries, over many entries that share names,
// passwords and ids, added the way tests and rebuilds add them.
TEST(Registry, IndexAnswersAsTheWalk) {
    gateway_registry r;
    std::vector<std::string> names = {"a", "b", "c", "a\0x", ""};
    names[3] = std::string("a\0x", 3);
    unsigned seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 2; ++round) {
        r.clear();
        for (int i = 0; i < 300; ++i) {
            ka_entry e;
            e.id = static_cast<int>(next() % 50);
            e.name = names[next() % names.size()];
            e.password = "p" + std::to_string(next() % 4);
            r.push_front(std::move(e));
        }
        for (const std::string& name : names)
            for (int p = 0; p < 5; ++p) {
                std::string password = "p" + std::to_string(p);
                const ka_entry* walked = nullptr;
                for (const ka_entry& e : r)
                    if (e.name == name && e.password == password) {
                        walked = &e;
                        break;
                    }
                EXPECT_EQ(r.find(name, password), walked) << name << "/" << password;
            }
        for (int id = -1; id <= 50; ++id) {
            const ka_entry* walked = nullptr;
            for (const ka_entry& e : r)
                if (e.id == id) {
                    walked = &e;
                    break;
                }
            EXPECT_EQ(r.find(id), walked) << id;
        }
    }
}

// Keep-alives of one line served in one pass: one that writes the same
// columns as an earlier one takes its place, and no column an earlier one
// wrote is lost.
TEST(Keepalive, KeepalivesOfOnePassWriteEachColumnOnceWithItsLatestValue) {
    test_worker t;
    udp_peer gw;
    int id = add_zorv(*t, "gw1", "pw1");
    zorvka_init(*t);
    t.err.clear();
    const std::string head = wire::keepalive(1, "gw1", "pw1", "num:1;signal:");
    for (const char* tail : {"1;gsm_status:LOGIN;voip_status:;voip_state:;remain_time:30;",
                             "2;gsm_status:LOGOUT;voip_status:;voip_state:;remain_time:20;",
                             "3;gsm_status:LOGOUT;voip_status:;voip_state:;remain_time:10;"})
        gw.send(t.port(), head + tail);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw.drain().size(), 3u);
    EXPECT_EQ(rows(*t, "select `signal`,gsm_status,remain_time,gsm_login_time_t>0 from zorv where id=" +
                           std::to_string(id)),
              (std::vector<std::vector<std::string>>{{"3", "LOGOUT", "10", "1"}}));
    std::string sent = t.err.text();
    size_t writes = 0;
    for (size_t p = sent.find("update zorv set host="); p != std::string::npos; p = sent.find("update zorv set host=", p + 1))
        ++writes;
    EXPECT_EQ(writes, 2u) << sent;
}

// The keep-alive writes of one pass go as one statement; each line still
// learns whether its own row was there: the one deleted behind the
// registry's back is told 304, the others' rows hold their own values.
TEST(Keepalive, WritesOfOnePassAreOneStatementAndEachLineLearnsItsOwnRow) {
    test_worker t;
    udp_peer gw[3];
    add_lines(t, 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(t, gw[i], line_keepalive(i, 1, 20)), "reg:1;status:200;");
    sql(*t, "delete from zorv where name='gw1'");
    t.err.clear();

    // New signals: every line's answer waits for its write.
    for (int i = 0; i < 3; ++i) gw[i].send(t.port(), line_keepalive(i, 2, 30 + i));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw[0].recv(), "reg:2;status:200;");
    EXPECT_EQ(gw[1].recv(), "reg:2;status:304;");
    EXPECT_EQ(gw[2].recv(), "reg:2;status:200;");
    EXPECT_EQ(rows(*t, "select name,`signal`,num from zorv order by name"),
              (std::vector<std::vector<std::string>>{{"gw0", "30", "5550"}, {"gw2", "32", "5552"}}));
    std::string sent = t.err.text();
    EXPECT_NE(sent.find("update zorv join ("), std::string::npos) << sent;
    EXPECT_EQ(sent.find("update zorv set host="), std::string::npos) << sent;
    // The line whose row is gone is told so from memory from now on.
    EXPECT_EQ(exchange(t, gw[1], line_keepalive(1, 3, 31)), "reg:3;status:304;");
}

// Names that differ in case only may find the same rows: their writes are
// not merged, but go one after the other, as each line's own statement.
TEST(Keepalive, WritesOfNamesThatDifferInCaseOnlyGoOneAfterTheOther) {
    test_worker t;
    udp_peer gw[2];
    add_zorv(*t, "gw0", "pw0");
    add_zorv(*t, "GW0", "pw1");
    zorvka_init(*t);
    auto keepalive = [](const char* name, const char* password, int serial, int signal) {
        return wire::keepalive(serial, name, password, "num:5550;signal:" + std::to_string(signal) +
                                                           ";gsm_status:LOGIN;voip_status:REG;voip_state:IDLE;imsi:S;");
    };
    ASSERT_EQ(exchange(t, gw[0], keepalive("gw0", "pw0", 1, 20)), "reg:1;status:200;");
    ASSERT_EQ(exchange(t, gw[1], keepalive("GW0", "pw1", 1, 20)), "reg:1;status:200;");
    t.err.clear();
    gw[0].send(t.port(), keepalive("gw0", "pw0", 2, 30));
    gw[1].send(t.port(), keepalive("GW0", "pw1", 2, 31));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_EQ(gw[0].recv(), "reg:2;status:200;");
    EXPECT_EQ(gw[1].recv(), "reg:2;status:200;");
    EXPECT_NE(t.err.text().find("`signal`='31'"), std::string::npos) << t.err.text();
    // Each row found by both names holds what the later write stored.
    EXPECT_EQ(value(*t, "select group_concat(`signal` order by id) from zorv"), "31,31");
    EXPECT_EQ(t.err.text().find("update zorv join ("), std::string::npos) << t.err.text();
}
