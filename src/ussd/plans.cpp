// Balance and recharge plans: loading them, and the periodic plan pass that
// starts balance checks and fixed-time and remaining-time recharges.
#include "ussd/plans.h"

#include <cstdlib>
#include <cstring>

#include "worker/worker.h"
#include "db/mysql.h"
#include "log/log.h"
#include "ussd/recharge.h"
#include "ussd/reply.h"
#include "ussd/ussd_text.h"

namespace {

// Seconds between two plan passes. ussd_plan_due and ussd_plan_check both add it to
// auto_check_time, so the time announced to the loop and the time at which the pass really runs
// stay the same.
constexpr int pass_interval = 62;
// Limit for the balance patterns, the zero texts and the two halves of a recharge text; most other
// plan texts are held to text_width.
constexpr size_t pattern_width = 160;
constexpr size_t text_width = 63;

// Columns of the plan load, in query order.
enum plan_col {
    // These values are positions in the select list of auto_recharge_init, from prov_id at 0 to id
    // at 35. A column added to the query has to be added here at the same place, or the fields
    // after it are read from the wrong column.
    c_prov_id, c_bal_sms_r, c_bal_ussd_r, c_bal_limit, c_recharge_ussd, c_send_sms, c_recharge_type,
    c_recharge_ussd1_zorv, c_recharge_ok_r, c_recharge_ok_r2, c_bal_ussd_zero, c_bal_sms_zero,
    c_disable_if_low_bal, c_group_id, c_disable_callout, c_ussd2, c_ussd2_ok, c_ussd22, c_ussd22_ok,
    c_send_mail2, c_disable_if_ussd2_undone, c_recharge_limit, c_send_email, c_send_sms2, c_recharge_sms_num,
    c_recharge_sms_msg, c_sms_report_zorv, c_re_step2_enable, c_re_step2_cmd, c_re_step2_ok_r,
    c_auto_reset_remain, c_recharge_con_type, c_fixed_time, c_remain_limit, c_remain_set, c_id,
};

// Columns of the plan pass after those a balance check reads, in query order.
enum pass_col : unsigned {
    // Continues the numbering of the columns start_balance_check uses, so plan_pass must select
    // these directly after auto_disconnect_after_bal. That keeps one plan row readable by both the
    // pass and the balance check.
    p_step2_start = p_disconnect + 1, p_step2, p_con_type, p_next_time, p_fixed_next_time, p_remain_limit,
    p_fixed_time,
};

// Reads a stored time as a 64-bit number. Text that holds no number gives 0, so such a next_time
// counts as long overdue.
long long big(const db_row& row, unsigned i) { return std::strtoll(row.text(i).c_str(), nullptr, 10); }

// Decides which rows enter the plan list. A balance pattern counts only together with a limit,
// because a balance that was read needs something to be compared with; a zero text is enough
// alone. A row with a nonzero recharge_con_type is loaded even without texts, since pass_line
// looks up the plans of types 2 and 3 in this list. A USSD pattern with no limit and no zero text
// is left out under type 0 and kept under type 2.
bool has_plan_texts(const db_row& r) {
    bool limit = !r.text(c_bal_limit).empty();
    return (!r.text(c_bal_ussd_r).empty() && limit) || !r.text(c_bal_ussd_zero).empty() ||
           (!r.text(c_bal_sms_r).empty() && limit) || !r.text(c_bal_sms_zero).empty() ||
           r.integer(c_recharge_con_type) != 0;
}

// The plan type and its answer patterns.
void set_answer_reading(worker& w, recharge_plan& p, const db_row& r) {
    int con_type = r.integer(c_recharge_con_type);
    bool limit = !r.text(c_bal_limit).empty();
    // recharge_con_type 1 is scheduled like 0, so its answers are read like those of 0.
    if (con_type > 1) {
        // No patterns are kept for these types. check_return_msg passes them over when it looks
        // for type 0 or 1, and after_recharge starts no balance check for them.
        p.plan_type = con_type;
    } else if ((!r.text(c_bal_ussd_r).empty() && limit) || !r.text(c_bal_ussd_zero).empty()) {
        // USSD is tested first: a plan with both USSD and SMS texts filled in becomes type 0 and
        // its SMS patterns are not loaded.
        p.plan_type = 0;
        p.match_chars = cut_text(r.text(c_bal_ussd_r), pattern_width);
        p.zero_chars = cut_text(r.text(c_bal_ussd_zero), pattern_width);
        trace(w.log, "a recharge plan, balance type=USSD, chars:%s, limit:%s, zero chars:%s, re:%s, re2:%s\n",
              p.match_chars.c_str(), r.text(c_bal_limit).c_str(), p.zero_chars.c_str(),
              r.text(c_recharge_ok_r).c_str(), r.text(c_recharge_ok_r2).c_str());
    } else if ((!r.text(c_bal_sms_r).empty() && limit) || !r.text(c_bal_sms_zero).empty()) {
        p.plan_type = 1;
        p.match_chars = cut_text(r.text(c_bal_sms_r), pattern_width);
        p.zero_chars = cut_text(r.text(c_bal_sms_zero), pattern_width);
        trace(w.log, "a recharge plan, balance type=SMS, chars:%s, limit:%s, zero chars:%s\n", p.match_chars.c_str(),
              r.text(c_bal_limit).c_str(), p.zero_chars.c_str());
    } else {
        // Reached with type 1 when no usable balance text is set; the patterns then stay empty and
        // check_return_msg can read no balance with this plan.
        p.plan_type = con_type;
    }
}

// Turns one row into the plan kept in memory. The row must come from the query of
// auto_recharge_init, as the columns are addressed by position.
recharge_plan plan_of(worker& w, const db_row& r) {
    recharge_plan p;
    set_answer_reading(w, p, r);
    auto text = [&](unsigned i) { return cut_text(r.text(i), text_width); };
    p.bal_limit = get_bal(r.text(c_bal_limit));
    p.prov_id = r.integer(c_prov_id);
    p.group_id = r.integer(c_group_id);
    // Wider than the other texts because it holds a comma-separated list of numbers, which
    // low_balance_report takes apart.
    p.send_sms = cut_text(r.text(c_send_sms), 127);
    p.recharge_type = r.integer(c_recharge_type);
    p.recharge_ussd1_zorv = r.integer(c_recharge_ussd1_zorv);
    p.recharge_ok_r = text(c_recharge_ok_r);
    p.recharge_ok_r2 = text(c_recharge_ok_r2);
    // The enable flag is not kept in the plan. The recharge code asks only whether re_step2_cmd is
    // empty, so a disabled second step has to leave it empty here.
    if (r.integer(c_re_step2_enable) != 0 && !r.text(c_re_step2_cmd).empty()) {
        p.re_step2_cmd = text(c_re_step2_cmd);
        p.re_step2_ok_r = text(c_re_step2_ok_r);
    }
    p.disable_if_low_bal = r.integer(c_disable_if_low_bal);
    p.disable_callout_when_bal = r.integer(c_disable_callout);
    p.ussd2 = text(c_ussd2);
    p.ussd2_ok_match = text(c_ussd2_ok);
    p.ussd22 = text(c_ussd22);
    p.ussd22_ok_match = text(c_ussd22_ok);
    p.send_mail2 = text(c_send_mail2);
    p.disable_if_ussd2_undone = r.integer(c_disable_if_ussd2_undone);
    p.recharge_limit = r.integer(c_recharge_limit);
    p.send_email = text(c_send_email);
    p.send_sms2 = text(c_send_sms2);
    p.sms_report_zorv = r.integer(c_sms_report_zorv);
    p.recharge_sms_num = text(c_recharge_sms_num);
    p.auto_reset_remain_enable = r.integer(c_auto_reset_remain);
    p.remain_set = r.integer(c_remain_set);
    p.id = r.integer(c_id);
    // Type 2 sends the card by SMS and takes its template from the SMS text; the other types take
    // the USSD text. The template is split once here, and recharge_text later puts the card or the
    // phone number between the two halves.
    std::string recharge = r.text(p.recharge_type == 2 ? c_recharge_sms_msg : c_recharge_ussd);
    recharge_parts parts = split_recharge_text(recharge);
    p.recharge_prefix = cut_text(parts.prefix, pattern_width);
    p.recharge_suffix = cut_text(parts.suffix, pattern_width);
    return p;
}

// The pointer leads into the plan list and is good until auto_recharge_init clears it. Null means
// the row in the table has no loaded counterpart, for instance because it was added after the last
// load.
const recharge_plan* plan_by_id(const worker& w, int id) {
    for (const recharge_plan& p : w.ussd.auto_recharge_head)
        if (p.id == id) return &p;
    return nullptr;
}

// Types 0 and 1 follow next_time and type 2 follows fixed_next_time. Other types are due in every
// pass: for type 3 the remaining time of each line decides later, in pass_line. The comparison is
// unsigned, so a negative stored time becomes a huge number and is not due.
bool row_is_due(const db_row& row, time_t now) {
    int con_type = row.integer(p_con_type);
    auto unsigned_now = static_cast<unsigned long long>(now);
    if (con_type == 0 || con_type == 1) return static_cast<unsigned long long>(big(row, p_next_time)) <= unsigned_now;
    if (con_type == 2) return static_cast<unsigned long long>(big(row, p_fixed_next_time)) <= unsigned_now;
    return true;
}

// The lines that can be reached now, of one group or, with group 0, of the whole provider. The
// first five columns stand where start_balance_check expects them; remain_time at index 5 is for
// pass_line.
db_result online_lines(worker& w, int provider, int group_id) {
    if (group_id != 0)
        return db_query_store_result(w.db,
                                     "SELECT id,name,host,port,password,remain_time FROM zorv where provider='%d' "
                                     "and group_id='%d' and alive=1 and gsm_status!='LOGOUT'",
                                     provider, group_id);
    return db_query_store_result(w.db,
                                 "SELECT id,name,host,port,password,remain_time FROM zorv where provider='%d' "
                                 "and alive=1 and gsm_status!='LOGOUT'",
                                 provider);
}

// Moves a fixed-time plan to its next date. Returns the result of the update, or -1 when the
// database cannot read the time of day; fixed_next_time then keeps its value.
int update_next_fixed_time(worker& w, int id, std::string_view fixed_time) {
    time_t now = w.now();
    // Eight digits are a monthly DDhhmmss; anything else (08:30:00 has eight
    // characters too) is a time of day.
    if (auto next = next_monthly_time(now, fixed_time)) {
        // Takes the i-th pair of digits for the trace: 15083000 gives 15,8,30,0, that is day 15 at
        // 08:30:00.
        auto pair = [&](int i) { return std::atoi(std::string(fixed_time.substr(2 * i, 2)).c_str()); };
        trace(w.log, "%d,%d,%d,%d\n", pair(0), pair(1), pair(2), pair(3));
        return db_query(w.db, "update auto_ussd set fixed_next_time='%lld' where id='%d'", static_cast<long long>(*next),
                        id);
    }
    // The database reads the time of day as it reads any time value.
    db_result r = db_query_store_result(w.db, "select time_to_sec('%s')", esc(w.db, fixed_time).c_str());
    db_row row = db_fetch_row(r);
    // MySQL answers NULL for a time it cannot read. For 08:30:00 it answers 30600, the seconds
    // since midnight that next_daily_time works with.
    if (!row || row.is_null(0)) return -1;
    time_t next = next_daily_time(now, std::strtol(row.text(0).c_str(), nullptr, 10));
    return db_query(w.db, "update auto_ussd set fixed_next_time='%lld' where id='%d'", static_cast<long long>(next), id);
}

// Applies one due plan to one online line: a recharge for types 2 and 3, a balance check for the
// rest. The plan row is fresh from the table, while the recharge texts come from the loaded list,
// and the id ties the two together.
void pass_line(worker& w, const db_row& plan, const db_row& line) {
    int con_type = plan.integer(p_con_type);
    int line_id = line.integer(0), provider = plan.integer(p_prov_id);
    if (con_type == 3) {
        int remain = line.integer(5);
        for (const recharge_plan& p : w.ussd.auto_recharge_head) {
            // The limit itself is excluded: with a limit of 60 a line at 59 is recharged and a
            // line at 60 is not. A negative remaining time starts nothing.
            if (p.id == plan.integer(p_id) && remain >= 0 && remain < plan.integer(p_remain_limit)) {
                do_recharge(w, recharge_order_of(p, line_id, provider, add_bal_cmd));
                break;
            }
        }
    } else if (con_type == 2) {
        if (const recharge_plan* p = plan_by_id(w, plan.integer(p_id))) {
            do_recharge(w, recharge_order_of(*p, line_id, provider, add_bal_cmd));
            // Runs whether or not the recharge started, so a line that was busy waits for the next
            // fixed time. Because it runs per line, a plan with no line online keeps its old time
            // and is tried again in the next pass.
            update_next_fixed_time(w, plan.integer(p_id), plan.text(p_fixed_time));
        }
    } else {
        int type = plan.integer(p_type);
        if (type != 1 && type >= 0)
            trace(w.log, type > 1 && !plan.text(p_step2_start).empty() && !plan.text(p_step2).empty() ? "add_ussd2\n"
                                                                                                 : "add_ussd\n");
        // The answer comes back later through balance_answer; kind_balance marks it as an ordinary
        // check, judged by bal_limit and not by recharge_limit.
        start_balance_check(w, plan, line, kind_balance, 0);
    }
}

// Handles one plan on all its lines. The schedule is written first and the lines are worked
// through afterwards.
void pass_plan_row(worker& w, const db_row& plan, time_t now) {
    if (!row_is_due(plan, now)) return;
    trace(w.log, "G:%d,P:%d, %d, %s, %s\n", plan.integer(p_group_id), plan.integer(p_prov_id), plan.integer(p_type),
          plan.text(p_sms_num).c_str(), plan.text(p_sms_msg).c_str());
    // The new time counts from now and not from the old next_time, so missed runs are not made up:
    // crontime 30 gives now plus 1800 seconds. It is written before the lines are read, so a plan
    // without online lines is put off as well.
    db_query(w.db, "update auto_ussd set last_time=now(),next_time='%lld' where id='%d'",
             static_cast<long long>(now) + 60LL * plan.integer(p_crontime), plan.integer(p_id));
    db_result lines = online_lines(w, plan.integer(p_prov_id), plan.integer(p_group_id));
    while (db_row line = db_fetch_row(lines)) pass_line(w, plan, line);
}

// Reads all rows anew in each pass, so a changed schedule takes effect without a reload. The
// select list must match the p_ column numbers.
void plan_pass(worker& w, time_t now) {
    db_result plans = db_query_store_result(
        w.db,
        "select id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,group_id,auto_disconnect_after_bal,"
        "auto_ussd_step2_start_r,auto_ussd_step2,recharge_con_type,next_time,fixed_next_time,remain_limit,"
        "fixed_time from auto_ussd ");
    while (db_row plan = db_fetch_row(plans)) pass_plan_row(w, plan, now);
}

}  // namespace

int auto_ussd_init(worker& w) {
    time_t now = w.now();
    db_result r = db_query_store_result(w.db, "select id,crontime,next_time from auto_ussd");
    if (!r) {
        trace(w.log, "auto ussd init error !\n");
        return -1;
    }
    std::srand(static_cast<unsigned>(now));
    while (db_row row = db_fetch_row(r)) {
        // Gives a time from 30 to 329 seconds ahead, different for each plan, so that the checks
        // do not all start in one pass after a restart. Plans of other types keep their schedule.
        long long next = static_cast<long long>(now) + 30 + std::rand() % 300;
        db_query(w.db,
                 "update auto_ussd set next_time='%lld' where id='%d' and (recharge_con_type=0 or "
                 "recharge_con_type=1)",
                 next, row.integer(0));
    }
    // Belongs to start-up alone. While the program runs, a reserved card belongs to a recharge
    // under way, and freeing it would let recharge_with_card hand it out twice; auto_ussd_update
    // therefore leaves the cards as they are.
    db_query(w.db, "update recharge_card set used=0 where used=2");
    w.ussd.auto_check_time = now;
    return auto_recharge_init(w);
}

int auto_ussd_update(worker& w) {
    time_t now = w.now();
    db_result r = db_query_store_result(w.db, "select id,crontime,next_time from auto_ussd");
    if (!r) {
        trace(w.log, "auto ussd update error !\n");
        return -1;
    }
    // Times still ahead stay untouched. An overdue plan is set to now, which row_is_due accepts at
    // the next pass; the pass itself does not come any sooner.
    while (db_row row = db_fetch_row(r))
        if (big(row, 2) < now)
            db_query(w.db, "update auto_ussd set next_time='%lld' where id='%d'", static_cast<long long>(now),
                     row.integer(0));
    return auto_recharge_init(w);
}

// Replaces the whole list, so pointers and views into older plans end here and their retry
// counters are lost. The list is cleared before the query: when that fails, no plan is loaded and
// -1 is returned.
int auto_recharge_init(worker& w) {
    w.ussd.auto_recharge_head.clear();
    db_result r = db_query_store_result(
        w.db,
        "select prov_id,bal_sms_r,bal_ussd_r,bal_limit,recharge_ussd,send_sms,recharge_type,recharge_ussd1_zorv,"
        "recharge_ok_r,recharge_ok_r2,bal_ussd_zero_match_char,bal_sms_zero_match_char,disable_if_low_bal,"
        "group_id,disable_callout_when_bal,ussd2,ussd2_ok_match,ussd22,ussd22_ok_match,send_mail2,"
        "disable_if_ussd2_undone,recharge_limit,send_email,send_sms2,recharge_sms_num,recharge_sms_msg,"
        "sms_report_zorv,re_step2_enable,re_step2_cmd,re_step2_ok_r,auto_reset_remain_enable,recharge_con_type,"
        "fixed_time,remain_limit,remain_set,id from auto_ussd");
    if (!r) return -1;
    // Each plan goes to the front, so the list runs against the order of the rows. Searches take
    // the first match; of two plans with the same provider and group, the one read later is found.
    while (db_row row = db_fetch_row(r))
        if (has_plan_texts(row)) w.ussd.auto_recharge_head.push_front(plan_of(w, row));
    return 0;
}

time_t ussd_plan_due(const worker& w) { return w.ussd.auto_check_time + pass_interval; }

void ussd_plan_check(worker& w, time_t now) {
    trace(w.log, "now_time:%u\n", static_cast<unsigned>(now));
    // With the last pass at 1000 the next one runs from 1062 on.
    if (now < w.ussd.auto_check_time + pass_interval) return;
    plan_pass(w, now);
    // Counted from the time this pass was given, so a late call moves all later passes back and
    // does not lead to two in quick succession.
    w.ussd.auto_check_time = now;
}
