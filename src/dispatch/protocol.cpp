// The send protocol: per-slot states, each an event table of (event word,
// handler) rows, with retry budgets, rest, and hand-over of failed numbers.
#include "dispatch/protocol.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "daemon/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/queues.h"
#include "log/log.h"
#include "net/field_reader.h"
#include "net/udp.h"
#include "ussd/ussd.h"

namespace {

constexpr int first_tries = 3;      // MSG, PASSWORD, a first or taken-over number, WAIT
constexpr int next_tries = 4;       // the next number after an OK or an error report
constexpr int rest_tries = 20;      // TIMEOUTs a silent gateway rests
constexpr int restart_tries = 6;    // MSG lines after a rest

int dosend(worker& w, zorv_slot& s);
int dopass(worker& w, zorv_slot& s);
int dotimeout(worker& w, zorv_slot& s);
int dormsg(worker& w, zorv_slot& s);
int dooksend(worker& w, zorv_slot& s);
int dosendwait(worker& w, zorv_slot& s);
int dosenderror(worker& w, zorv_slot& s);
int dosendtimeout(worker& w, zorv_slot& s);

constexpr event_entry ismsg[] = {{"SEND", dosend}, {"PASSWORD", dopass}, {"ERROR", dotimeout}, {"TIMEOUT", dotimeout}};
constexpr event_entry issend[] = {{"OK", dooksend}, {"ERROR", dosenderror}, {"TIMEOUT", dosendtimeout}, {"WAIT", dosendwait}};
constexpr event_entry isrmsg[] = {{"TIMEOUT", dormsg}};
// Waiting for the database: a late confirmation is still recorded.
constexpr event_entry ishold[] = {{"OK", dooksend}};
constexpr std::span<const event_entry> isok{};

void set_state(zorv_slot& s, std::string_view word, std::span<const event_entry> table) {
    s.state = word;
    s.events = table.data();
    s.nevents = static_cast<int>(table.size());
}

// Lowers the budget; the value before.
int count_down(zorv_slot& s) { return s.tries--; }

// The text after the first blank, none without a blank.
std::optional<std::string_view> after_blank(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return text.substr(blank + 1);
}

// The sends id a reply names: the integer after the run id and its blank.
std::optional<int> reply_sends_id(const zorv_slot& s) {
    auto from = after_blank(s.args);
    return from ? scan_int(*from) : std::nullopt;
}

std::string state_line(worker& w, const zorv_slot& s, bool masked) {
    const run_message& m = w.run.msg;
    std::string word(s.state);
    if (s.state == "MSG") return word + strf(" %d %d ", s.run_id, m.msglen) + m.sendsmsg + "\n";
    if (s.state == "PASSWORD") return strf("%s %d %s\n", word.c_str(), s.run_id, masked ? "****" : s.password.c_str());
    if (s.state == "SEND") return strf("%s %d %d ", word.c_str(), s.run_id, s.sends_id) + std::string(s.number()) + "\n";
    return {};
}

// Gives the slot its next number and sends it, or finishes the slot. While
// nothing can be recorded the slot waits, as a resting line does.
void send_next_number(worker& w, zorv_slot& s, int charge, int tries) {
    bool blocked = db_recording_blocked(w);
    int popped = blocked ? telpop_wait : telpop(w, s, charge);
    if (popped == telpop_wait) {
        if (blocked) s.charge = charge;
        s.tries = tries;
        set_state(s, "HOLD", ishold);
        return;
    }
    if (popped != 0) {
        set_state(s, "OK", isok);
        return;
    }
    s.tries = tries;
    set_state(s, "SEND", issend);
    dolastsend(w, s);
}

// The first idle slot of the same queue that has not failed the number.
zorv_slot* idle_taker(worker& w, const zorv_slot& giver) {
    for (zorv_slot& s : w.run.zorvhead) {
        if (s.closed() || s.state != "OK" || s.queue != giver.queue) continue;
        const auto& failed = giver.node->failed;
        if (std::find(failed.begin(), failed.end(), &s) == failed.end()) return &s;
    }
    return nullptr;
}

int dosend(worker& w, zorv_slot& s) {
    trace(w, "dosend\n");
    send_next_number(w, s, 0, first_tries);
    return 0;
}

int dopass(worker& w, zorv_slot& s) {
    s.tries = first_tries;
    s.state = "PASSWORD";
    dolastsend(w, s);
    return 0;
}

int dotimeout(worker& w, zorv_slot& s) {
    trace(w, "dotimeout:%d\n", s.tries);
    if (count_down(s) <= 0) {
        trace(w, "do rmsg\n");
        s.tries = rest_tries;
        set_state(s, "RMSG", isrmsg);
    } else {
        dolastsend(w, s);
    }
    return 0;
}

int dormsg(worker& w, zorv_slot& s) {
    if (count_down(s) > 0) return 0;
    s.tries = restart_tries;
    set_state(s, "MSG", ismsg);
    return dotimeout(w, s);
}

int dooksend(worker& w, zorv_slot& s) {
    trace(w, "dooksend\n");
    auto from_id = after_blank(s.args);
    auto sends_id = from_id ? scan_int(*from_id) : std::nullopt;
    auto from_no = from_id ? after_blank(*from_id) : std::nullopt;
    if (!sends_id || !from_no || from_no->empty()) return 0;
    // A line feed right after the blank: no SMS number; text that is no number reads as 0.
    int sms_no = from_no->front() == '\n' ? -1 : scan_int(*from_no).value_or(0);

    const run_message& m = w.run.msg;
    db_record(w, "update sends set `over`=1,zorvid=%d,sms_no=%d where id=%d and messageid=%d", s.zorvid, sms_no,
             *sends_id, m.sendid);
    ++w.metrics.sends_confirmed;
    sms_recharge_return_check(w, m.sendid, 1);
    if (*sends_id != s.sends_id || !s.node) return 0;
    free_telstr(s);
    send_next_number(w, s, m.sms_count, next_tries);
    return 0;
}

int dosendwait(worker&, zorv_slot& s) {
    auto sends_id = reply_sends_id(s);
    if (sends_id && *sends_id == s.sends_id) s.tries = first_tries;
    return 0;
}

int dosenderror(worker& w, zorv_slot& s) {
    auto from_id = after_blank(s.args);
    auto sends_id = from_id ? scan_int(*from_id) : std::nullopt;
    if (!sends_id) return 0;
    std::string report(*from_id);
    trace(w, "dosenderror:%d:%s\n", s.sends_id, report.c_str());
    if (*sends_id != s.sends_id || !s.node) return 0;

    s.node->failed.push_front(&s);
    s.tries = 0;
    s.state = "ERRORSEND";
    // The code follows the colon; text there that is no number reads as 0.
    size_t colon = report.find(':');
    if (colon != std::string::npos) {
        int code = scan_int(std::string_view(report).substr(colon + 1)).value_or(0);
        db_record(w, "update sends set zorvid=%d,error_no=%d where id=%d and messageid=%d", s.zorvid, code,
                 s.sends_id, w.run.msg.sendid);
        ++w.metrics.sends_error;
        sms_recharge_return_check(w, w.run.msg.sendid, 0);
    }
    return dosendtimeout(w, s);
}

int dosendtimeout(worker& w, zorv_slot& s) {
    trace(w, "dosendtimeout\n");
    if (count_down(s) > 0) return dolastsend(w, s);

    if (zorv_slot* taker = s.node ? idle_taker(w, s) : nullptr) {
        taker->node = std::move(s.node);
        taker->sends_id = s.sends_id;
        free_telstr(s);
        taker->tries = first_tries;
        // The hand-over counts as the taker's latest activity, so a TIMEOUT of
        // the same pass does not resend the line it was just sent.
        taker->last = w.now();
        set_state(*taker, "SEND", issend);
        dotimeout(w, *taker);
    } else {
        telpush(w, s);
    }
    if (s.state != "ERRORSEND") return dotimeout(w, s);
    send_next_number(w, s, 0, next_tries);
    return 0;
}

}  // namespace

void zorv_handleEvent(worker& w, zorv_slot& slot, std::string_view event) {
    std::string word(event), state(slot.state);
    trace(w, "handle:%s,%s,%d\n", word.c_str(), state.c_str(), slot.zorvid);
    for (int i = 0; i < slot.nevents; ++i) {
        if (slot.events[i].name == event) {
            slot.events[i].handler(w, slot);
            return;
        }
    }
}

int dolastsend(worker& w, zorv_slot& slot) {
    std::string line = state_line(w, slot, false);
    if (line.empty()) return 0;
    trace(w, "****\n%s****\n", state_line(w, slot, true).c_str());
    if (send_to(w, slot.addr, line) < 0) trace(w, "sendto error\n");
    return 0;
}

void announce_message(worker& w, zorv_slot& slot) {
    set_state(slot, "MSG", ismsg);
    slot.tries = first_tries;
    slot.last = 0;
    if (send_to(w, slot.addr, state_line(w, slot, false)) < 0) {
        trace(w, "sendto error\n");
        slot.sock = -1;
    }
}

void resume_held(worker& w, std::span<zorv_slot> slots) {
    for (zorv_slot& s : slots) {
        if (s.closed() || s.state != "HOLD") continue;
        if (db_recording_blocked(w)) return;
        send_next_number(w, s, s.charge, s.tries);
    }
}

void send_done(worker& w, std::span<zorv_slot> slots) {
    WriteToLog(w, "DONE");
    for (zorv_slot& s : slots)
        if (!s.closed()) send_to(w, s.addr, strf("DONE %d\n", s.run_id));
}
