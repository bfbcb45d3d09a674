// Recharge execution: cards dialled on the line, relay recharges on another
// gateway, cards sent by SMS; the card states 0 free, 2 reserved, 1 used follow
// every outcome.
#include "ussd/recharge.h"

#include <algorithm>

#include "worker/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "lines/background_cmd.h"
#include "log/log.h"
#include "ussd/ussd_queue.h"
#include "ussd/ussd_text.h"

namespace {

constexpr size_t max_recharge_text = 159;

// Puts the card or the phone number between the halves of the template: "*100*", 1234 and "#" give
// *100*1234#. The limit is applied after joining and so covers all three parts together.
std::string recharge_text(const recharge_order& o, std::string_view middle) {
    std::string t(o.prefix);
    t += middle;
    t += o.suffix;
    return cut_text(t, max_recharge_text);
}

// Asks the database for the call state. An unknown line gives no row and counts as busy.
bool line_is_idle(worker& w, int zorvid) {
    db_result r = db_query_store_result(w.db, "select id from zorv where voip_state='IDLE' and id='%d'", zorvid);
    return static_cast<bool>(db_fetch_row(r));
}

// Queues the recharge as an outgoing message. The card id stored with it is what later lets
// sms_recharge_return_check find the card and settle its state. Without text, number or line
// nothing is written and the result is -1.
int add_recharge_sms(worker& w, std::string_view text, std::string_view number, int zorvid, int provider,
                     int card_id, std::string_view card) {
    if (text.empty() || number.empty() || zorvid == 0) return -1;
    return db_query(w.db,
                    "insert into message (type,msg,crontime,tel,zorvid,prov,card_id,card) "
                    "values ('4','%s','%lld','%s','%d','%d','%d','%s')",
                    esc(w.db, text).c_str(), static_cast<long long>(w.now()), esc(w.db, number).c_str(), zorvid, provider,
                    card_id, esc(w.db, card).c_str());
}

// Types 0 and 2: the first free card of the line's provider, reserved for the line.
int recharge_with_card(worker& w, const recharge_order& o) {
    // The card unused for the longest time comes first, with the id deciding between equals. A
    // card that was reserved and then freed keeps its recent use_time and goes behind the others,
    // so a retry tries a different card if there is one.
    db_result r = db_query_store_result(
        w.db,
        "select recharge_card.card,prov_id,zorv.name,host,port,password,recharge_card.id as cid,group_id from "
        "recharge_card,zorv where zorv.provider=recharge_card.prov_id and used=0 and zorv.id='%d' order by "
        "use_time, recharge_card.id limit 1",
        o.zorvid);
    db_row row = db_fetch_row(r);
    if (!row) {
        trace(w.log, "ERROR, can not find recharge card for zorv_id:%d\n", o.zorvid);
        return -1;
    }
    std::string card = row.text(0), name = row.text(2), host = row.text(3), password = row.text(5);
    int card_id = row.integer(6);
    // Reserved before anything is queued, so the next search cannot return the same card while
    // this recharge is open.
    db_record(w.db, "update recharge_card set used=2,zorvid='%d',use_time=now() where id=%d", o.zorvid, card_id);
    std::string text = recharge_text(o, card);
    if (o.type == 2) {
        if (add_recharge_sms(w, text, o.sms_num, o.zorvid, o.provider, card_id, card) == 0) return 0;
        set_card_state(w, card_id, 0);   // nothing will ever send it
        return -1;
    }
    // Provider and group go along because recharge_completion finds the plan again by these two
    // when the answer arrives. The card id lets the answer, or the dropping of the command, settle
    // the card.
    auto_ussd_calloc(w, {.cmd = text, .name = name, .password = password, .zorvid = o.zorvid,
                         .provider = row.integer(1), .host = host, .port = row.integer(4),
                         .kind = kind_recharge_card, .card = card, .card_id = card_id, .ok_text = o.ok_text,
                         .ok_text2 = o.ok_text2, .group_id = row.integer(7), .reset_remain = o.reset_remain,
                         .done = recharge_completion(kind_recharge_card, o.check_balance)});
    return 0;
}

// Looks for a relay recharge that is already waiting for this line. Second steps are of another
// kind and are not counted.
bool relay_queued_for(const worker& w, int zorvid) {
    const auto& q = w.ussd.auto_ussd_head;
    return std::any_of(q.begin(), q.end(), [&](const ussd_cmd& c) {
        return c.kind == kind_recharge_relay && c.target_zorvid == zorvid;
    });
}

// Type 1: the line's own number dialled on the relay gateway.
int relay_recharge(worker& w, const recharge_order& o) {
    // Two lines take part: the relay, whose gateway dials, and the recharged line, whose number
    // goes into the text. Both must exist, or nothing is queued.
    db_result relay_r = db_query_store_result(
        w.db, "select provider,name,host,port,password,group_id from zorv where id='%d' limit 1", o.relay_zorvid);
    db_row relay = db_fetch_row(relay_r);
    if (!relay) {
        trace(w.log, "ERROR, can not find the recharge zorv:%d\n", o.relay_zorvid);
        return -1;
    }
    db_result line_r = db_query_store_result(w.db, "select num,group_id from zorv where id='%d' limit 1", o.zorvid);
    db_row line = db_fetch_row(line_r);
    if (!line) {
        trace(w.log, "ERROR, can not find zorv_id:%d\n", o.zorvid);
        return -1;
    }
    // Reported as started, so low_balance_consequence treats the line as it would after a new
    // recharge, and the number is not dialled twice.
    if (relay_queued_for(w, o.zorvid)) return 0;
    std::string text = recharge_text(o, line.text(0)), name = relay.text(1), host = relay.text(2),
                password = relay.text(4);
    // The command goes to the relay's gateway but carries the provider and group of the recharged
    // line, since the answer must be judged by that line's plan.
    ussd_cmd* cmd = auto_ussd_calloc(
        w, {.cmd = text, .name = name, .password = password, .zorvid = o.relay_zorvid, .provider = o.provider,
            .host = host, .port = relay.integer(3), .kind = kind_recharge_relay, .ok_text = o.ok_text,
            .ok_text2 = o.ok_text2, .group_id = line.integer(1),
            .done = recharge_completion(kind_recharge_relay, o.check_balance)});
    // The target is set on the queued command afterwards. Without it after_recharge would not know
    // which line received the money, as zorvid names the relay.
    if (cmd) {
        cmd->target_zorvid = o.zorvid;
        cmd->target_provider = o.provider;
    }
    return 0;
}

// A plan with its own remain_set writes that value first and then resets, whatever reset_remain
// says. Without it, the flag alone decides on the reset.
void reset_remaining_time(worker& w, const recharge_plan& plan, int reset_remain, int line) {
    if (plan.remain_set != 0) {
        background_cmd_calloc(w, line, "set_exp_time", std::to_string(plan.remain_set).c_str(), 0);
        background_cmd_calloc(w, line, "reset_remain_time", nullptr, 0);
    } else if (reset_remain) {
        background_cmd_calloc(w, line, "reset_remain_time", nullptr, 0);
    }
}

// The recharged line: the command's own gateway, or the target of a relay recharge.
void after_recharge(worker& w, const recharge_plan& plan, const ussd_cmd& cmd, balance_check_fn check_balance) {
    bool relay = cmd.kind == kind_recharge_relay || cmd.kind == kind_relay_step2;
    int line = relay ? cmd.target_zorvid : cmd.zorvid;
    int provider = relay ? cmd.target_provider : cmd.provider;
    // Plans of types 2 and 3 run by the clock or the remaining time and hold no balance patterns,
    // so a check would have nothing to read the answer with.
    if (plan.plan_type == 0 || plan.plan_type == 1) check_balance(w, provider, line);
    trace(w.log, "type:%d, reset:%d\n", plan.plan_type, cmd.reset_remain);
    reset_remaining_time(w, plan, cmd.reset_remain, line);
}

// An answer marked as an error fails at once. When a second step follows, the first answer has to
// contain re_step2_ok_r and the final success texts are not looked at; otherwise either success
// text is enough, the second one only if it is filled in.
bool first_step_failed(const recharge_plan& plan, int ok, std::string_view text) {
    if (!ok) return true;
    if (!plan.re_step2_cmd.empty()) return !contains(text, plan.re_step2_ok_r);
    return !contains(text, plan.recharge_ok_r) && !(!plan.recharge_ok_r2.empty() && contains(text, plan.recharge_ok_r2));
}

// The second step of a relay recharge goes at once.
void queue_second_step(worker& w, const ussd_cmd& cmd, const recharge_plan& plan, balance_check_fn check_balance) {
    // Host, port and password are taken from the gateway entry as it is now, not from the first
    // command. Nothing is queued when the gateway cannot be reached.
    ka_entry* gw = reachable_gateway(w, cmd.zorvid);
    if (!gw) return;
    // The kind keeps apart card and relay recharges, which after_recharge needs to pick the
    // recharged line.
    int kind = cmd.kind == kind_recharge_card ? kind_card_step2 : kind_relay_step2;
    ussd_cmd* step = auto_ussd_calloc(
        w, {.cmd = plan.re_step2_cmd, .name = cmd.name, .password = gw->password, .zorvid = cmd.zorvid,
            .provider = cmd.provider, .host = gw->host, .port = gw->port, .kind = kind, .card = cmd.card,
            .card_id = cmd.card_id, .group_id = cmd.group_id, .delay = kind == kind_relay_step2 ? -1 : 0,
            .reset_remain = cmd.reset_remain, .done = recharge_completion(kind, check_balance)});
    // The target is handed on from the first step, because the answer to the second one starts the
    // follow-up work for that line.
    if (step) {
        step->target_zorvid = cmd.target_zorvid;
        step->target_provider = cmd.target_provider;
    }
}

// Kinds 2 and 3.
void first_step_answer(worker& w, const ussd_cmd& cmd, recharge_plan& plan, int ok, std::string_view text,
                       balance_check_fn check_balance) {
    bool card = cmd.kind == kind_recharge_card;
    if (first_step_failed(plan, ok, text)) {
        // Freed before a retry searches for a card. Its recent use_time puts it behind the other
        // free cards.
        if (card) set_card_state(w, cmd.card_id, 0);
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
        // low_balance_consequence sets the counter to 2: the first failure leaves 1 and another
        // card is tried, the second leaves 0 and ends it. Relay recharges count down too but are
        // not repeated.
        --plan.tries;
        if (plan.tries > 0 && card) {
            recharge_order o = recharge_order_of(plan, cmd.zorvid, plan.prov_id, check_balance);
            o.ok_text2 = cmd.ok_text2;
            do_recharge(w, o);
        }
        return;
    }
    // The first step alone does not use up the card. It stays reserved until second_step_answer
    // marks it used or free.
    if (!plan.re_step2_cmd.empty()) {
        queue_second_step(w, cmd, plan, check_balance);
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 1);
        trace(w.log, "recharge step 1 ok, send step 2\n");
        return;
    }
    // The card is marked used before the follow-up work, so a new recharge started from there
    // cannot pick it again.
    if (card) set_card_state(w, cmd.card_id, 1);
    ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 1);
    after_recharge(w, plan, cmd, check_balance);
}

// Kinds 9 and 10: the answer's error mark is not looked at.
void second_step_answer(worker& w, const ussd_cmd& cmd, const recharge_plan& plan, int ok, std::string_view text,
                        balance_check_fn check_balance) {
    // The final success texts of the plan decide here; re_step2_ok_r belonged to the first answer.
    bool confirmed =
        contains(text, plan.recharge_ok_r) || (!plan.recharge_ok_r2.empty() && contains(text, plan.recharge_ok_r2));
    if (confirmed) {
        // A relay recharge has no card and carries id 0.
        if (cmd.card_id != 0) set_card_state(w, cmd.card_id, 1);
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 1);
        after_recharge(w, plan, cmd, check_balance);
        return;
    }
    trace(w.log, "recharge step 2 error\n");
    // Unlike a failed first step, this starts no new attempt.
    if (cmd.card_id != 0) set_card_state(w, cmd.card_id, 0);
    ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
}

// Gives the answer to the step it belongs to, by the kind of the command. The plan is looked up at
// the time of the answer and may be gone by then.
void recharge_answer(worker& w, const ussd_cmd& cmd, recharge_plan* plan, int ok, std::string_view text,
                     balance_check_fn check_balance) {
    if (!plan) {
        // The plans were reloaded and none matches: the answer cannot be judged.
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
        // With no success text to compare with, the card is treated as not used and goes back to
        // the free ones.
        if (cmd.card_id != 0) set_card_state(w, cmd.card_id, 0);
        return;
    }
    if (cmd.kind == kind_recharge_card || cmd.kind == kind_recharge_relay)
        first_step_answer(w, cmd, *plan, ok, text, check_balance);
    else
        second_step_answer(w, cmd, *plan, ok, text, check_balance);
}

}  // namespace

// Sets the state whatever it was before. The line and use_time from the reservation stay in the
// row, and the order in which free cards are picked depends on that time.
void set_card_state(worker& w, int card_id, int used) {
    db_record(w.db, "update recharge_card set used='%d' where id=%d", used, card_id);
}

// The group must be equal, so group 0 here means just group 0, while check_return_msg lets a plan
// of group 0 serve all groups. The pointer is good until the plans are reloaded.
recharge_plan* plan_for(worker& w, int provider, int group_id) {
    for (recharge_plan& p : w.ussd.auto_recharge_head)
        if (p.prov_id == provider && p.group_id == group_id) return &p;
    return nullptr;
}

// The texts of the order are views into the plan and are not copied. The order has to be used up
// before the plan is changed or the list reloaded, which is why callers pass it straight to
// do_recharge.
recharge_order recharge_order_of(const recharge_plan& plan, int zorvid, int provider, balance_check_fn check_balance) {
    return {.type = plan.recharge_type, .zorvid = zorvid, .provider = provider,
            .relay_zorvid = plan.recharge_ussd1_zorv, .prefix = plan.recharge_prefix,
            .suffix = plan.recharge_suffix, .ok_text = plan.recharge_ok_r, .ok_text2 = plan.recharge_ok_r2,
            .sms_num = plan.recharge_sms_num, .reset_remain = plan.auto_reset_remain_enable,
            .check_balance = check_balance};
}

// Checks what can be known beforehand and then branches by type. A result of 0 means the recharge
// is queued, not that it succeeded; that is decided when the answer or the send report comes in.
int do_recharge(worker& w, const recharge_order& o) {
    if (o.type == 1 && o.relay_zorvid == 0) {
        trace(w.log, "no send zorv id\n");
        return -1;
    }
    // Only type 0 dials on the line itself and so needs it free of calls. Type 1 dials on the
    // relay, and type 2 sends an SMS.
    if (o.type == 0 && !line_is_idle(w, o.zorvid)) {
        trace(w.log, "not find zorv:%d or busy!\n", o.zorvid);
        return -1;
    }
    if (o.type == 0 || o.type == 2) return recharge_with_card(w, o);
    if (o.type == 1) return relay_recharge(w, o);
    return 0;
}

ussd_completion recharge_completion(int kind, balance_check_fn check_balance) {
    ussd_completion done;
    // Captures the balance function but no plan: the list may be reloaded between command and
    // answer, and a stored pointer would then lead nowhere.
    done.answered = [check_balance](worker& w, const ussd_cmd& cmd, int ok, std::string_view text) {
        recharge_answer(w, cmd, plan_for(w, cmd.provider, cmd.group_id), ok, text, check_balance);
    };
    // A first step's card is free again when its command is dropped; a second
    // step's stays reserved.
    if (kind == kind_recharge_card)
        done.dropped = [](worker& w, const ussd_cmd& cmd) { set_card_state(w, cmd.card_id, 0); };
    return done;
}
