// Plans and balance answers: the plan pass, multi-step checks, low-balance
// reports in both editions, zero texts, secondary USSD.
#include "ussd_fixture.h"

#include "ussd/ussd_text.h"

namespace {

using table = std::vector<std::vector<std::string>>;

// Plans are written as SQL assignments, so a test adds columns by appending ", name=value". The
// limit of 5 is what the balances below are measured against.
const std::string balance_plan = "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='5'";

// An answer containing "press 1" leads to the second code. The balance is expected in the answer
// to that one.
const std::string two_step_plan =
    "prov_id=1, type=2, auto_ussd='*100#', auto_ussd_step2_start_r='press 1', auto_ussd_step2='1', "
    "bal_ussd_r='Balance:', bal_limit='5'";

// Loads the plan, runs a plan pass and returns the first command at the line.
std::optional<sent_ussd> first_check(test_worker& t, const sim_line& l, const std::string& plan) {
    add_plan(t, plan);
    // Plan passes are 62 seconds apart, so moving the last one back by that much makes the next
    // due at once.
    t->ussd.auto_check_time = t->now() - 62;
    run_periodic_jobs(*t);
    return next_ussd(t, l);
}

// Returns the datagram as it was sent, or empty text if none came. It serves commands that are not
// checked through next_ussd, such as USSDEXIT.
std::string raw_next(test_worker& t, const sim_line& l, int advance) {
    t->clock.advance(advance);
    ussd_delay_check(*t, t->now());
    return l.peer->recv().value_or("");
}

}  // namespace

TEST(Plans, FirstChecksAreSpreadAndThePassRunsEvery62Seconds) {
    test_worker t;
    // All three lines belong to the plans' provider, but just the first is both online and logged
    // in, so one check per plan is expected.
    sim_line on = add_line(t, 1, 1);
    sim_line off = add_line(t, 2, 1);
    sim_line logout = add_line(t, 3, 1);
    sql(*t, "update zorv set alive=0 where id=2");
    sql(*t, "update zorv set gsm_status='LOGOUT' where id=3");
    int ussd = add_plan(t, balance_plan + ", crontime=15");
    int sms = add_plan(t, "prov_id=1, type=1, auto_sms_num='900', auto_sms_msg='BAL', bal_sms_r='Bal', bal_limit='1', crontime=15");
    int fixed = add_plan(t, "prov_id=1, recharge_con_type=2, fixed_time='08:30:00', fixed_next_time=1");
    add_card(t, 9, "9999", 7);
    // The card is left in state 2 so that auto_ussd_init can be seen putting it back to 0.
    sql(*t, "update recharge_card set used=2");
    time_t start = t->now();

    auto_ussd_init(*t);
    EXPECT_EQ(card_state(t, 9), "0");
    for (int id : {ussd, sms}) {
        long long next = std::stoll(value(*t, "select next_time from auto_ussd where id=" + std::to_string(id)));
        // The first check falls somewhere in a window of 300 seconds that opens 30 seconds after
        // the start, so the test can check the bounds but not the exact time.
        EXPECT_GE(next, start + 30);
        EXPECT_LE(next, start + 329);
    }
    EXPECT_EQ(value(*t, "select next_time from auto_ussd where id=" + std::to_string(fixed)), "0");
    // Replaces the spread times by a known one, so that both plans are surely due at the pass 62
    // seconds after the start.
    sql(*t, "update auto_ussd set next_time=" + std::to_string(start + 40) + " where id in (" + std::to_string(ussd) +
                "," + std::to_string(sms) + ")");

    // The plans have been due since second 40, yet nothing is queued: one second is still missing
    // before the pass itself may run.
    t->clock.set(start + 61);
    run_periodic_jobs(*t);
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    t->clock.set(start + 62);
    run_periodic_jobs(*t);
    ASSERT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    const ussd_cmd& cmd = t->ussd.auto_ussd_head.front();
    EXPECT_EQ(cmd.zorvid, 1);
    EXPECT_EQ(cmd.kind, kind_balance);
    EXPECT_EQ(cmd.auto_id, ussd);
    EXPECT_EQ(rows(*t, "select type,msg,tel,zorvid,crontime from message"),
              (table{{"4", "BAL", "900", "1", std::to_string(start + 62)}}));
    // The interval of 15 minutes is counted from the pass, not from the due time: 62 + 900, not 40
    // + 900.
    EXPECT_EQ(value(*t, "select next_time from auto_ussd where id=" + std::to_string(ussd)),
              std::to_string(start + 62 + 900));
    EXPECT_EQ(value(*t, "select count(*) from auto_ussd where last_time is not null"), "3");
    // The fixed-time row found no card for its line; its next time moves on all the same.
    EXPECT_EQ(value(*t, "select fixed_next_time from auto_ussd where id=" + std::to_string(fixed)),
              std::to_string(next_daily_time(start + 62, 8 * 3600 + 30 * 60)));

    // The second pass finds both plans waiting for second 962, so the queue and the message table
    // stay as they were.
    t->clock.set(start + 62 + 62);
    run_periodic_jobs(*t);
    EXPECT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    EXPECT_EQ(value(*t, "select count(*) from message"), "1");
}

TEST(Plans, ConditionTypeOneReadsAnswersLikeTypeZero) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, balance_plan + ", recharge_con_type=1");
    // The 9 is above the limit of 5, so the answer is read and stored.
    EXPECT_EQ(check_return_msg(*t, "Balance: 9", 0, 1, 1, "gw1", 0, 0), 0);
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "9");
}

TEST(Plans, FixedTimeAndRemainingTimeRecharges) {
    test_worker t;
    sim_line low = add_line(t, 1, 1);
    sim_line fine = add_line(t, 2, 1);
    // 5 is under the remain_limit of 10 and calls for a recharge. The -1 of the other line is also
    // under 10 but must not count as low.
    sql(*t, "update zorv set remain_time=5 where id=1");
    sql(*t, "update zorv set remain_time=-1 where id=2");
    // The question mark in recharge_ussd is replaced by the card's number: "*1*?#" with card 1111
    // becomes "*1*1111#".
    add_plan(t, "prov_id=1, recharge_con_type=3, remain_limit=10, recharge_ussd='*1*?#', auto_reset_remain_enable=1");
    // This line has a provider of its own, so the two plans cannot take each other's card: 1111
    // goes to the first line and 2222 to this one.
    sim_line timed = add_line(t, 3, 2);
    int fixed = add_plan(t, "prov_id=2, recharge_con_type=2, fixed_time='08:30:00', recharge_ussd='*2*?#'");
    add_card(t, 11, "1111", 1);
    add_card(t, 12, "2222", 2);

    t->ussd.auto_check_time = t->now() - 62;
    run_periodic_jobs(*t);
    auto remain = next_ussd(t, low);
    ASSERT_TRUE(remain);
    EXPECT_EQ(remain->code, "*1*1111#");
    EXPECT_FALSE(fine.peer->recv(50));
    auto timed_cmd = raw_next(t, timed, 0);
    EXPECT_EQ(parse_sent(timed_cmd)->code, "*2*2222#");
    // The expected time is counted from the moment of the pass, taken as one second before the
    // present clock.
    time_t pass = t->now() - 1;
    EXPECT_EQ(value(*t, "select fixed_next_time from auto_ussd where id=" + std::to_string(fixed)),
              std::to_string(next_daily_time(pass, 8 * 3600 + 30 * 60)));

    // A confirmed remaining-time recharge resets the line's remaining time.
    answer(t, *remain, "ok");
    EXPECT_EQ(background_words(low), std::vector<std::string>{"reset_remain_time pw1"});
}

TEST(Balance, CheckThroughTwoStepsThenCloseTheSession) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    auto first = first_check(t, l, two_step_plan + ", auto_disconnect_after_bal=1, disable_callout_when_bal=1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, "*100#");
    // The answer holds both a readable balance and the text that starts step two. The step wins,
    // so the 1 must not be stored as the balance.
    answer(t, *first, "Balance: 1 is not shown here, press 1");
    EXPECT_EQ(value(*t, "select bal_time is null from zorv where id=1"), "1");   // not read for a balance
    auto second = next_ussd(t, l, 11);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, "1");
    answer(t, *second, "Balance: 12.50 EUR");
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "12.5");
    // 12.50 is above the limit, so the call-out is opened with a 1. A zero balance closes it with
    // a 0.
    EXPECT_EQ(background_words(l), std::vector<std::string>{"callout_ctl 1 pw1"});
    // auto_disconnect_after_bal ends the session once the balance is read. The exit has another
    // form than a USSD command, hence the raw text.
    std::string exit = raw_next(t, l, 11);
    EXPECT_EQ(exit.rfind("USSDEXIT ", 0), 0u) << exit;
    EXPECT_EQ(rows(*t, "select type from USSD order by id"), (table{{"1"}, {"7"}}));
}

TEST(Balance, AnswerOfADeletedPlanRowIsStoredAndEndsThere) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    auto first = first_check(t, l, two_step_plan);
    ASSERT_TRUE(first);
    // The row goes away between question and answer. The plan's texts are then gone too, so
    // neither the balance nor "press 1" in the answer can have an effect.
    sql(*t, "delete from auto_ussd");
    answer(t, *first, "Balance: 1, press 1");
    EXPECT_EQ(ussd_rows(t), 1);
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    EXPECT_EQ(value(*t, "select bal_time is null from zorv where id=1"), "1");
}

class BalanceInEachEdition : public testing::TestWithParam<edition> {};

TEST_P(BalanceInEachEdition, LowBalanceReport) {
    const edition ed = GetParam();
    test_worker t(ed);
    sim_line l = add_line(t, 1, 1);
    // The empty entry between the two commas is skipped, so two reports are written and not three.
    add_plan(t, balance_plan + ", send_sms='111,,222', disable_if_low_bal=1");
    EXPECT_EQ(check_return_msg(*t, "Balance: 5", 0, 1, 1, "gw1", 0, 0), 0);   // equal is low
    // The main edition adds the SIM's number to the report and the second edition leaves it out.
    // The rest of the text is the same.
    std::string sim = ed == edition::main ? "SIM(5551000)" : "SIM";
    std::string text = "ID:gw1, balance of " + sim + " is 5.000000, less than the limit 5.000000.(From SMS Server)";
    EXPECT_EQ(rows(*t, "select msg,tel,zorvid from message order by id"),
              (table{{text, "111", "1"}, {text, "222", "1"}}));
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "5");
    // With disable_if_low_bal no recharge is tried, so no USSD command may be waiting.
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    // The SIM is disabled 10 s later.
    EXPECT_TRUE(commands_after(t, l, 10).empty());
    EXPECT_EQ(commands_after(t, l, 11), std::vector<std::string>{"disable_sim/pw1"});
}

TEST(Balance, ZeroTextAndPlanChoiceByGroup) {
    test_worker t;
    sim_line l = add_line(t, 1, 1, 5);
    // The line is in group 5. This plan is for group 3 and must not be used for it, while the next
    // one names no group and applies.
    add_plan(t, "prov_id=1, group_id=3, type=0, bal_ussd_r='Credit', bal_limit='5'");
    add_plan(t, balance_plan + ", bal_ussd_zero_match_char='no credit', disable_callout_when_bal=1, "
                "send_sms='111', sms_report_zorv=9");
    EXPECT_EQ(check_return_msg(*t, "Credit 1", 0, 1, 1, "gw1", 5, 0), -1);   // group 3's plan only
    EXPECT_NE(t.out.text().find("not find!"), std::string::npos);
    EXPECT_EQ(check_return_msg(*t, "Balance: 3", 1, 1, 1, "gw1", 5, 0), -1);   // an SMS: no USSD plan

    // The zero text outweighs a balance in the same answer: 0 is stored, not 9.
    EXPECT_EQ(check_return_msg(*t, "You have no credit. Balance: 9", 0, 1, 1, "gw1", 5, 0), 0);
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "0");
    EXPECT_EQ(rows(*t, "select msg,zorvid from message"),
              (table{{"ID:gw1, balance of SIM(5551000) is 0, less than the limit 5.000000.(From SMS Server)", "9"}}));
    // No card: no recharge, but a zero balance still closes the call-out.
    EXPECT_EQ(commands_after(t, l, 60), std::vector<std::string>{"callout_ctl/0 pw1"});
}

// Balances and limits are single-precision numbers: the report and the stored
// balance show what a float holds.
TEST(Balance, BalanceAndLimitAreSinglePrecision) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='200.1', send_sms='111', "
                "disable_if_low_bal=1");
    // Neither value fits a float exactly: 123.45 is held as about 123.449997 and 200.1 as about
    // 200.100006. Calculating in double would print 123.450000 and fail here.
    EXPECT_EQ(check_return_msg(*t, "Balance: 123.45", 0, 1, 1, "gw1", 0, 0), 0);
    EXPECT_EQ(value(*t, "select msg from message"),
              "ID:gw1, balance of SIM(5551000) is 123.449997, less than the limit 200.100006.(From SMS Server)");
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "123.449997");
}

// A zero balance closes the call-out whenever the plan asks for it, also when
// the plan disables the SIM instead of recharging.
TEST(Balance, ZeroBalanceClosesTheCallOutAlsoWhenTheSimIsDisabled) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, balance_plan + ", bal_ussd_zero_match_char='no credit', disable_if_low_bal=1, "
                "disable_callout_when_bal=1");
    // The answer has no "Balance:" in it. The zero text alone is enough for it to count as read.
    EXPECT_EQ(check_return_msg(*t, "no credit", 0, 1, 1, "gw1", 0, 0), 0);
    // Both 10 s later, the newest first.
    EXPECT_TRUE(commands_after(t, l, 10).empty());
    EXPECT_EQ(commands_after(t, l, 11), (std::vector<std::string>{"callout_ctl/0 pw1", "disable_sim/pw1"}));
}

// A low balance read by a pattern disables the SIM and leaves the call-out alone.
TEST(Balance, LowBalanceDisablesTheSimAndLeavesTheCallOut) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, balance_plan + ", bal_ussd_zero_match_char='no credit', disable_if_low_bal=1, "
                "disable_callout_when_bal=1");
    // 1 is low but not zero, so disable_callout_when_bal has no effect. The 60 seconds leave time
    // for an unwanted call-out command to show up.
    EXPECT_EQ(check_return_msg(*t, "Balance: 1", 0, 1, 1, "gw1", 0, 0), 0);
    EXPECT_EQ(commands_after(t, l, 60), std::vector<std::string>{"disable_sim/pw1"});
}

TEST(Balance, SecondaryUssdConfirmedAndUndone) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, balance_plan + ", recharge_limit=10, ussd2='*2#', ussd2_ok_match='ok2', ussd22='*22#', "
                "ussd22_ok_match='ok22', disable_callout_when_bal=1, send_sms2='777', disable_if_ussd2_undone=1");
    // After a recharge the balance is held against recharge_limit.
    EXPECT_EQ(check_return_msg(*t, "Balance: 8", 0, 1, 1, "gw1", 0, 1), 0);
    EXPECT_NE(t.out.text().find("can not find recharge card"), std::string::npos);   // low: a recharge tried
    // A low balance does not start the secondary USSD either.
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());

    // 15 clears the limit of 10, which starts the chain: "*2#", then "*22#" once the answer
    // contains ok2, then the call-out once it contains ok22.
    EXPECT_EQ(check_return_msg(*t, "Balance: 15", 0, 1, 1, "gw1", 0, 1), 0);
    EXPECT_TRUE(background_words(l).empty());   // no call-out control yet
    auto first = next_ussd(t, l);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, "*2#");
    answer(t, *first, "ok2 done");
    auto second = next_ussd(t, l, 11);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, "*22#");
    answer(t, *second, "ok22");
    EXPECT_EQ(background_words(l), std::vector<std::string>{"callout_ctl 1 pw1"});
    // The two answers are filed under types 4 and 5, and neither counts as a confirmed recharge.
    EXPECT_EQ(rows(*t, "select type,recharge_ok from USSD order by id"), (table{{"4", "0"}, {"5", "0"}}));

    EXPECT_EQ(check_return_msg(*t, "Balance: 15", 0, 1, 1, "gw1", 0, 1), 0);
    auto undone = next_ussd(t, l);
    ASSERT_TRUE(undone);
    // The chain fails at its first code: "*22#" is not asked, the number in send_sms2 is told and
    // the SIM is disabled. Here the command is sent in the background at once, not through the
    // 10-second delay.
    answer(t, *undone, "USSD send failed!");
    EXPECT_EQ(rows(*t, "select msg,tel from message"), (table{{"ID:gw1, Secondary USSD Undone!", "777"}}));
    EXPECT_EQ(background_words(l), std::vector<std::string>{"disable_sim pw1"});
    EXPECT_EQ(value(*t, "select ERROR_MSG from USSD order by id desc limit 1"), "USSD send failed!");
}

ZORV_BOTH_EDITIONS(BalanceInEachEdition);
