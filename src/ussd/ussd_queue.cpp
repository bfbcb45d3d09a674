// The USSD command queue: commands paced per gateway, sent once, dropped after
// 30 seconds without an answer; every send failure leaves one USSD row, and
// every answer one unless the command's completion handles it.
#include "ussd/ussd_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/registry.h"
#include "log/log.h"
#include "log/mask.h"
#include "net/udp.h"
#include "ussd/ussd_text.h"

namespace {

// Applied to the command text and again to the whole line, which also holds the keyword, the id
// and the password.
constexpr size_t max_cmd = 319;
constexpr size_t max_name = 63;
constexpr int pacing_seconds = 10;
constexpr int answer_timeout = 30;

// Counts the gateway's other commands, waiting or sent and unanswered. `cmd` is already in the
// list when this runs, so it is left out by its address.
int queued_for_gateway(const worker& w, const ussd_cmd& cmd) {
    return static_cast<int>(std::count_if(w.ussd.auto_ussd_head.begin(), w.ussd.auto_ussd_head.end(),
                                          [&](const ussd_cmd& c) { return &c != &cmd && c.zorvid == cmd.zorvid; }));
}

// The host as the gateway's IPv4 address; none for a text that is no address,
// or for the address 0.
bool gateway_address(std::string_view host, int port, sockaddr_in& addr) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        // inet_pton leaves errno alone when it returns 0 for malformed text, and auto_ussd_calloc
        // logs strerror(errno).
        errno = EINVAL;
        return false;
    }
    return addr.sin_addr.s_addr != 0;
}

std::string command_line(ussd_cmd& cmd, std::string_view password) {
    std::string pw(password);
    if (cmd.cmd == "USSDEXIT") {
        // Replaces the id drawn in auto_ussd_calloc; it must be stored in the command, because
        // ussd_return_check finds the command by send_id.
        cmd.send_id = std::rand();
        return cut_text(strf("USSDEXIT %d %s", cmd.send_id, pw.c_str()), max_cmd);
    }
    return cut_text(strf("USSD %d %s %s", cmd.send_id, pw.c_str(), cmd.cmd.c_str()), max_cmd);
}

// Matches by address, so exactly this element goes. `cmd` refers into the list and is dangling
// afterwards.
void auto_ussd_free(worker& w, ussd_cmd& cmd) {
    w.ussd.auto_ussd_head.remove_if([&](const ussd_cmd& c) { return &c == &cmd; });
}

// On -1 the command has been freed and the caller must not touch it again. Callers therefore set
// `due` and `sent` before the call.
int ussd_send(worker& w, ussd_cmd& cmd) {
    trace(w.log, "$$$$$$$\n%s ussd send:%s\n$$$$$$\n", cmd.name.c_str(), mask_word(cmd.line, cmd.password).c_str());
    if (send_to(w.phpsock, cmd.addr, cmd.line) >= 0) {
        ++w.metrics.ussd_sent;
        return 0;
    }
    // Runs while the command is still queued, since the callback and the row below both read its
    // fields.
    if (cmd.done.dropped) cmd.done.dropped(w, cmd);
    trace(w.log, "sendto error\n");
    ussd_save(w, 0, cmd.kind, cmd.cmd, "sendto error", cmd.name, cmd.card, 0);
    auto_ussd_free(w, cmd);
    return -1;
}

int ussd_delay_send(worker& w, ussd_cmd& cmd, int delay) {
    time_t now = w.now();
    if (delay == -1) {
        trace(w.log, "send now\n");
        cmd.due = 0;
        cmd.sent = now;
        return ussd_send(w, cmd);
    }
    // The longer of the two waits wins: with two other commands for the gateway and a delay of 5,
    // this one waits 20 seconds.
    int wait = std::max(delay, pacing_seconds * queued_for_gateway(w, cmd));
    trace(w.log, "wait %d seconds\n", wait);
    cmd.due = now + wait;
    return 0;
}

}  // namespace

ka_entry* reachable_gateway(worker& w, int zorvid) {
    ka_entry* gw = find_gateway_by_id(w, zorvid);
    return gw && !gw->host.empty() && gw->port != 0 ? gw : nullptr;
}

// Copies the texts of the request, so its views need to live only for this call. The returned
// pointer refers to the list element and holds until the command is answered, dropped or fails to
// send.
ussd_cmd* auto_ussd_calloc(worker& w, const ussd_request& r) {
    if (r.cmd.empty()) return nullptr;
    trace(w.log, "password:%s\n", "****");
    ussd_cmd cmd;
    cmd.zorvid = r.zorvid;
    cmd.provider = r.provider;
    cmd.group_id = r.group_id;
    cmd.card_id = r.card_id;
    cmd.kind = r.kind;
    cmd.auto_id = r.auto_id;
    cmd.disconnect = r.disconnect;
    cmd.reset_remain = r.reset_remain;
    cmd.done = r.done;
    cmd.send_id = std::rand();
    trace(w.log, "auto_id:%d,send_id:%d,reset:%d\n", cmd.auto_id, cmd.send_id, cmd.reset_remain);
    cmd.name = cut_text(r.name, max_name);
    cmd.cmd = cut_text(r.cmd, max_cmd);
    cmd.card = cut_text(r.card, max_name);
    cmd.ok_text = cut_text(r.ok_text, max_name);
    cmd.ok_text2 = cut_text(r.ok_text2, max_name);
    cmd.password = std::string(r.password);
    cmd.line = command_line(cmd, r.password);
    // A bad address returns before anything is queued: no USSD row is written and `done.dropped`
    // is not called, so the caller has only the null result to go by.
    if (!gateway_address(r.host, r.port, cmd.addr)) {
        trace(w.log, "inet_addr error:%s\n", std::strerror(errno));
        return nullptr;
    }
    // Queued before the send, because a failed send removes the command from the list by address.
    w.ussd.auto_ussd_head.push_front(std::move(cmd));
    ussd_cmd& queued = w.ussd.auto_ussd_head.front();
    if (ussd_delay_send(w, queued, r.delay) < 0) return nullptr;
    return &queued;
}

void ussd_delay_check(worker& w, time_t now) {
    auto& q = w.ussd.auto_ussd_head;
    for (auto it = q.begin(); it != q.end();) {
        // Taken first, because a failed ussd_send erases the current element.
        auto next = std::next(it);
        // A nonzero `due` means waiting, a nonzero `sent` means awaiting the answer. The
        // comparison is strict: a command due at 100 goes out at 101.
        if (it->due != 0 && it->due < now) {
            it->due = 0;
            it->sent = now;
            ussd_send(w, *it);
        }
        it = next;
    }
}

void ussd_timeout_check(worker& w, time_t heard) {
    auto& q = w.ussd.auto_ussd_head;
    for (auto it = q.begin(); it != q.end();) {
        auto next = std::next(it);
        if (it->sent != 0 && it->sent + answer_timeout < heard) {
            // Called before the erase, so the callback still sees the whole command.
            if (it->done.dropped) it->done.dropped(w, *it);
            ++w.metrics.ussd_timed_out;
            q.erase(it);
        }
        it = next;
    }
}

time_t ussd_queue_due(const worker& w) {
    time_t due = no_timer;
    for (const ussd_cmd& c : w.ussd.auto_ussd_head) {
        // The extra second matches the strict comparisons in the two checks: due at 100 gives 101,
        // sent at 100 gives 131.
        if (c.due != 0) due = std::min(due, c.due + 1);
        if (c.sent != 0) due = std::min(due, c.sent + answer_timeout + 1);
    }
    return due;
}

int ussd_save(worker& w, int ok, int kind, std::string_view cmd, std::string_view text, std::string_view name,
              std::string_view card, int recharge_ok) {
    // `ok` chooses the column that receives `text`; the other is left out of the insert. The texts
    // are escaped here, so callers pass them raw.
    return db_query(w.db,
                    "insert into USSD (TERMID,USSD_MSG,%s,type,INSERTTIME,card,recharge_ok) "
                    "values ('%s','%s','%s',%d,now(),'%s',%d)",
                    ok ? "USSD_RETURN" : "ERROR_MSG", esc(w.db, name).c_str(), esc(w.db, cmd).c_str(),
                    esc(w.db, text).c_str(), kind, esc(w.db, card).c_str(), recharge_ok);
}

void ussd_return_check(worker& w, std::string_view datagram) {
    auto reply = parse_ussd_reply(datagram);
    if (!reply) return;
    int ok = is_error_reply(reply->text) ? 0 : 1;
    auto& q = w.ussd.auto_ussd_head;
    auto it = std::find_if(q.begin(), q.end(), [&](const ussd_cmd& c) { return c.send_id == reply->send_id; });
    // An answer whose command has already timed out finds no match and is ignored.
    if (it == q.end()) return;
    ++w.metrics.ussd_answered;
    ussd_cmd& cmd = *it;
    const std::string& text = reply->text;
    // A completion takes over the saving as well; number_answer, for instance, calls ussd_save
    // itself.
    if (cmd.done.answered)
        cmd.done.answered(w, cmd, ok, text);
    else
        ussd_save(w, ok, cmd.kind, cmd.cmd, text, cmd.name, cmd.card, 0);
    // Freed only after the completion. A command it queues for the same gateway with a delay other
    // than -1 still counts this one and waits at least 10 seconds.
    auto_ussd_free(w, cmd);
}
