// Recharges: cards by USSD with one retry, second steps, relay recharges,
// cards by SMS following the send result, answers after a plan reload.
#include "ussd_fixture.h"

namespace {

// The '?' in recharge_ussd is replaced by the card, so card 1111 gives *123*1111#. Tests append
// further columns to this text, so it must stay a plain "column=value" list without a trailing
// comma.
const std::string card_plan =
    "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='5', recharge_type=0, "
    "recharge_ussd='*123*?#', recharge_ok_r='successful', bal_delay=40";

// Feeds a balance answer straight to the check, without a queued command; 2.00 is below the plan's
// bal_limit of 5, which starts a recharge. A failed ASSERT leaves this helper but not the calling
// test.
void low_balance(test_worker& t, const sim_line& l, int provider = 1) {
    ASSERT_EQ(check_return_msg(*t, "Balance: 2.00", 0, l.id, provider, l.name, 0, 0), 0);
}

using table = std::vector<std::vector<std::string>>;

}  // namespace

// In recharge_card.used, 0 is a free card, 2 one reserved for a recharge under way and 1 one that
// was used. Ids and use times rise together here, so the cards are taken in the order 11, 12, 13.
TEST(Recharge, CardConfirmedThenFailuresRetryOnceWithTheNextCard) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, card_plan);
    add_card(t, 11, "1111", 1, "'2026-01-01 00:00:00'");
    add_card(t, 12, "2222", 1, "'2026-01-02 00:00:00'");
    add_card(t, 13, "3333", 1, "'2026-01-03 00:00:00'");
    add_card(t, 14, "4444", 2);   // another provider's card, never used here

    low_balance(t, l);
    // The card is reserved as soon as the command is queued, before anything is sent.
    EXPECT_EQ(rows(*t, "select used,zorvid,use_time is not null from recharge_card where id=11"),
              (table{{"2", "1", "1"}}));
    auto recharge = next_ussd(t, l);
    ASSERT_TRUE(recharge);
    EXPECT_EQ(recharge->code, "*123*1111#");
    answer(t, *recharge, "Recharge successful");
    EXPECT_EQ(card_state(t, 11), "1");
    EXPECT_EQ(value(*t, "select concat(type,':',card,':',recharge_ok) from USSD"), "2:1111:1");
    ASSERT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    EXPECT_EQ(t->ussd.auto_ussd_head.front().kind, kind_balance_after);
    // The check is due 40 s after the answer and leaves once that second has passed, so nothing
    // comes at 40 and the extra second below brings it.
    EXPECT_FALSE(next_ussd(t, l, 40));   // the check waits bal_delay seconds
    auto check = next_ussd(t, l, 1);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->code, "*100#");
    // 20 is above the limit of 5, so this answer starts no further recharge and the queue ends
    // empty.
    answer(t, *check, "Balance: 20");
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());

    // A new low balance: the first card fails, the retry takes the next one, which fails too.
    low_balance(t, l);
    auto first = next_ussd(t, l);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, "*123*2222#");
    answer(t, *first, "Invalid card");
    EXPECT_EQ(card_state(t, 12), "0");
    // The answered command still counts for the pacing while its answer is handled.
    auto retry = next_ussd(t, l, 11);
    ASSERT_TRUE(retry);
    // Card 12 is free again by now, yet the retry takes card 13 instead of trying the same one
    // twice.
    EXPECT_EQ(retry->code, "*123*3333#");
    EXPECT_EQ(card_state(t, 13), "2");
    answer(t, *retry, "Invalid card");
    EXPECT_EQ(card_state(t, 13), "0");
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    // A minute is far beyond the pacing, so a third attempt, had one been queued, would have been
    // sent by now.
    EXPECT_FALSE(next_ussd(t, l, 60));
    EXPECT_EQ(card_state(t, 14), "0");
    EXPECT_EQ(value(*t, "select count(*) from USSD where type=2 and recharge_ok=0"), "2");
}

TEST(Recharge, SecondStepKeepsTheCardReservedUntilConfirmed) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, card_plan + ", re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='press 1'");
    add_card(t, 11, "1111", 1);
    add_card(t, 12, "2222", 1);

    low_balance(t, l);
    auto step1 = next_ussd(t, l);
    ASSERT_TRUE(step1);
    // The answer contains re_step2_ok_r, not recharge_ok_r: it asks for the second step and does
    // not yet confirm the card.
    answer(t, *step1, "Confirm: press 1");
    EXPECT_EQ(card_state(t, 11), "2");
    auto step2 = next_ussd(t, l, 11);
    ASSERT_TRUE(step2);
    EXPECT_EQ(step2->code, "1");
    answer(t, *step2, "Recharge successful");
    EXPECT_EQ(card_state(t, 11), "1");
    // The first row, type 2, has recharge_ok 1 because its answer was the expected one, although
    // the card was still unconfirmed then; the second step is stored as type 9.
    EXPECT_EQ(rows(*t, "select type,card,recharge_ok from USSD order by id"),
              (table{{"2", "1111", "1"}, {"9", "1111", "1"}}));

    // Answering the check empties the queue. Left there, it would count for the pacing and hold
    // back the next recharge's command.
    auto check = next_ussd(t, l, 41);
    ASSERT_TRUE(check);
    answer(t, *check, "Balance: 20");

    // A second step that is not confirmed frees the card and ends the recharge.
    low_balance(t, l);
    auto again = next_ussd(t, l);
    ASSERT_TRUE(again);
    answer(t, *again, "Confirm: press 1");
    auto refused = next_ussd(t, l, 11);
    ASSERT_TRUE(refused);
    answer(t, *refused, "Sorry");
    EXPECT_EQ(card_state(t, 12), "0");
    EXPECT_EQ(value(*t, "select recharge_ok from USSD where type=9 order by id desc limit 1"), "0");
    // Unlike a refused first step, which is retried once, a refused second step queues nothing
    // more.
    ASSERT_EQ(t->ussd.auto_ussd_head.size(), 0u);
}

// A card stays reserved while its command is queued: a first step that is not
// answered in time, or cannot be sent, frees it; a second step keeps it.
TEST(Recharge, UnansweredOrUnsentCommandAndItsCard) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, card_plan + ", re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='press 1'");
    add_card(t, 11, "1111", 1);

    low_balance(t, l);
    ASSERT_TRUE(next_ussd(t, l));
    t->clock.advance(30);
    ussd_timeout_check(*t, t->now());
    // 30 s after sending, the command is still within its time, so its card stays reserved; one
    // second later both are let go.
    EXPECT_EQ(card_state(t, 11), "2");
    t->clock.advance(1);
    ussd_timeout_check(*t, t->now());
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    EXPECT_EQ(card_state(t, 11), "0");
    EXPECT_EQ(ussd_rows(t), 0);

    low_balance(t, l);
    auto first = next_ussd(t, l);
    ASSERT_TRUE(first);
    // The freed card can be taken again at once; it is the one card in the table.
    EXPECT_EQ(first->code, "*123*1111#");
    answer(t, *first, "Confirm: press 1");
    ASSERT_TRUE(next_ussd(t, l, 11));
    t->clock.advance(31);
    ussd_timeout_check(*t, t->now());
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    // The first step was accepted for this card, so the time-out of the second does not put it
    // back among the free ones.
    EXPECT_EQ(card_state(t, 11), "2");

    // Card 11 is still reserved, so the next recharge needs a card of its own.
    add_card(t, 12, "2222", 1);
    // Just the row changes; the registry entry keeps the real port. The send fails all the same,
    // so the address of a recharge command comes from the zorv row.
    sql(*t, "update zorv set port=0 where id=1");   // the system refuses to send to port 0
    low_balance(t, l);
    EXPECT_FALSE(next_ussd(t, l));
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
    // The condition leaves out the rows of answered commands, such as the confirmed first step
    // above.
    EXPECT_EQ(rows(*t, "select ERROR_MSG,USSD_RETURN,type,card from USSD where ERROR_MSG is not null"),
              (table{{"sendto error", "NULL", "2", "2222"}}));
    EXPECT_EQ(card_state(t, 12), "0");
}

// With recharge_type 1 another line, here zorv 2, sends the code, and the '?' stands for the
// number of the line to recharge instead of a card. The command carries the relay's password and
// its row the relay's name.
TEST(Recharge, RelayRechargeAddressesTheRechargedLine) {
    test_worker t;
    sim_line line = add_line(t, 1, 1, 0, "5551000");
    sim_line relay = add_line(t, 2, 2, 0, "5552000");
    add_plan(t, "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='5', recharge_type=1, "
                "recharge_ussd1_zorv=2, recharge_ussd='*555*?#', recharge_ok_r='done', remain_set=30");

    low_balance(t, line);
    low_balance(t, line);   // one relay recharge per line at a time
    ASSERT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    auto sent = next_ussd(t, relay);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->code, "*555*5551000#");
    EXPECT_EQ(sent->password, "pw2");
    answer(t, *sent, "Recharge done");

    // Both commands went out while the answer was handled; the 30 is the plan's remain_set. They
    // must be drained before next_ussd reads this socket, or it would take the first of them for
    // the USSD command.
    EXPECT_EQ(background_words(line), (std::vector<std::string>{"set_exp_time 30 pw1", "reset_remain_time pw1"}));
    EXPECT_TRUE(background_words(relay).empty());
    // The pacing counts per gateway, so the relay's command does not hold back the check on the
    // recharged line: one second is enough.
    auto check = next_ussd(t, line);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->code, "*100#");
    EXPECT_EQ(t->ussd.auto_ussd_head.front().kind, kind_balance_after);
    EXPECT_EQ(value(*t, "select concat(TERMID,':',type,':',recharge_ok) from USSD"), "gw2:3:1");
}

TEST(Recharge, RelaySecondStepGoesAtOnceThenTheRechargedLineIsChecked) {
    test_worker t;
    sim_line line = add_line(t, 1, 1, 0, "5551000");
    sim_line relay = add_line(t, 2, 2, 0, "5552000");
    add_plan(t, "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='5', recharge_type=1, "
                "recharge_ussd1_zorv=2, recharge_ussd='*555*?#', recharge_ok_r='done', re_step2_enable=1, "
                "re_step2_cmd='1', re_step2_ok_r='press 1'");

    low_balance(t, line);
    auto first = next_ussd(t, relay);
    ASSERT_TRUE(first);
    answer(t, *first, "Confirm: press 1");
    // The clock is not moved and the queue is not run, so the step must have left while the answer
    // was handled. Without a datagram the empty text parses to nothing and the next assertion
    // fails.
    auto second = parse_sent(relay.peer->recv(200).value_or(""));   // no wait, no pacing
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, "1");
    EXPECT_EQ(second->password, "pw2");
    answer(t, *second, "Recharge done");
    // Both steps are stored under the relay's name, the first as type 3 and the second as type 10.
    EXPECT_EQ(rows(*t, "select TERMID,type,recharge_ok from USSD order by id"),
              (table{{"gw2", "3", "1"}, {"gw2", "10", "1"}}));
    auto check = next_ussd(t, line);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->code, "*100#");
    EXPECT_EQ(t->ussd.auto_ussd_head.front().kind, kind_balance_after);
}

TEST(Recharge, CardBySmsFollowsTheSendResult) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, "prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', bal_limit='5', recharge_type=2, "
                "recharge_sms_msg='TOPUP ?', recharge_sms_num='999'");
    add_card(t, 11, "1111", 1);
    add_card(t, 12, "2222", 1);

    low_balance(t, l);
    // With recharge_type 2 the card goes into a message row, whose card_id links the later send
    // result back to the card.
    EXPECT_EQ(rows(*t, "select type,msg,tel,zorvid,prov,card_id,card from message"),
              (table{{"4", "TOPUP 1111", "999", "1", "1", "11", "1111"}}));
    EXPECT_EQ(card_state(t, 11), "2");
    int sent = std::stoi(value(*t, "select id from message where card_id=11"));
    // A result of 1 counts as the recharge's success: the card is used up and the balance check
    // queued, with no answer text to match.
    sms_recharge_return_check(*t, sent, 1);
    EXPECT_EQ(card_state(t, 11), "1");
    ASSERT_EQ(t->ussd.auto_ussd_head.size(), 1u);
    EXPECT_EQ(t->ussd.auto_ussd_head.front().kind, kind_balance_after);

    low_balance(t, l);
    int failed = std::stoi(value(*t, "select id from message where card_id=12"));
    sms_recharge_return_check(*t, failed, 0);
    EXPECT_EQ(card_state(t, 12), "0");

    // An ordinary message's send result changes no card.
    sql(*t, "update recharge_card set used=2 where id=12");
    add_sms(*t, "hello", "123", 1, 1, 0);
    sms_recharge_return_check(*t, std::stoi(value(*t, "select max(id) from message")), 0);
    EXPECT_EQ(card_state(t, 12), "2");
}

TEST(Recharge, AnswerAfterThePlanWasRemovedIsStoredAndFreesTheCard) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, card_plan);
    add_card(t, 11, "1111", 1);
    low_balance(t, l);
    auto sent = next_ussd(t, l);
    ASSERT_TRUE(sent);
    sql(*t, "delete from auto_ussd");
    auto_ussd_update(*t);
    // The text would have matched the deleted plan's recharge_ok_r; with no plan to compare it
    // with, the recharge counts as not confirmed. The queued command still knows its card, so the
    // card can be freed.
    answer(t, *sent, "Recharge successful");
    EXPECT_EQ(rows(*t, "select type,USSD_RETURN,recharge_ok from USSD"),
              (table{{"2", "Recharge successful", "0"}}));
    EXPECT_EQ(card_state(t, 11), "0");
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
}

TEST(Recharge, BusyLineOrNoCardStartsNothing) {
    test_worker t;
    sim_line l = add_line(t, 1, 1);
    add_plan(t, card_plan);
    low_balance(t, l);   // no card at all
    EXPECT_NE(t.out.text().find("ERROR, can not find recharge card for zorv_id:1"), std::string::npos);
    // Added after the first attempt, so that the second one can fail just because the line is
    // busy.
    add_card(t, 11, "1111", 1);
    sql(*t, "update zorv set voip_state='BUSY' where id=1");
    low_balance(t, l);
    EXPECT_NE(t.out.text().find("not find zorv:1 or busy!"), std::string::npos);
    // The refusal leaves no card reserved.
    EXPECT_EQ(card_state(t, 11), "0");
    EXPECT_TRUE(t->ussd.auto_ussd_head.empty());
}
