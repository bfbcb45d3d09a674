#pragma once
// Recharges of a line: cards dialled on the line, relay recharges on another
// gateway, cards sent by SMS, and the card states.
#include <string_view>

#include "worker/ussd_state.h"

struct worker;

// Starts the balance check of a recharged line (provider, line): the caller's
// own, handed to every recharge it starts.
using balance_check_fn = int (*)(worker& w, int provider, int zorvid);

struct recharge_order {
    int type = 0;
    int zorvid = 0;
    int provider = 0;
    int relay_zorvid = 0;
    std::string_view prefix{}, suffix{}, ok_text{}, ok_text2{}, sms_num{};
    int reset_remain = 0;
    balance_check_fn check_balance = nullptr;
};
recharge_order recharge_order_of(const recharge_plan& plan, int zorvid, int provider, balance_check_fn check_balance);
// Starts the recharge; -1 when it could not start.
int do_recharge(worker& w, const recharge_order& o);
// What becomes of a recharge command of `kind` (2, 3, 9, 10) and its answer.
ussd_completion recharge_completion(int kind, balance_check_fn check_balance);

// Marks a card free (0), reserved (2) or used (1).
void set_card_state(worker& w, int card_id, int used);
// The first loaded plan of the provider and group; none after a reload removed it.
recharge_plan* plan_for(worker& w, int provider, int group_id);
