// The background command queue: one line per command, sent to the gateway's
// last address until it answers with the send id, at most three times.
#include "lines/background_cmd.h"

#include <algorithm>
#include <cstdlib>

#include "worker/worker.h"
#include "lines/registry.h"
#include "log/log.h"
#include "log/mask.h"
#include "net/field_reader.h"
#include "net/udp.h"

namespace {

constexpr const char* module = "background_cmd";
constexpr size_t max_line = 319;
// Seconds of silence before a repeat. The comparison in background_cmd_check is strict, so a
// command sent at 100 goes out again at 106, not at 105.
constexpr int repeat_interval = 5;

using cmd_iter = std::list<background_cmd>::iterator;

void background_cmd_free(worker& w, cmd_iter cmd) { w.background_cmd_head.erase(cmd); }

// 0 sent; -1 send failed and -2 no sends left, the command dropped in both cases.
int background_cmd_send(worker& w, cmd_iter cmd, time_t now) {
    // The line carries the password as a word, so it is masked before it reaches the diagnostics.
    DLOG(w.log, module, "send to %s: %s", cmd->name.c_str(), mask_word(cmd->line, cmd->password).c_str());
    // Reached one interval after the last permitted send, which leaves the gateway that time to
    // answer before the command is dropped.
    if (cmd->sends_left <= 0) {
        ++w.metrics.background_given_up;
        background_cmd_free(w, cmd);
        return -2;
    }
    --cmd->sends_left;
    // An address length of 0 means the gateway has no known address yet; this counts as a failed
    // send and drops the command without a repeat.
    if (cmd->addr_len == 0 || send_to(w.phpsock, cmd->addr, cmd->line) < 0) {
        trace(w.log, "sendto error\n");
        ++w.metrics.background_given_up;
        background_cmd_free(w, cmd);
        return -1;
    }
    ++w.metrics.background_sent;
    cmd->last_send = now;
    cmd->interval = repeat_interval;
    return 0;
}

// Builds "word 17 arg password", or "word 17 password" without an argument. The send id is the
// second word, the place where background_msg_check looks for it in the answer.
std::string command_line(const char* word, int send_id, const char* arg, const std::string& password) {
    std::string line = arg ? strf("%s %d %s %s", word, send_id, arg, password.c_str())
                           : strf("%s %d %s", word, send_id, password.c_str());
    return cut(line, max_line);
}

}  // namespace

int background_cmd_calloc(worker& w, int id, const char* word, const char* arg, int delay) {
    ka_entry* gw = find_gateway_by_id(w, id);
    if (!gw) return -1;
    // Name, password and address are copied from the registry entry, so repeats keep going to the
    // address known at queueing, even if the gateway has since moved.
    background_cmd cmd;
    cmd.id = id;
    cmd.name = gw->name;
    cmd.password = gw->password;
    cmd.send_id = std::rand();
    cmd.addr = gw->addr;
    cmd.addr_len = gw->addr_len;
    cmd.line = command_line(word, cmd.send_id, arg, gw->password);
    w.background_cmd_head.push_front(std::move(cmd));
    auto it = w.background_cmd_head.begin();
    // Copied now because background_cmd_send may erase the command, after which the iterator must
    // not be used.
    int send_id = it->send_id;
    time_t now = w.now();
    if (delay > 0) {
        // A delayed command is queued as if just sent: with delay 3 at second 100, its first
        // transmission is due at 104.
        it->last_send = now;
        it->interval = delay;
    } else {
        background_cmd_send(w, it, now);
    }
    DLOG(w.log, module, "add a background cmd, cmd:%s,sendid:%d,delay:%d", word, send_id, delay);
    // Zero means the gateway was found; a failed first send is not reported to the caller.
    return 0;
}

void background_cmd_check(worker& w, time_t heard) {
    for (auto it = w.background_cmd_head.begin(); it != w.background_cmd_head.end();) {
        // Taken before the send, which may erase the current element; erasing from a list leaves
        // the other iterators valid.
        auto next = std::next(it);
        if (it->last_send + it->interval < heard) {
            it->last_send = heard;
            background_cmd_send(w, it, heard);
        }
        it = next;
    }
}

time_t background_cmd_due(const worker& w) {
    time_t due = no_timer;
    // The added second matches the strict comparison in background_cmd_check; without it the
    // caller would wake a second early and find nothing to send.
    for (const background_cmd& c : w.background_cmd_head) due = std::min(due, c.last_send + c.interval + 1);
    return due;
}

void background_msg_check(worker& w, std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return;
    size_t digits = text.find_first_not_of(' ', blank);
    if (digits == std::string_view::npos || digits == blank) return;
    auto send_id = scan_int(text.substr(digits));
    if (!send_id) return;
    for (auto it = w.background_cmd_head.begin(); it != w.background_cmd_head.end(); ++it) {
        if (it->send_id == *send_id) {
            DLOG(w.log, module, "free %d", it->id);
            background_cmd_free(w, it);
            // Leaving at once matters, since the erased iterator can no longer be advanced.
            return;
        }
    }
}
