// Send runs stepped cycle by cycle against simulated gateways: the password
// exchange, results, errors and hand-over, silence, rest, WAIT, quotas and
// their daily renewal.
#include "dispatch_fixture.h"

#include <memory>
#include <thread>

#include "dispatch/dispatch.h"
#include "dispatch/queues.h"
#include "db/journal.h"
#include "db/record.h"
#include "e2e.h"
#include "loop/db_wait.h"
#include "loop/main_loop.h"

namespace {

using gwsim::answer;
using gwsim::send_reply;

// A type-3 message to `tel` for provider "p1" (id 1, inter "49", local "0").
int message_to(test_worker& t, const std::string& tel, int total = 1) {
    return add_message(*t, "type,msg,tel,prov,total,crontime",
                       "3,'hello world','" + tel + "','p1'," + std::to_string(total) + ",1");
}

std::vector<std::string> numbers_of(const std::vector<gwsim::send_request>& sends) {
    std::vector<std::string> out;
    for (const auto& s : sends) out.push_back(s.number);
    return out;
}

}  // namespace

TEST(SendRun, PasswordExchangeResultsInLifoOrderAndDone) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa55");
    a.password_repeats = 2;                  // answers PASSWORD twice with PASSWORD
    add_gateway(*t, 1, a, 1);
    int id = message_to(t, "11,12,13,14,15");
    sql(*t, "insert into message(type,msg,tel,prov,crontime) values(3,'x','777','p1',1)");  // waits its turn

    run_driver run{t, {&a}};
    ASSERT_TRUE(run.open());
    EXPECT_EQ(value(*t, "select `over` from message where id=" + std::to_string(id)), "1");
    run.exchange();
    run.finish();

    std::string run_a = std::to_string(id);
    ASSERT_EQ(a.lines("PASSWORD").size(), 3u);
    for (const auto& line : a.lines("PASSWORD")) EXPECT_EQ(line, "PASSWORD " + run_a + " pa55\n");
    EXPECT_EQ(a.lines("MSG"), std::vector<std::string>{"MSG " + run_a + " 11 hello world\n"});
    EXPECT_EQ(numbers_of(a.sends), (std::vector<std::string>{"4915", "4914", "4913", "4912", "4911"}));
    EXPECT_EQ(a.done_count, 1);
    EXPECT_EQ(a.wrong_passwords, 0);

    EXPECT_EQ(rows(*t, "select telnum,`over`,zorvid,sms_no from sends order by sms_no"),
              (std::vector<std::vector<std::string>>{{"4915", "1", "1", "1"},
                                                     {"4914", "1", "1", "2"},
                                                     {"4913", "1", "1", "3"},
                                                     {"4912", "1", "1", "4"},
                                                     {"4911", "1", "1", "5"}}));
    EXPECT_EQ(value(*t, "select `over` from message where id=" + run_a), "2");
    EXPECT_EQ(value(*t, "select count(*) from message where `over`=0"), "1");
    EXPECT_EQ(t.out.text().find("pa55"), std::string::npos);
    EXPECT_NE(t.out.text().find("PASSWORD " + run_a + " ****\n"), std::string::npos);
}

// An SMS number or error code that is there but is no number reads as 0, the way
// a gateway ending its lines with CR LF sends an empty SMS number.
TEST(SendRun, SmsNumberAndErrorCodeThatAreNoNumberReadAsZero) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
    add_gateway(*t, 1, a, 1);
    int id = message_to(t, "0301,0302");
    run_driver run{t, {&a}};
    ASSERT_TRUE(run.open());
    run.exchange();
    std::string run_id = std::to_string(id);
    ASSERT_EQ(a.sends.size(), 1u);
    a.send_raw(t.port(), "ERROR " + run_id + " " + std::to_string(a.sends[0].sends_id) + " failed:\n");
    run.exchange();
    ASSERT_EQ(a.sends.size(), 2u);
    a.send_raw(t.port(), "OK " + run_id + " " + std::to_string(a.sends[1].sends_id) + " \r\n");
    run.exchange();
    EXPECT_EQ(rows(*t, "select telnum,`over`,zorvid,sms_no,error_no from sends order by id"),
              (std::vector<std::vector<std::string>>{{"0301", "1", "1", "0", "0"}, {"0302", "0", "1", "0", "0"}}));
    run.finish();
}

TEST(SendRun, EmptySmsNumberAndTheFirstReplyResendsMsgToTheOthers) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    b.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request&) { return send_reply{answer::ok_empty}; };
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    int id = message_to(t, "0301");

    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    // a answers first: b, not yet heard from, gets its MSG again at once.
    a.serve(0);
    ASSERT_TRUE(readable(t->phpsock.fd, 1000));
    ASSERT_EQ(run_cycle(*t, t->run.slots, timeval{0, 0}), run_cycle_end::go_on);
    run.exchange();
    run.finish();
    EXPECT_EQ(a.lines("MSG").size(), 1u);
    EXPECT_TRUE(b.lines("PASSWORD").empty());   // it asked for numbers at once
    ASSERT_EQ(b.lines("MSG").size(), 2u);
    EXPECT_EQ(b.lines("MSG")[0], b.lines("MSG")[1]);
    EXPECT_EQ(b.lines("MSG")[0], "MSG " + std::to_string(65536 + id) + " 11 hello world\n");
    EXPECT_EQ(rows(*t, "select telnum,`over`,zorvid,sms_no from sends"),
              (std::vector<std::vector<std::string>>{{"0301", "1", "1", "-1"}}));
    EXPECT_EQ(a.done_count, 1);
    EXPECT_EQ(b.done_count, 1);
}

// Gateway a fails the only number with code 7; idle gateway b of the same
// provider takes it over. When b fails it too, it never goes back to a.
TEST(SendRun, ErrorHandsTheNumberToAnIdleGatewayNeverBackToOneThatFailedIt) {
    struct sample {
        answer b_answer;
        std::vector<std::string> row;   // over, zorvid, error_no of the number's row
    };
    for (const sample& s : {sample{answer::ok, {"1", "2", "7"}}, sample{answer::error, {"0", "1", "7"}}}) {
        test_worker t;
        add_provider(*t, 1, "p1", "49", "0");
        gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
        a.msg_answer = gwsim::on_msg::ask_numbers;
        b.msg_answer = gwsim::on_msg::ask_numbers;
        a.on_send = [](const gwsim::send_request&) { return send_reply{answer::error_code, 7}; };
        b.on_send = [&](const gwsim::send_request&) { return send_reply{s.b_answer}; };
        add_gateway(*t, 1, a, 1);
        add_gateway(*t, 2, b, 1);
        message_to(t, "0301");

        run_driver run{t, {&a, &b}};
        run.run_to_end();
        EXPECT_EQ(numbers_of(a.sends), std::vector<std::string>{"0301"});
        EXPECT_EQ(numbers_of(b.sends), std::vector<std::string>{"0301"});
        EXPECT_EQ(rows(*t, "select `over`,zorvid,error_no from sends"), std::vector<std::vector<std::string>>{s.row});
        EXPECT_EQ(a.done_count, 1);
        EXPECT_EQ(b.done_count, 1);
    }
}

TEST(SendRun, ErrorWithoutCodeRecordsNothingAndTheGatewayGoesOn) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request& r) {
        return send_reply{r.number == "0302" ? answer::error : answer::ok};
    };
    add_gateway(*t, 1, a, 1);
    message_to(t, "0301,0302,0303");

    run_driver run{t, {&a}};
    run.run_to_end();
    EXPECT_EQ(numbers_of(a.sends), (std::vector<std::string>{"0303", "0302", "0301"}));
    EXPECT_EQ(rows(*t, "select telnum,`over`,zorvid,error_no from sends order by telnum"),
              (std::vector<std::vector<std::string>>{
                  {"0301", "1", "1", "0"}, {"0302", "0", "0", "0"}, {"0303", "1", "1", "0"}}));
}

// Silence in SEND: the first number goes out 4 times, then an idle gateway of
// the provider takes it over and the silent one rests.
TEST(SendRun, SilentGatewayGivesUpItsNumberAndRests) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    b.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    message_to(t, "0301");

    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    run.exchange();
    ASSERT_EQ(state_word(t->run.slots[0].state), "SEND");
    ASSERT_EQ(state_word(t->run.slots[1].state), "OK");
    for (int i = 0; i < 3; ++i) run.silence();
    EXPECT_EQ(a.sends.size(), 4u);
    EXPECT_TRUE(b.sends.empty());
    run.silence();
    EXPECT_EQ(a.sends.size(), 4u);
    EXPECT_EQ(numbers_of(b.sends), std::vector<std::string>{"0301"});
    run.finish();
    EXPECT_EQ(rows(*t, "select `over`,zorvid from sends"), (std::vector<std::vector<std::string>>{{"1", "2"}}));
    EXPECT_EQ(a.done_count, 1);
}

// Gateway a never answers MSG: 4 MSG lines, a rest of 20 timeouts, 6 MSG
// lines, rest again. Gateway b keeps the run going with WAIT, which renews its
// budget without holding back the resends.
TEST(SendRun, SilenceRestAndWait) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    add_provider(*t, 2, "p2", "33", "");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    a.msg_answer = gwsim::on_msg::silent;
    b.msg_answer = gwsim::on_msg::ask_numbers;
    bool waiting = true;
    b.on_send = [&](const gwsim::send_request&) { return send_reply{waiting ? answer::wait : answer::ok}; };
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 2);
    sql(*t, "insert into receiver(id,tel,provider,tel1,provider1) values(1,'0301',1,'777',2)");
    add_message(*t, "type,msg,receiverid,receiverid1,crontime", "0,'hi','1','1',1");

    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    run.exchange();
    ASSERT_EQ(b.sends.size(), 1u);
    // b's first reply gave a, not yet heard from, its first TIMEOUT.
    auto msg_lines = [&] { return a.lines("MSG").size(); };
    EXPECT_EQ(msg_lines(), 2u);
    int silences = 0;
    auto silent_for = [&](int n) {
        for (int i = 0; i < n; ++i, ++silences) run.silence();
    };
    silent_for(2);
    EXPECT_EQ(msg_lines(), 4u);
    EXPECT_EQ(state_word(t->run.slots[0].state), "MSG");
    silent_for(1);
    EXPECT_EQ(state_word(t->run.slots[0].state), "RMSG");
    silent_for(20);
    EXPECT_EQ(msg_lines(), 4u);
    EXPECT_EQ(state_word(t->run.slots[0].state), "RMSG");
    silent_for(1);   // the 21st starts over
    EXPECT_EQ(msg_lines(), 5u);
    EXPECT_EQ(state_word(t->run.slots[0].state), "MSG");
    silent_for(5);
    EXPECT_EQ(msg_lines(), 10u);
    silent_for(1);
    EXPECT_EQ(state_word(t->run.slots[0].state), "RMSG");
    // b answered every resend with WAIT: still on its first number.
    EXPECT_EQ(b.sends.size(), 1u + static_cast<size_t>(silences));
    EXPECT_EQ(state_word(t->run.slots[1].state), "SEND");

    // A front-end command during the run is served; CRON starts nothing.
    udp_peer front_end;
    front_end.send(t.port(), "CRON");
    run.exchange();
    EXPECT_EQ(front_end.recv(), "OK");

    waiting = false;
    run.silence();
    run.finish();
    EXPECT_EQ(a.done_count, 1);   // resting, yet released
    EXPECT_EQ(b.done_count, 1);
    EXPECT_EQ(rows(*t, "select telnum,`over` from sends order by telnum"),
              (std::vector<std::vector<std::string>>{{"0301", "0"}, {"33777", "1"}}));
}

TEST(SendRun, QuotasOfTheLine) {
    struct sample {
        int remain_count, remain_count_d;
        size_t sent;
        std::vector<std::string> left;   // remain_count, remain_count_d afterwards
    };
    for (const sample& s : {sample{3, -1, 2, {"0", "-1"}}, sample{-1, 0, 0, {"-1", "0"}},
                            sample{-1, -1, 3, {"-1", "-1"}}, sample{-1, 5, 3, {"-1", "0"}}}) {
        test_worker t;
        add_provider(*t, 1, "p1", "49", "0");
        gwsim::gateway a("gwa", "pa");
        a.msg_answer = gwsim::on_msg::ask_numbers;
        add_gateway(*t, 1, a, 1, s.remain_count, s.remain_count_d);
        message_to(t, "0301,0302,0303", 2);

        run_driver run{t, {&a}};
        run.run_to_end();
        EXPECT_EQ(a.confirmed.size(), s.sent) << s.remain_count << "/" << s.remain_count_d;
        EXPECT_EQ(rows(*t, "select remain_count,remain_count_d from zorv").at(0), s.left);
        if (s.remain_count == -1 && s.remain_count_d == -1) {
            EXPECT_EQ(t.err.text().find("update zorv set remain_count"), std::string::npos);
        }
    }
}

TEST(Quotas, DailyQuotaRenewedOncePerUtcDayAcrossRestarts) {
    const time_t day = 20000;
    {
        test_worker t;
        sql(*t, "insert into `system` (this_day) values (0)");
        sql(*t, "insert into zorv (id,name,remain_count_d,count_limit_d) values (1,'gw1',3,50)");
        t->ussd.auto_check_time = day * 86400 + 86400;   // no plan pass in this test
        t->clock.set(day * 86400 + 86340);              // 23:59 UTC
        run_periodic_jobs(*t);
        EXPECT_EQ(value(*t, "select remain_count_d from zorv"), "50");
        EXPECT_EQ(value(*t, "select this_day from `system`"), std::to_string(day));
        sql(*t, "update zorv set remain_count_d=3");
        t->clock.advance(30);
        run_periodic_jobs(*t);
        EXPECT_EQ(value(*t, "select remain_count_d from zorv"), "3");
        t->clock.advance(60);   // 00:00:30 of the next day
        run_periodic_jobs(*t);
        EXPECT_EQ(value(*t, "select remain_count_d from zorv"), "50");
        EXPECT_EQ(value(*t, "select this_day from `system`"), std::to_string(day + 1));
        sql(*t, "update zorv set remain_count_d=3");
    }
    test_worker restarted(edition::main, false);
    restarted->ussd.auto_check_time = (day + 2) * 86400;
    restarted->clock.set((day + 1) * 86400 + 3600);
    run_periodic_jobs(*restarted);
    EXPECT_EQ(value(*restarted, "select remain_count_d from zorv"), "3");
}

TEST(SendRun, PinnedTypeFourMessageGoesThroughItsGatewayOnly) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    b.msg_answer = gwsim::on_msg::ask_numbers;
    add_gateway(*t, 6, a, 1);
    add_gateway(*t, 7, b, 1);
    add_message(*t, "type,msg,tel,prov,zorvid,crontime", "4,'pin','0301,0302',1,7,1");

    run_driver run{t, {&a, &b}};
    run.run_to_end();
    EXPECT_TRUE(a.received.empty());
    EXPECT_EQ(numbers_of(b.sends), (std::vector<std::string>{"0302", "0301"}));

    // Pinned to a gateway that is not online: every slot closed, nothing sent,
    // no DONE, the message closed.
    int id = add_message(*t, "type,msg,tel,prov,zorvid,crontime", "4,'pin','0303',1,9,1");
    EXPECT_EQ(checkcron(*t), 0);
    EXPECT_FALSE(a.serve_one(50));
    EXPECT_FALSE(b.serve_one(50));
    EXPECT_EQ(value(*t, "select `over` from message where id=" + std::to_string(id)), "2");
}

TEST(SendRun, RepliesLackingFieldsAreIgnored) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
    add_gateway(*t, 1, a, 1);
    int id = message_to(t, "0301");
    run_driver run{t, {&a}};
    ASSERT_TRUE(run.open());
    run.exchange();
    ASSERT_EQ(a.sends.size(), 1u);
    std::string run_id = std::to_string(id), sends_id = std::to_string(a.sends[0].sends_id);
    for (const std::string& reply : {"OK " + run_id, "OK " + run_id + " " + sends_id, "OK " + run_id + " x 5",
                                     "ERROR " + run_id, "WAIT " + run_id}) {
        a.send_raw(t.port(), reply);
        run.exchange();
        EXPECT_EQ(state_word(t->run.slots[0].state), "SEND") << reply;
        EXPECT_EQ(t->run.slots[0].sends_id, a.sends[0].sends_id) << reply;
    }
    EXPECT_EQ(value(*t, "select `over` from sends"), "0");
    // A report for a number the slot no longer holds still marks its row sent.
    a.send_raw(t.port(), "OK " + run_id + " " + sends_id + " 9\n");
    run.exchange();
    EXPECT_EQ(rows(*t, "select `over`,sms_no from sends"), (std::vector<std::vector<std::string>>{{"1", "9"}}));
    run.finish();
}

TEST(SendRun, FailedWaitEndsTheRunWithDoneToEveryGateway) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb"), c("gwc", "pc");
    for (gwsim::gateway* g : {&a, &b, &c}) g->msg_answer = gwsim::on_msg::silent;
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    add_gateway(*t, 3, c, 1);
    int id = message_to(t, "0301,0302,0303");
    run_driver run{t, {&a, &b, &c}};
    ASSERT_TRUE(run.open());
    EXPECT_EQ(run_cycle(*t, t->run.slots, timeval{-1, 0}), run_cycle_end::failed);
    EXPECT_TRUE(t->run.slots.empty());
    close_run(*t, run.m);
    for (gwsim::gateway* g : {&a, &b, &c}) {
        g->serve(50);
        EXPECT_EQ(g->done_count, 1);
    }
    EXPECT_EQ(value(*t, "select `over` from message where id=" + std::to_string(id)), "2");
    EXPECT_NE(t.out.text().find("select error"), std::string::npos);
}

// Gateway a replies every 2 seconds, b stays silent: b gets its TIMEOUT with
// the first datagram more than 5 seconds after its last event, a gets none.
TEST(SendRun, SilentSlotTimesOutAtTheFirstDatagramAfterFiveSeconds) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    add_provider(*t, 2, "p2", "33", "");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    a.msg_answer = gwsim::on_msg::ask_numbers;
    a.on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
    b.msg_answer = gwsim::on_msg::silent;
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 2);
    sql(*t, "insert into receiver(id,tel,provider,tel1,provider1) values(1,'0301',1,'777',2)");
    int id = add_message(*t, "type,msg,receiverid,receiverid1,crontime", "0,'hi','1','1',1");

    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    run.exchange();
    ASSERT_EQ(a.sends.size(), 1u);
    ASSERT_EQ(b.lines("MSG").size(), 2u);   // the first datagram's TIMEOUT
    std::string wait = "WAIT " + std::to_string(id) + " " + std::to_string(a.sends[0].sends_id) + "\n";
    for (size_t expected : {2u, 2u, 3u}) {
        t->clock.advance(2);
        a.send_raw(t.port(), wait);
        run.exchange();
        EXPECT_EQ(b.lines("MSG").size(), expected);
    }
    EXPECT_EQ(a.sends.size(), 1u);
    release_all(*t, &t->run.slots);
}

// The worker stalls for six seconds (its clock jumps) while the confirmations
// of all eight lines are already waiting in its socket: they are all read
// before any line is judged silent, so no line is given its number again.
TEST(SendRun, AnswersWaitingAfterAStallAreReadBeforeSilenceIsJudged) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    std::vector<std::unique_ptr<gwsim::gateway>> lines;
    std::vector<gwsim::gateway*> fleet;
    for (int i = 0; i < 8; ++i) {
        lines.push_back(std::make_unique<gwsim::gateway>("gw" + std::to_string(i), "pw" + std::to_string(i)));
        lines.back()->msg_answer = gwsim::on_msg::ask_numbers;
        add_gateway(*t, i + 1, *lines.back(), 1);
        fleet.push_back(lines.back().get());
    }
    std::string tels;
    for (int i = 0; i < 24; ++i) tels += (i ? ",0" : "0") + std::to_string(301 + i);
    message_to(t, tels);
    run_driver run{t, fleet};
    ASSERT_TRUE(run.open());
    auto serve_worker = [&] {
        while (readable(t->phpsock.fd, 100)) run_cycle(*t, t->run.slots, timeval{0, 0});
    };
    for (gwsim::gateway* g : fleet) g->serve(0);   // every line asks for numbers
    serve_worker();
    for (const zorv_slot& s : t->run.slots) ASSERT_EQ(state_word(s.state), "SEND") << s.name;

    for (int stall = 0; stall < 2; ++stall) {
        for (gwsim::gateway* g : fleet) g->serve(50);   // every line confirms its number
        t->clock.advance(6);
        serve_worker();
    }
    run.exchange();
    run.finish();
    for (gwsim::gateway* g : fleet) {
        std::set<int> given;
        for (const gwsim::send_request& r : g->sends)
            EXPECT_TRUE(given.insert(r.sends_id).second) << g->name() << " was given row " << r.sends_id << " twice";
    }
    EXPECT_EQ(t.out.text().find("handle:TIMEOUT"), std::string::npos);
    EXPECT_EQ(value(*t, "select count(*) from sends where `over`=1"), "24");
}

// Four lines each hold a number and stay silent unless made to speak; b keeps
// talking. d falls silent before a does, yet when one datagram finds both
// silent they get their TIMEOUTs in slot order; a line heard from exactly five
// seconds before gets none yet.
TEST(SendRun, SlotsThatFellSilentAtDifferentSecondsTimeOutInSlotOrder) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb"), c("gwc", "pc"), d("gwd", "pd");
    std::vector<gwsim::gateway*> all{&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i) {
        all[static_cast<size_t>(i)]->msg_answer = gwsim::on_msg::ask_numbers;
        all[static_cast<size_t>(i)]->on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
        add_gateway(*t, i + 1, *all[static_cast<size_t>(i)], 1);
    }
    int id = message_to(t, "0301,0302,0303,0304");
    run_driver run{t, all};
    ASSERT_TRUE(run.open());
    run.exchange();
    for (const zorv_slot& s : t->run.slots) ASSERT_EQ(state_word(s.state), "SEND");

    // The line ids given a TIMEOUT by the datagram of line `slot`, after `seconds`.
    auto timeouts_after = [&](int seconds, int slot) {
        t->clock.advance(seconds);
        size_t from = t.out.text().size();
        gwsim::gateway& g = *all[static_cast<size_t>(slot)];
        g.send_raw(t.port(), "WAIT " + std::to_string(slot * 65536 + id) + " " +
                                 std::to_string(g.sends.back().sends_id) + "\n");
        run.exchange();
        std::vector<int> ids;
        const std::string text = t.out.text();
        const std::string word = "handle:TIMEOUT,SEND,";
        for (size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + 1))
            ids.push_back(std::stoi(text.substr(at + word.size())));
        return ids;
    };
    using ids = std::vector<int>;
    EXPECT_EQ(timeouts_after(2, 3), ids{});       // 2: d heard from
    EXPECT_EQ(timeouts_after(2, 0), ids{});       // 4: a heard from
    EXPECT_EQ(timeouts_after(2, 1), ids{3});      // 6: c silent since 0
    EXPECT_EQ(timeouts_after(4, 1), (ids{1, 4}));  // 10: d silent since 2, a since 4
    EXPECT_EQ(timeouts_after(1, 1), ids{});       // 11: c's TIMEOUT at 6 was five seconds ago
    EXPECT_EQ(timeouts_after(1, 1), ids{3});      // 12
    EXPECT_EQ(a.sends.size(), 2u);
    EXPECT_EQ(b.sends.size(), 1u);
    EXPECT_EQ(c.sends.size(), 3u);
    EXPECT_EQ(d.sends.size(), 2u);
    // The clock set back 20 seconds: d heard from at -8 is silent at -2, as
    // the others given their TIMEOUTs at 10 and 12 are not.
    t->clock.advance(-20);
    EXPECT_EQ(timeouts_after(0, 3), ids{});       // -8
    EXPECT_EQ(timeouts_after(6, 1), ids{4});      // -2
    release_all(*t, &t->run.slots);
}

// Runs one after another on one worker: each run's replies reach its own
// slots, also when the next run has as many slots as the last (their array
// built again in the same place) or fewer.
TEST(SendRun, EachRunOnOneWorkerIsServedThroughItsOwnSlots) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb"), c("gwc", "pc");
    std::vector<gwsim::gateway*> all{&a, &b, &c};
    for (size_t i = 0; i < all.size(); ++i) {
        all[i]->msg_answer = gwsim::on_msg::ask_numbers;
        add_gateway(*t, static_cast<int>(i) + 1, *all[i], 1);
    }
    run_driver run{t, all};
    int first = message_to(t, "0301,0302,0303,0304");
    run.run_to_end();
    int second = message_to(t, "0311,0312,0313,0314,0315");
    run.run_to_end();
    sql(*t, "update zorv set alive=0 where id=2");
    int third = message_to(t, "0321,0322");
    run.run_to_end();
    for (int id : {first, second, third})
        EXPECT_EQ(value(*t, "select count(*) from sends where `over`=0 and messageid=" + std::to_string(id)), "0")
            << "message " << id;
    EXPECT_EQ(value(*t, "select count(*) from sends where `over`=1"), "11");
    EXPECT_EQ(value(*t, "select count(*) from sends where messageid=" + std::to_string(third) + " and zorvid=2"), "0");
    EXPECT_EQ(a.done_count, 3);
    EXPECT_EQ(b.done_count, 2);
    EXPECT_EQ(c.done_count, 3);
}

// A line's OK that comes while the pass's commit is under way is handled
// meanwhile: its facts open the next pass, alone on file once the commit is
// done, and its next number leaves only after that pass's commit. (The
// commit waits here for a row lock another connection holds.)
TEST(SendRun, AConfirmationThatComesDuringTheCommitJoinsTheNextPass) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    int id = message_to(t, "11,12,13,14,15,16");
    for (gwsim::gateway* g : {&a, &b}) {
        g->msg_answer = gwsim::on_msg::ask_numbers;
        g->on_send = [](const gwsim::send_request&) { return send_reply{answer::silent}; };
    }
    run_driver run{t, {&a, &b}};
    ASSERT_TRUE(run.open());
    run.exchange();
    ASSERT_EQ(a.sends.size(), 1u);
    ASSERT_EQ(b.sends.size(), 1u);
    const std::string run_id = std::to_string(id), a_row = std::to_string(a.sends[0].sends_id),
                      b_row = std::to_string(b.sends[0].sends_id);
    auto ok = [](const gwsim::gateway& g, int sms_no) {
        const gwsim::send_request& r = g.sends.back();
        return "OK " + std::to_string(r.run_id) + " " + std::to_string(r.sends_id) + " " + std::to_string(sms_no) + "\n";
    };

    // The pass has read what a result needs (as a run's pass reads it with the
    // commit before); from here on, the worker serves its socket while it
    // waits for the database.
    forget_pass_reads(*t);
    read_pass_once(*t, t->run.slots[0]);
    serve_lines_while_db_waits(*t);
    auto other = connect_quietly(test_db_settings());
    sql(*other, "start transaction");
    rows(*other, "select id from sends where id=" + a_row + " for update");
    a.send_raw(t.port(), ok(a, 1));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        b.send_raw(t.port(), ok(b, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        sql(*other, "rollback");
    });
    // a's OK, then the commit of its fact, which waits for the lock.
    ASSERT_EQ(run_cycle(*t, t->run.slots, timeval{1, 0}), run_cycle_end::go_on);
    late.join();

    EXPECT_TRUE(a.serve(200));
    EXPECT_EQ(a.sends.size(), 2u) << "a's next number after its committed OK";
    EXPECT_FALSE(b.serve(100)) << "b's next number before its OK was committed";
    // Seen from another connection: the worker's own would send the open pass's facts first.
    EXPECT_EQ(value(*other, "select concat(`over`,',',sms_no) from sends where id=" + b_row), "0,0");
    EXPECT_TRUE(db_pass_open(t->db));
    const std::string b_fact =
        "update sends set `over`=1,zorvid=2,sms_no=1 where id=" + b_row + " and messageid=" + run_id + "\n";
    EXPECT_EQ(read_file(pass_journal::path_beside(t->db.journal_path)), b_fact) << "the file holds the next pass";

    // The next pass commits b's fact; then its next number leaves.
    ASSERT_EQ(run_cycle(*t, t->run.slots, timeval{0, 0}), run_cycle_end::go_on);
    EXPECT_TRUE(b.serve(200));
    EXPECT_EQ(b.sends.size(), 2u);
    EXPECT_EQ(value(*other, "select concat(`over`,',',sms_no) from sends where id=" + b_row), "1,1");
    EXPECT_EQ(read_file(pass_journal::path_beside(t->db.journal_path)), "");

    // The rest as usual (the driver steps a worker that holds nothing): every number once.
    t->db.waiter = nullptr;
    for (gwsim::gateway* g : {&a, &b}) {
        g->on_send = nullptr;
        g->send_raw(t.port(), ok(*g, 2));
    }
    run.exchange();
    run.finish();
    EXPECT_EQ(value(*t, "select concat(count(*),',',sum(`over`),',',count(distinct telnum)) from sends"), "6,6,6");
}
