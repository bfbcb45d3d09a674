// The send protocol: per-slot states, each an event table of (event word,
// handler) rows, with retry budgets, rest, and hand-over of failed numbers.
#include "dispatch/protocol.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "worker/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/pacing.h"
#include "dispatch/queues.h"
#include "log/log.h"
#include "net/field_reader.h"
#include "net/udp.h"
#include "ussd/reply.h"

namespace {

constexpr int first_tries = 3;      // MSG, PASSWORD, a first or taken-over number, WAIT
constexpr int next_tries = 4;       // the next number after an OK or an error report
constexpr int rest_tries = 20;      // TIMEOUTs a silent gateway rests
constexpr int restart_tries = 6;    // MSG lines after a rest

// One row of an event table: an event word and its handler.
struct event_entry {
    std::string_view name;
    int (*handler)(worker&, zorv_slot&, const gateway_reply&);
};

int dosend(worker& w, zorv_slot& s, const gateway_reply&);
int dopass(worker& w, zorv_slot& s, const gateway_reply&);
int dotimeout(worker& w, zorv_slot& s, const gateway_reply&);
int dormsg(worker& w, zorv_slot& s, const gateway_reply&);
int dooksend(worker& w, zorv_slot& s, const gateway_reply& r);
int dosendwait(worker& w, zorv_slot& s, const gateway_reply& r);
int dosenderror(worker& w, zorv_slot& s, const gateway_reply& r);
int dosendtimeout(worker& w, zorv_slot& s, const gateway_reply&);

constexpr event_entry ismsg[] = {{"SEND", dosend}, {"PASSWORD", dopass}, {"ERROR", dotimeout}, {"TIMEOUT", dotimeout}};
constexpr event_entry issend[] = {{"OK", dooksend}, {"ERROR", dosenderror}, {"TIMEOUT", dosendtimeout}, {"WAIT", dosendwait}};
constexpr event_entry isrmsg[] = {{"TIMEOUT", dormsg}};
// Waiting for the database or resting: a late confirmation is still recorded.
constexpr event_entry ishold[] = {{"OK", dooksend}};

// The events a slot in state `s` answers to.
std::span<const event_entry> events_of(slot_state s) {
    switch (s) {
        case slot_state::msg:
        case slot_state::password: return ismsg;
        case slot_state::send:
        case slot_state::errorsend: return issend;
        case slot_state::rmsg: return isrmsg;
        case slot_state::hold:
        case slot_state::pace: return ishold;
        case slot_state::none:
        case slot_state::ok: return {};
    }
    return {};
}

// Puts the slot into `state`, and tells the run's indexes.
void enter(worker& w, zorv_slot& s, slot_state state) {
    slot_state before = s.state;
    s.state = state;
    w.run.index.changed(s, before, !s.closed());
    pacing_state_changed(w, s, before == slot_state::pace, state == slot_state::pace,
                         state == slot_state::ok || state == slot_state::rmsg);
}

// Lowers the budget; the value before.
int count_down(zorv_slot& s) { return s.tries--; }

// The text after the first blank, none without a blank.
std::optional<std::string_view> after_blank(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return text.substr(blank + 1);
}

std::string state_line(worker& w, const zorv_slot& s, bool masked) {
    const run_message& m = w.run.msg;
    std::string word(state_word(s.state));
    switch (s.state) {
        case slot_state::msg: return word + strf(" %d %d ", s.run_id, m.msglen) + m.sendsmsg + "\n";
        case slot_state::password:
            return strf("%s %d %s\n", word.c_str(), s.run_id, masked ? "****" : s.password.c_str());
        case slot_state::send:
            return strf("%s %d %d ", word.c_str(), s.run_id, s.sends_id) + std::string(s.number()) + "\n";
        default: return {};
    }
}

// A paced line whose gap is not over, or whose hourly cap is reached, rests
// (as long as there is a number it could take); its charge waits with it.
bool rest_for_pacing(worker& w, zorv_slot& s, int charge, int tries) {
    if (!pacing_of(w, s)) return false;
    bool long_rest = false;
    int64_t until = pacing_rest_until(w, s, long_rest);
    if (until == 0 || !pacing_has_work(w, s)) return false;
    s.charge = charge;
    s.tries = tries;
    enter(w, s, slot_state::pace);
    pacing_rest(w, s, until, long_rest);
    return true;
}

// Gives the slot its next number and sends it, or finishes the slot. While
// nothing can be recorded the slot waits, as a resting line does.
void send_next_number(worker& w, zorv_slot& s, int charge, int tries) {
    bool blocked = db_recording_blocked(w.db);
    if (!blocked && rest_for_pacing(w, s, charge, tries)) return;
    int popped = blocked ? telpop_wait : telpop(w, s, charge);
    if (popped == telpop_wait) {
        if (blocked) s.charge = charge;
        s.tries = tries;
        enter(w, s, slot_state::hold);
        return;
    }
    if (popped != 0) {
        enter(w, s, slot_state::ok);
        return;
    }
    s.tries = tries;
    enter(w, s, slot_state::send);
    dolastsend(w, s);
}

// The first idle slot of the same queue, in slot order, that has not failed the number.
zorv_slot* idle_taker(worker& w, const zorv_slot& giver) {
    std::span<zorv_slot> slots = w.run.zorvhead;
    const std::set<size_t>* idle = w.run.index_of(slots).idle(giver.queue);
    if (!idle) return nullptr;
    const auto& failed = giver.node->failed;
    for (size_t i : *idle)
        if (std::find(failed.begin(), failed.end(), &slots[i]) == failed.end()) return &slots[i];
    return nullptr;
}

// The failed number of `giver` goes to an idle slot that may take it, which
// sends it at once, or else back to its queue.
void hand_over(worker& w, zorv_slot& giver) {
    zorv_slot* taker = giver.node ? idle_taker(w, giver) : nullptr;
    if (!taker) {
        telpush(w, giver);
        return;
    }
    taker->node = std::move(giver.node);
    taker->sends_id = giver.sends_id;
    free_telstr(giver);
    taker->tries = first_tries;
    // The hand-over counts as the taker's latest activity, so a TIMEOUT of
    // the same pass does not resend the line it was just sent.
    taker->last = w.now();
    enter(w, *taker, slot_state::send);
    dotimeout(w, *taker, {});
}

int dosend(worker& w, zorv_slot& s, const gateway_reply&) {
    trace(w.log, "dosend\n");
    send_next_number(w, s, 0, first_tries);
    return 0;
}

int dopass(worker& w, zorv_slot& s, const gateway_reply&) {
    s.tries = first_tries;
    enter(w, s, slot_state::password);
    dolastsend(w, s);
    return 0;
}

int dotimeout(worker& w, zorv_slot& s, const gateway_reply&) {
    trace(w.log, "dotimeout:%d\n", s.tries);
    if (count_down(s) <= 0) {
        trace(w.log, "do rmsg\n");
        s.tries = rest_tries;
        enter(w, s, slot_state::rmsg);
    } else {
        dolastsend(w, s);
    }
    return 0;
}

int dormsg(worker& w, zorv_slot& s, const gateway_reply& r) {
    if (count_down(s) > 0) return 0;
    s.tries = restart_tries;
    enter(w, s, slot_state::msg);
    return dotimeout(w, s, r);
}

int dooksend(worker& w, zorv_slot& s, const gateway_reply& r) {
    trace(w.log, "dooksend\n");
    if (!r.sends_id || !r.sms_no) return 0;

    const run_message& m = w.run.msg;
    // Read before the pass's first fact, so that no round trip carries the fact alone.
    read_pass_once(w, s);
    db_record(w.db, "update sends set `over`=1,zorvid=%d,sms_no=%d where id=%d and messageid=%d", s.zorvid, *r.sms_no,
             *r.sends_id, m.sendid);
    count_send_result(w.metrics, s.provider, send_outcome::confirmed);
    sms_recharge_return_check(w, m.sendid, 1);
    if (*r.sends_id != s.sends_id || !s.node) return 0;
    // Counted once, for the number the line holds: a repeated OK is not a second SMS.
    pacing_sent(w, s, s.node->text);
    free_telstr(s);
    send_next_number(w, s, m.sms_count, next_tries);
    return 0;
}

int dosendwait(worker&, zorv_slot& s, const gateway_reply& r) {
    if (r.sends_id && *r.sends_id == s.sends_id) s.tries = first_tries;
    return 0;
}

int dosenderror(worker& w, zorv_slot& s, const gateway_reply& r) {
    if (!r.sends_id) return 0;
    std::string report(r.report);
    trace(w.log, "dosenderror:%d:%s\n", s.sends_id, report.c_str());
    if (*r.sends_id != s.sends_id || !s.node) return 0;

    s.node->failed.push_front(&s);
    s.tries = 0;
    enter(w, s, slot_state::errorsend);
    if (r.error_code) {
        db_record(w.db, "update sends set zorvid=%d,error_no=%d where id=%d and messageid=%d", s.zorvid, *r.error_code,
                 s.sends_id, w.run.msg.sendid);
        count_send_result(w.metrics, s.provider, send_outcome::error);
        sms_recharge_return_check(w, w.run.msg.sendid, 0);
    }
    return dosendtimeout(w, s, r);
}

int dosendtimeout(worker& w, zorv_slot& s, const gateway_reply& r) {
    trace(w.log, "dosendtimeout\n");
    if (count_down(s) > 0) return dolastsend(w, s);
    hand_over(w, s);
    if (s.state != slot_state::errorsend) return dotimeout(w, s, r);
    send_next_number(w, s, 0, next_tries);
    return 0;
}

}  // namespace

gateway_reply read_gateway_reply(std::string_view text) {
    gateway_reply r;
    auto from_id = after_blank(text);
    if (!from_id) return r;
    r.report = *from_id;
    r.sends_id = scan_int(*from_id);
    // A line feed right after the blank: no SMS number; text that is no number reads as 0.
    if (auto from_no = after_blank(*from_id); from_no && !from_no->empty())
        r.sms_no = from_no->front() == '\n' ? -1 : scan_int(*from_no).value_or(0);
    // The code follows the colon; text there that is no number reads as 0.
    if (size_t colon = from_id->find(':'); colon != std::string_view::npos)
        r.error_code = scan_int(from_id->substr(colon + 1)).value_or(0);
    return r;
}

void zorv_handleEvent(worker& w, zorv_slot& slot, std::string_view event, std::string_view reply) {
    std::string word(event), state(state_word(slot.state));
    trace(w.log, "handle:%s,%s,%d\n", word.c_str(), state.c_str(), slot.zorvid);
    for (const event_entry& e : events_of(slot.state)) {
        if (e.name == event) {
            e.handler(w, slot, read_gateway_reply(reply));
            return;
        }
    }
}

int dolastsend(worker& w, zorv_slot& slot) {
    std::string line = state_line(w, slot, false);
    if (line.empty()) return 0;
    trace(w.log, "****\n%s****\n", state_line(w, slot, true).c_str());
    send_after_facts(w, slot, std::move(line));
    return 0;
}

void send_after_facts(worker& w, zorv_slot& slot, std::string line) {
    std::vector<reply_after_commit>& waiting = w.run.after_commit;
    // Behind a line already waiting, too: the lines leave in the order decided.
    if (db_pass_open(w.db) || db_pass_committing(w.db) || !waiting.empty()) {
        slot.line_waiting = true;
        waiting.push_back({&slot, std::move(line), db_pass_number(w.db)});
        return;
    }
    if (send_to(w.phpsock, slot.addr, line) < 0) trace(w.log, "sendto error\n");
}

void send_replies_after_commit(worker& w) {
    std::vector<reply_after_commit>& waiting = w.run.after_commit;
    time_t now = w.now();
    // Those of a pass whose facts are stored, in the order decided; a line
    // that follows from the pass still open waits, and those after it.
    auto stored = waiting.begin();
    for (; stored != waiting.end() && db_pass_stored(w.db, stored->pass); ++stored) {
        if (send_to(w.phpsock, stored->slot->addr, stored->line) < 0) trace(w.log, "sendto error\n");
        // The line's silence counts from now, when it was told.
        stored->slot->line_waiting = false;
        stored->slot->last = std::max(stored->slot->last, now);
    }
    waiting.erase(waiting.begin(), stored);
}

bool confirmation_needs_no_statement(worker& w, zorv_slot& s, std::string_view event, std::string_view reply) {
    if (event != "OK" || s.state != slot_state::send || !s.node) return false;
    gateway_reply r = read_gateway_reply(reply);
    if (!r.sends_id || !r.sms_no || *r.sends_id != s.sends_id) return false;
    // Its facts join the pass after the one being committed; what it reads,
    // the pass has read already.
    return db_pass_committing(w.db) && !db_recording_blocked(w.db) && !pacing_of(w, s) && pass_reads_cover(w, s);
}

void announce_message(worker& w, zorv_slot& slot) {
    enter(w, slot, slot_state::msg);
    slot.tries = first_tries;
    slot.last = 0;
    if (send_to(w.phpsock, slot.addr, state_line(w, slot, false)) < 0) {
        trace(w.log, "sendto error\n");
        slot.sock = -1;
        w.run.index.changed(slot, slot.state, true);
    }
}

void resume_held(worker& w, std::span<zorv_slot> slots) {
    const std::set<size_t>& held = w.run.index_of(slots).held();
    // In slot order; a slot may leave the set while it is served.
    for (auto it = held.begin(); it != held.end();) {
        size_t i = *it;
        if (db_recording_blocked(w.db)) return;
        send_next_number(w, slots[i], slots[i].charge, slots[i].tries);
        it = held.upper_bound(i);
    }
}

void resume_rested(worker& w, std::span<zorv_slot> slots) {
    pacing_due due = pacing_due_slots(w, slots);
    // Woken, or with nothing left: the charge that waited is made, and the
    // slot goes on or is finished.
    for (const std::vector<size_t>* list : {&due.woken, &due.done})
        for (size_t i : *list)
            if (slots[i].state == slot_state::pace) send_next_number(w, slots[i], slots[i].charge, slots[i].tries);
    // Numbers a line gave back go to the finished slots of their queue.
    for (int queue : due.refilled) {
        const std::set<size_t>* idle = w.run.index_of(slots).idle(queue);
        if (!idle) continue;
        for (size_t i : std::vector<size_t>(idle->begin(), idle->end())) {
            if (db_recording_blocked(w.db)) return;
            if (slots[i].state == slot_state::ok) send_next_number(w, slots[i], 0, first_tries);
        }
    }
}

void send_done(worker& w, std::span<zorv_slot> slots) {
    WriteToLog(w.log, "DONE");
    for (zorv_slot& s : slots)
        if (!s.closed()) send_to(w.phpsock, s.addr, strf("DONE %d\n", s.run_id));
}
