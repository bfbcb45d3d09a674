// Balance checks: starting them, reading the answers with the patterns of the
// plans, zero texts, low-balance reports and their consequence, multi-step
// checks, session close, secondary USSD; the check after a recharge and the
// daemon's own SMS.
#include "ussd/reply.h"

#include <cctype>

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "log/log.h"
#include "notify/notify.h"
#include "ussd/recharge.h"
#include "ussd/ussd_queue.h"
#include "ussd/ussd_text.h"

namespace {

// Columns of the plan row of add_bal_cmd after the balance columns.
enum bal_cmd_col : unsigned { b_step2_start = p_disconnect + 1, b_step2, b_bal_delay };

// Queues an outgoing message to be sent from `delay` seconds after now. Returns -1 and writes
// nothing if text, number or line is missing, so callers may pass an unset report number.
int add_sms0(worker& w, std::string_view text, std::string_view number, int zorvid, int provider, int delay,
             int resend) {
    if (text.empty() || number.empty() || zorvid == 0) return -1;
    return db_query(w.db,
                    "insert into message (type,msg,crontime,tel,zorvid,prov,resend) "
                    "values ('4','%s','%lld','%s','%d','%d','%d')",
                    esc(w.db, text).c_str(), static_cast<long long>(w.now()) + delay, esc(w.db, number).c_str(), zorvid,
                    provider, resend);
}

// An unknown gateway gives an empty number, and the report then shows empty brackets.
std::string sim_number(worker& w, int zorvid) {
    ka_entry* gw = find_gateway_by_id(w, zorvid);
    return gw ? gw->num : std::string();
}

// `balance` is the text of the balance as the report shows it.
std::string low_balance_text(worker& w, std::string_view name, int zorvid, const std::string& balance,
                             double limit) {
    // A copy, because a view need not end in a zero byte as %s requires.
    std::string n(name);
    // Both forms print the limit with six decimals, so a limit of 5 appears as 5.000000. The
    // balance comes as text, which lets zero_balance show a plain 0.
    if (!w.policy.low_balance_names_number)
        return strf("ID:%s, balance of SIM is %s, less than the limit %f.(From SMS Server)", n.c_str(),
                    balance.c_str(), limit);
    return strf("ID:%s, balance of SIM(%s) is %s, less than the limit %f.(From SMS Server)", n.c_str(),
                sim_number(w, zorvid).c_str(), balance.c_str(), limit);
}

// Tells every number on the plan's list and the mail address. It changes nothing on the line; the
// caller runs low_balance_consequence after it.
void low_balance_report(worker& w, const recharge_plan& plan, const std::string& text, int zorvid, int provider) {
    // A plan can name another line to send its reports; 0 means the line concerned sends them
    // itself.
    int sender = plan.sms_report_zorv != 0 ? plan.sms_report_zorv : zorvid;
    std::string_view list = plan.send_sms;
    // Empty entries are skipped: "123,,456" sends two messages. Without a further comma the rest
    // of the list is the last number and the loop ends.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view number = list.substr(0, comma);
        if (!number.empty()) add_sms(w, text, number, sender, provider, 0);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    send_mail(w, plan.send_email, "Low Balance", text);
}

// Disables the SIM, or starts a recharge and drives the call-out control.
// A zero balance closes the call-out whenever the plan asks for it: also when no
// recharge could start, and also when the SIM is disabled instead.
void low_balance_consequence(worker& w, recharge_plan& plan, int zorvid, int provider, bool zero) {
    // Stays -1 when the SIM is disabled, so only a zero balance can close the call-out on that
    // path.
    int started = -1;
    if (plan.disable_if_low_bal) {
        background_cmd_calloc(w, zorvid, "disable_sim", nullptr, 10);
    } else {
        // Allows two failures in first_step_answer, which makes one retry with another card.
        plan.tries = 2;
        started = do_recharge(w, recharge_order_of(plan, zorvid, provider, add_bal_cmd));
    }
    // With a low but nonzero balance the call-out is closed only if a recharge has started,
    // because the successful check after it is what opens the call-out again. If none could start,
    // the line keeps its remaining credit usable.
    if ((started == 0 || zero) && plan.disable_callout_when_bal) background_cmd_calloc(w, zorvid, "callout_ctl", "0", 10);
}

// For answers that say in words that nothing is left. There is no number to read, so 0 is stored
// and the plan's bal_limit appears in the report.
void zero_balance(worker& w, recharge_plan& plan, int zorvid, int provider, std::string_view name) {
    trace(w.log, "Balance is 0\n");
    db_query(w.db, "update zorv set bal='0', bal_time=now() where id=%d", zorvid);
    std::string text = low_balance_text(w, name, zorvid, "0", plan.bal_limit);
    low_balance_report(w, plan, text, zorvid, provider);
    low_balance_consequence(w, plan, zorvid, provider, true);
}

// The shared way to send a follow-up command on a gateway that is already known: the next step,
// the session close or a secondary USSD. The caller has checked that the gateway is reachable. The
// completion is moved into the command, which owns it from then on.
void queue_on_gateway(worker& w, const ka_entry& gw, std::string_view cmd, std::string_view name, int zorvid,
                      int provider, int kind, int group_id, int disconnect, int auto_id, ussd_completion done) {
    auto_ussd_calloc(w, {.cmd = cmd, .name = name, .password = gw.password, .zorvid = zorvid, .provider = provider,
                         .host = gw.host, .port = gw.port, .kind = kind, .group_id = group_id,
                         .disconnect = disconnect, .auto_id = auto_id, .done = std::move(done)});
}

// The step a balance command of `kind` completes, and the kind of the step after it.
struct step_info {
    char last;         // the check is done when the plan's step count is at most this
    unsigned start;    // columns of the next step's start text and code
    int next_kind;
};
// The column numbers refer to the query in balance_step_answer: step 2 at 1 and 2, step 3 at 3 and
// 4, step 4 at 5 and 6. The default covers kind_balance and kind_balance_after, which are both a
// first step. Step 4 is the last and names no next kind.
step_info step_of(int kind) {
    switch (kind) {
        case kind_balance_step2: return {'2', 3, kind_balance_step3};
        case kind_balance_step3: return {'3', 5, kind_balance_step4};
        case kind_balance_step4: return {'4', 0, 0};
        default: return {'1', 1, kind_balance_step2};
    }
}

void queue_next_step(worker& w, const ussd_cmd& cmd, const db_row& row, const step_info& step,
                     std::string_view text) {
    if (step.next_kind == 0) return;
    std::string start = row.text(step.start), code = row.text(step.start + 1);
    // The next code is sent only if the answer shows the expected menu text. Otherwise the check
    // ends here and no balance is read from this answer.
    if (start.empty() || code.empty() || !contains(text, start)) return;
    ka_entry* gw = reachable_gateway(w, cmd.zorvid);
    if (!gw) return;
    // The plan id from column 7 travels with the command, so the next answer can read the plan row
    // again.
    queue_on_gateway(w, *gw, code, cmd.name, cmd.zorvid, cmd.provider, step.next_kind, cmd.group_id, cmd.disconnect,
                     row.integer(7), {.answered = balance_answer});
}

// The last step has been answered: closes the session if the plan wants it, then reads the
// balance.
void finish_balance_check(worker& w, const ussd_cmd& cmd, std::string_view text) {
    if (cmd.disconnect)
        if (ka_entry* gw = reachable_gateway(w, cmd.zorvid))
            queue_on_gateway(w, *gw, "USSDEXIT", cmd.name, cmd.zorvid, cmd.provider, kind_exit, cmd.group_id, 0, 0, {});
    // The last argument selects recharge_limit as the limit, for the check that follows a
    // recharge.
    check_return_msg(w, text, 0, cmd.zorvid, cmd.provider, cmd.name, cmd.group_id, cmd.kind == kind_balance_after);
}

// Reports a secondary USSD whose answer did not contain the expected text, and disables the SIM if
// the plan says so. The number is used whole here and not split at commas.
void secondary_undone(worker& w, const ussd_cmd& cmd, const recharge_plan& plan) {
    std::string text = strf("ID:%s, Secondary USSD Undone!", cmd.name.c_str());
    add_sms(w, text, plan.send_sms2, cmd.zorvid, cmd.provider, 0);
    send_mail(w, plan.send_mail2, "Secondary USSD Undone!", text);
    if (plan.disable_if_ussd2_undone) background_cmd_calloc(w, cmd.zorvid, "disable_sim", nullptr, 0);
}

// Tries one pattern on the answer. -1 means the pattern found no balance and the caller may try
// another; 0 means a balance was found and dealt with, whether it was high or low.
int check_bal_and_recharge(worker& w, recharge_plan& plan, std::string_view pattern, std::string_view text,
                           int zorvid, std::string_view name, int provider, int after_recharge) {
    ka_entry* gw = reachable_gateway(w, zorvid);
    trace(w.log, "need:%d\n", after_recharge);
    // After a recharge a different limit applies. With bal_limit 5 and recharge_limit 20, a
    // balance of 12 is enough in an ordinary check but counts as low after a recharge.
    float limit = after_recharge ? static_cast<float>(plan.recharge_limit) : plan.bal_limit;
    auto balance = balance_in(text, pattern);
    if (!balance) return -1;
    trace(w.log, "bal_msg:%s\n", std::string(pattern).c_str());
    db_query(w.db, "update zorv set bal='%f', bal_time=now() where id=%d", *balance, zorvid);
    // A balance equal to the limit counts as low.
    if (*balance > limit) {
        // After a recharge the secondary USSD goes first and the call-out is left as it is;
        // secondary_step_answer opens it once the second code is confirmed. Where no secondary
        // USSD is sent, the call-out is opened right here.
        if (after_recharge && !plan.ussd2.empty() && gw)
            queue_on_gateway(w, *gw, plan.ussd2, name, zorvid, plan.prov_id, kind_secondary1, plan.group_id, 0, 0,
                             {.answered = secondary_answer});
        else if (plan.disable_callout_when_bal)
            background_cmd_calloc(w, zorvid, "callout_ctl", "1", 0);
        return 0;
    }
    std::string report = low_balance_text(w, name, zorvid, strf("%f", *balance), limit);
    low_balance_report(w, plan, report, zorvid, provider);
    // The balance is not zero, so the call-out is closed only if a recharge could start.
    low_balance_consequence(w, plan, zorvid, provider, false);
    return 0;
}

// Decides whether this answer ends the check or leads to the next step. The plan row is read anew,
// so a change to the steps made in the meantime already applies.
void balance_step_answer(worker& w, const ussd_cmd& cmd, std::string_view text) {
    db_result r = db_query_store_result(w.db,
                                        "select type,auto_ussd_step2_start_r,auto_ussd_step2,auto_ussd_step3_start_r,"
                                        "auto_ussd_step3,auto_ussd_step4_start_r,auto_ussd_step4,id from auto_ussd "
                                        "where id=%d",
                                        cmd.auto_id);
    // A plan row deleted meanwhile: the answer stays stored, nothing follows.
    db_row row = db_fetch_row(r);
    if (!row) return;
    std::string type = row.text(0);
    // The first character of the type is the number of steps and is compared as a character. With
    // type 3 the first answer ('3' above '1') and the second go on to the next step, and the third
    // ('3' at most '3') finishes. An empty type becomes 0 and finishes at once.
    char steps = type.empty() ? '\0' : type[0];
    step_info step = step_of(cmd.kind);
    if (steps <= step.last) finish_balance_check(w, cmd, text);
    else queue_next_step(w, cmd, row, step, text);
}

// The first code, once confirmed, leads to the second; the second, once confirmed, opens the
// call-out. A missing confirmation of either is reported by secondary_undone. The answer is stored
// in all cases.
void secondary_step_answer(worker& w, const ussd_cmd& cmd, const recharge_plan& plan, int ok, std::string_view text) {
    bool first = cmd.kind == kind_secondary1;
    bool confirmed = contains(text, first ? plan.ussd2_ok_match : plan.ussd22_ok_match);
    if (confirmed && first) {
        ka_entry* gw = reachable_gateway(w, cmd.zorvid);
        if (gw && !plan.ussd22.empty())
            queue_on_gateway(w, *gw, plan.ussd22, cmd.name, cmd.zorvid, cmd.provider, kind_secondary2, cmd.group_id, 0,
                             0, {.answered = secondary_answer});
    } else if (confirmed) {
        if (plan.disable_callout_when_bal) background_cmd_calloc(w, cmd.zorvid, "callout_ctl", "1", 0);
    } else {
        secondary_undone(w, cmd, plan);
    }
    ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
}

}  // namespace

// Finds the plan that can read this answer and acts on it. Returns 0 when a plan recognised a zero
// text or a balance, and -1 when none did. Plans are tried in list order, and the first that
// recognises the text ends the search.
int check_return_msg(worker& w, std::string_view text, int type, int zorvid, int provider, std::string_view name,
                     int group_id, int after_recharge) {
    std::string t(text);
    for (recharge_plan& plan : w.ussd.auto_recharge_head) {
        trace(w.log, "%s %s, type=%d type=%d now->group_id:%d group_id:%d\n", t.c_str(), plan.match_chars.c_str(), type,
              plan.plan_type, plan.group_id, group_id);
        // A plan of group 0 serves all groups of its provider. One of group 3 is skipped for a
        // line of group 5.
        if (plan.plan_type != type || plan.prov_id != provider || (plan.group_id != 0 && plan.group_id != group_id))
            continue;
        // Used for the trace below and nothing else; it has no influence on how the answer is
        // read.
        bool digit_start = !t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) && plan.match_chars == "%";
        trace(w.log, "%s %s %d %s\n", t.c_str(), plan.match_chars.c_str(), digit_start ? 1 : 0, plan.zero_chars.c_str());
        // Looked for before the number patterns, so an answer that contains the zero text is
        // settled without any number in it being taken for the balance.
        if (!plan.zero_chars.empty() && contains(t, plan.zero_chars)) {
            zero_balance(w, plan, zorvid, provider, name);
            return 0;
        }
        std::string_view patterns = plan.match_chars;
        // The patterns are separated by '|' and tried from left to right until one yields a
        // balance. Empty pieces, as in "a||b", are skipped. If none fits, the search goes on with
        // the next plan.
        while (true) {
            size_t bar = patterns.find('|');
            std::string_view pattern = patterns.substr(0, bar);
            if (!pattern.empty() &&
                check_bal_and_recharge(w, plan, pattern, t, zorvid, name, provider, after_recharge) == 0)
                return 0;
            if (bar == std::string_view::npos) break;
            patterns.remove_prefix(bar + 1);
        }
    }
    trace(w.log, "not find!\n");
    return -1;
}

// The common start of the periodic check and the check after a recharge. Both pass a plan row
// whose leading columns follow the p_ numbers and a line row with id, name, host, port and
// password in that order.
void start_balance_check(worker& w, const db_row& plan, const db_row& line, int kind, int delay) {
    int type = plan.integer(p_type);
    // Type 1 or a negative type asks by SMS; other types dial the code. A type above 1 also tells
    // balance_step_answer how many steps follow. An SMS check uses neither kind nor completion, as
    // its answer does not come back through the command queue.
    if (type == 1 || type < 0) {
        trace(w.log, "add_sms\n");
        add_sms(w, plan.text(p_sms_msg), plan.text(p_sms_num), line.integer(0), plan.integer(p_prov_id), delay);
        return;
    }
    auto_ussd_calloc(w, {.cmd = plan.text(p_auto_ussd), .name = line.text(1), .password = line.text(4),
                         .zorvid = line.integer(0), .provider = plan.integer(p_prov_id), .host = line.text(2),
                         .port = line.integer(3), .kind = kind, .group_id = plan.integer(p_group_id),
                         .disconnect = plan.integer(p_disconnect), .delay = delay, .auto_id = plan.integer(p_id),
                         .done = {.answered = balance_answer}});
}

// The check after a recharge; its signature is that of balance_check_fn, so it can be handed along
// with an order. Returns -1 when the line is not online or its provider has no plan.
int add_bal_cmd(worker& w, int provider, int zorvid) {
    db_result lines = db_query_store_result(w.db,
                                            "SELECT id,name,host,port,password FROM zorv where provider='%d' and "
                                            "id='%d' and alive=1 and gsm_status!='LOGOUT'",
                                            provider, zorvid);
    db_row line = db_fetch_row(lines);
    if (!line) return -1;
    db_result plans = db_query_store_result(
        w.db,
        "select id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,group_id,auto_disconnect_after_bal,"
        "auto_ussd_step2_start_r,auto_ussd_step2,bal_delay from auto_ussd where prov_id='%d'",
        provider);
    db_row plan = db_fetch_row(plans);
    if (!plan) return -1;
    // The delay comes from the plan and puts off the question, so the recharge has time to be
    // booked before the balance is read.
    int type = plan.integer(p_type), delay = plan.integer(b_bal_delay);
    trace(w.log, "%d\n", type);
    bool by_sms = type == 1 || type < 0;
    if (!by_sms) trace(w.log, "add_ussd, bal delay:%d\n", delay);
    start_balance_check(w, plan, line, kind_balance_after, delay);
    if (by_sms) {
        // An SMS check has no queued command whose kind would show that it follows a recharge, so
        // this is noted on the gateway entry.
        if (ka_entry* gw = find_gateway_by_id(w, zorvid)) gw->bal_sms_pending = true;
    }
    return 0;
}

// Completion of all balance steps. The answer is stored first and stays on record whatever
// follows. The error mark is stored too, but the text alone decides how it goes on.
void balance_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text) {
    ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
    balance_step_answer(w, cmd, text);
}

// Finds the plan by exact provider and group, which works because check_bal_and_recharge queued
// the command with the plan's own two values. Without a plan the answer is just stored.
void secondary_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text) {
    if (const recharge_plan* plan = plan_for(w, cmd.provider, cmd.group_id))
        secondary_step_answer(w, cmd, *plan, ok, text);
    else
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
}

namespace {

// The recharge card of message `sendid`, read once per pass of the loop;
// none when the read failed.
std::optional<pass_reads::card> card_of_message(worker& w, int sendid) {
    pass_reads& reads = w.run.reads;
    // Drops outdated reads before the kept card is looked at, since a card from an earlier pass
    // may no longer match the table.
    reads.expire(std::chrono::steady_clock::now());
    if (message_card_read(w, sendid)) return reads.message_card;
    db_result r = db_query_store_result(w.db, "%s", message_card_query(sendid).c_str());
    // A failed read is not kept, so the next call asks again.
    if (!r) return std::nullopt;
    keep_message_card(w, sendid, r);
    return reads.message_card;
}

}  // namespace

// The columns are read by position in keep_message_card. Messages without a card give no row,
// which is how ordinary SMS are told from recharges.
std::string message_card_query(int sendid) {
    return strf("select card_id,zorvid,prov from message where id='%d' and card_id!=''", sendid);
}

// One message is remembered at a time; asking for another id means a new read.
bool message_card_read(const worker& w, int sendid) {
    const auto& card = w.run.reads.message_card;
    return card && card->sendid == sendid;
}

// A message without a card is remembered as well, with `present` unset, so the same question is
// not put to the database again in this pass.
void keep_message_card(worker& w, int sendid, db_result& r) {
    pass_reads::card c{sendid};
    if (db_row row = db_fetch_row(r)) c = {sendid, true, row.integer(0), row.integer(1), row.integer(2)};
    w.run.reads.message_card = c;
}

// Settles a card sent by SMS once the result of sending is known: 1 marks it used and starts the
// balance check, 0 frees it for another recharge. Any other value leaves it reserved. Messages
// that carry no card are ignored.
void sms_recharge_return_check(worker& w, int sendid, int ok) {
    std::optional<pass_reads::card> c = card_of_message(w, sendid);
    if (!c || !c->present) return;
    if (ok == 1) {
        set_card_state(w, c->card_id, 1);
        add_bal_cmd(w, c->provider, c->zorvid);
    } else if (ok == 0) {
        set_card_state(w, c->card_id, 0);
    }
}

// Queues a message with the resend field at 0; the conditions of add_sms0 for text, number and
// line apply.
int add_sms(worker& w, std::string_view text, std::string_view number, int zorvid, int provider, int delay) {
    return add_sms0(w, text, number, zorvid, provider, delay, 0);
}
