// The USSD command queue: pacing, answers, errors, time-out, send failure.
#include "ussd_fixture.h"

namespace {

// A command for the line; the views point into `l` and `cmd`, which outlive it.
ussd_request request(const sim_line& l, std::string_view cmd, int kind = kind_balance, int delay = 0) {
    // The command's text is the one view not taken from the line; the provider is fixed at 1, as
    // in the lines these tests add.
    return {.cmd = cmd, .name = l.name, .password = l.password, .zorvid = l.id, .provider = 1,
            .host = "127.0.0.1", .port = l.peer->port(), .kind = kind, .delay = delay};
}

}  // namespace

// Each command already queued for a gateway adds 10 s to a new one's wait, and a command leaves
// once the clock has passed its due time. Three queued at second 0 are due at 0, 10 and 20 and so
// leave at 1, 11 and 21.
TEST(UssdQueue, CommandsForOneGatewayAreTenSecondsApart) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    time_t start = t->now();
    for (const char* code : {"*100#", "*101#", "*102#"}) ASSERT_TRUE(auto_ussd_calloc(*t, request(l, code)));
    // Offsets count from the start, not from the last call, and draining the socket means each
    // call returns just what was sent since the one before.
    auto at = [&](int offset) {
        t->clock.set(start + offset);
        ussd_delay_check(*t, t->now());
        std::vector<std::string> codes;
        for (const std::string& d : l.peer->drain()) codes.push_back(parse_sent(d)->code);
        return codes;
    };
    EXPECT_TRUE(at(0).empty());
    EXPECT_EQ(at(1), std::vector<std::string>{"*100#"});
    EXPECT_TRUE(at(10).empty());
    EXPECT_EQ(at(11), std::vector<std::string>{"*101#"});
    EXPECT_TRUE(at(20).empty());
    EXPECT_EQ(at(21), std::vector<std::string>{"*102#"});

    // Three commands still wait for answers: a new one waits 30 s, a delay of -1 goes at once.
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*103#")));
    // New commands go to the front of the queue, so front() is the one just added.
    EXPECT_EQ(t->ussd.auto_ussd_head.front().due, start + 21 + 30);
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*104#", kind_balance, -1)));
    // No ussd_delay_check runs before this: with a delay of -1 the datagram leaves inside
    // auto_ussd_calloc.
    auto now_sent = l.peer->drain();
    ASSERT_EQ(now_sent.size(), 1u);
    EXPECT_EQ(parse_sent(now_sent[0])->code, "*104#");
    EXPECT_EQ(parse_sent(now_sent[0])->password, "pw1");
    EXPECT_EQ(t.out.text().find("pw1"), std::string::npos) << "password in the trace";
}

TEST(UssdQueue, AnswersAreStoredOnceWithoutTrailingAtSigns) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*100#")));
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*101#", kind_balance, -1)));
    // The names follow the order of sending, not of queueing: *101# went at once, while *100#
    // waits for the next second.
    auto first = parse_sent(*l.peer->recv());
    auto second = next_ussd(t, l);
    ASSERT_TRUE(first && second);

    answer(t, *first, "Your balance is 3.00 EUR@@@");
    answer(t, *first, "late repeat");                    // no command left: ignored
    ussd_return_check(*t, "USSD 999999999 stranger");
    // This text is the gateway's own failure report, so it lands in ERROR_MSG and USSD_RETURN
    // stays NULL.
    answer(t, *second, "USSD send failed!");
    EXPECT_EQ(rows(*t, "select TERMID,USSD_MSG,USSD_RETURN,ERROR_MSG,type,recharge_ok from USSD order by id"),
              (std::vector<std::vector<std::string>>{
                  {"gw1", "*101#", "Your balance is 3.00 EUR", "NULL", "1", "0"},
                  {"gw1", "*100#", "NULL", "USSD send failed!", "1", "0"}}));
    EXPECT_EQ(value(*t, "select count(*) from USSD where INSERTTIME is not null"), "2");
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
}

TEST(UssdQueue, ExitCommandAndLongCommandText) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    ussd_cmd* exit = auto_ussd_calloc(*t, request(l, "USSDEXIT", kind_exit, -1));
    ASSERT_TRUE(exit);
    int id = exit->send_id;
    EXPECT_EQ(l.peer->recv(), "USSDEXIT " + std::to_string(id) + " pw1");
    ussd_return_check(*t, "USSD " + std::to_string(id) + " closed");
    // In SQL, concat gives NULL if one part is NULL, so this also shows that the answer was
    // stored.
    EXPECT_EQ(value(*t, "select concat(type,':',USSD_MSG,':',USSD_RETURN) from USSD"), "0:USSDEXIT:closed");

    std::string long_code(400, '5');
    ussd_cmd* cmd = auto_ussd_calloc(*t, request(l, long_code, kind_balance, -1));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->cmd, long_code.substr(0, 319));
    // The limit holds for the whole datagram too: with "USSD", the id and the password in front,
    // fewer than 319 digits of the code arrive.
    EXPECT_EQ(l.peer->recv()->size(), 319u);

    EXPECT_FALSE(auto_ussd_calloc(*t, request(l, "")));
    ussd_request bad = request(l, "*100#");
    bad.host = "not-an-address";
    EXPECT_FALSE(auto_ussd_calloc(*t, bad));
    EXPECT_NE(t.out.text().find("inet_addr error:"), std::string::npos);
    // The one entry left is the long command; neither refused request was queued.
    EXPECT_EQ(t->ussd.auto_ussd_head.size(), 1u);
}

TEST(UssdQueue, TimeOutDropsTheCommandAndStoresNothing) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*100#")));
    auto sent = next_ussd(t, l);
    ASSERT_TRUE(sent);
    time_t sent_at = t->now();

    // The time is passed in and the clock stays put, so this probes the limit itself: a command
    // exactly 30 s old is kept, one of 31 s is dropped.
    ussd_timeout_check(*t, sent_at + 30);
    EXPECT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    t->clock.set(sent_at + 31);
    run_periodic_jobs(*t);
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    answer(t, *sent, "Balance: 3");   // too late
    EXPECT_EQ(ussd_rows(t), 0);
}

TEST(UssdQueue, SendFailureStoresTheError) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    ussd_request r = request(l, "*100#", kind_balance, -1);
    r.port = 0;   // the system refuses to send to port 0
    // The immediate send makes the failure show in the return value, and no entry is left to wait
    // for an answer.
    EXPECT_FALSE(auto_ussd_calloc(*t, r));
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    EXPECT_EQ(rows(*t, "select ERROR_MSG,USSD_RETURN,type,USSD_MSG from USSD"),
              (std::vector<std::vector<std::string>>{{"sendto error", "NULL", "1", "*100#"}}));
    EXPECT_NE(t.out.text().find("sendto error"), std::string::npos);
}

// The main loop waits no longer than its first timer: here a command's delay,
// the scheduler and the command's answer time-out; with nothing queued, its
// longest wait of 5 s.
TEST(UssdQueue, MainLoopWakesForTheFirstTimerOfTheQueue) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    time_t start = t->now();
    t->clock.set(start);
    // The scheduler run does the sending and dropping here; the wait it leaves in loop.timeout is
    // what the test reads.
    auto wait_at = [&](int offset) {
        t->clock.set(start + offset);
        run_scheduler_if_due(*t);
        return t->loop.timeout;
    };
    ASSERT_TRUE(auto_ussd_calloc(*t, request(l, "*100#")));
    EXPECT_EQ(wait_at(0), 1);    // its delay ends: sent in the next second
    // The command has just been sent; the scheduler is 29 s off and the time-out 31 s, so the 5 s
    // cap applies.
    EXPECT_EQ(wait_at(1), 5);
    ASSERT_EQ(l.peer->drain().size(), 1u);
    EXPECT_EQ(wait_at(28), 2);   // the scheduler, due every 30 s
    EXPECT_EQ(wait_at(30), 2);   // sent at 1: dropped in the first second after 31
    EXPECT_EQ(wait_at(31), 1);
    EXPECT_EQ(wait_at(32), 5);
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
}
