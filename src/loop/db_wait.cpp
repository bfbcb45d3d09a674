#include "loop/db_wait.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>

#include "worker/worker.h"
#include "db/later.h"
#include "gateway/gateway.h"
#include "lines/reply.h"
#include "net/datagram.h"
#include "net/datagram_kinds.h"
#include "net/udp.h"
#include "loop/router.h"

namespace {

using steady = std::chrono::steady_clock;

// Datagrams read at one wake-up at most, so that the database's answer is
// taken soon after it arrives.
constexpr int reads_per_wake = 256;

bool is_keepalive(const datagram& d) {
    constexpr std::string_view prefix = datagram_kind_names[10];
    static_assert(prefix == "req");
    return d.text().substr(0, prefix.size()) == prefix;
}

// Between passes, what needs no statement is handled at once, as long as
// nothing is held before it (so datagrams are still handled in arrival order).
bool served_at_once(worker& w, datagram& d, time_t arrived) {
    if (!w.loop.between_passes || !w.phpsock.held.empty() || !serve_between_passes(w, d)) return false;
    w.phpsock.last_arrival = arrived;
    return true;
}

// Holds what waits on the socket, or serves it; a held keep-alive is given
// its time to be answered from memory.
void hold_waiting_datagrams(worker& w) {
    for (int i = 0; i < reads_per_wake; ++i) {
        datagram d;
        time_t arrived = std::time(nullptr);
        if (!read_waiting_datagram(w.phpsock, d, arrived)) return;
        if (served_at_once(w, d, arrived)) continue;
        bool keepalive = is_keepalive(d);
        // Answered now where memory says what its handler would; its write
        // waits for the pass that handles it.
        std::string key = keepalive ? hold_keepalive(w, d) : std::string();
        bool unanswered = keepalive && !d.answered;
        int64_t number = w.phpsock.held.hold(std::move(d), arrived, key);
        if (unanswered && number >= 0) w.loop.unanswered.push_back({number, steady::now() + keepalive_answer_bound});
    }
}

void answer_overdue_keepalives(worker& w, steady::time_point now) {
    auto& due = w.loop.unanswered;
    while (!due.empty() && due.front().due <= now) {
        datagram* d = w.phpsock.held.find(due.front().number);
        if (d && !d->answered) answer_keepalive_from_memory(w, *d);
        due.pop_front();
    }
}

// Keep-alives whose kept write is not done after the bound: answered with
// what memory says; those answered meanwhile are forgotten.
void answer_overdue_writes(worker& w, steady::time_point now) {
    auto& due = w.loop.awaiting_writes;
    while (!due.empty() && (due.front().due <= now || *due.front().answered)) {
        loop_state::awaiting_write& a = due.front();
        if (!*a.answered) {
            *a.answered = true;
            answer_to(w, a.to, a.text);
        }
        due.pop_front();
    }
}

int ms_until(steady::time_point now, steady::time_point then) {
    if (then <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(then - now).count());
}

// The poll's wait: to the statement's time-out, or the first keep-alive's bound.
int next_wait(const worker& w, steady::time_point now, steady::time_point end, bool limited) {
    int wait = limited ? ms_until(now, end) : -1;
    auto shorten = [&](steady::time_point due) {
        int first = ms_until(now, due);
        wait = wait < 0 ? first : std::min(wait, first);
    };
    if (!w.loop.unanswered.empty()) shorten(w.loop.unanswered.front().due);
    if (!w.loop.awaiting_writes.empty()) shorten(w.loop.awaiting_writes.front().due);
    return wait;
}

}  // namespace

void answer_keepalives_of_a_busy_pass(worker& w) {
    auto& due = w.loop.awaiting_writes;
    auto waiting = std::count_if(due.begin(), due.end(), [](const loop_state::awaiting_write& a) { return !*a.answered; });
    // Alone in its pass, a keep-alive waits; with other writes it is a busy pass.
    if (waiting == 0 || (waiting < 2 && db_writes_kept(w.db) < 2)) return;
    for (loop_state::awaiting_write& a : due) {
        if (*a.answered || !a.early) continue;
        *a.answered = true;
        answer_to(w, a.to, a.text);
    }
}

void serve_lines_while_db_waits(worker& w) {
    w.db.waiter = [&w](int fd, short events, int timeout_ms) { return wait_serving_lines(w, fd, events, timeout_ms); };
}

short wait_serving_lines(worker& w, int fd, short events, int timeout_ms) {
    // What the loop has taken since is forgotten.
    if (w.phpsock.held.empty()) w.loop.unanswered.clear();
    steady::time_point end = steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        steady::time_point now = steady::now();
        answer_overdue_keepalives(w, now);
        answer_overdue_writes(w, now);
        if (timeout_ms >= 0 && now >= end) return 0;
        pollfd p[2] = {{fd, events, 0}, {w.phpsock.fd, POLLIN, 0}};
        int n = poll(p, 2, next_wait(w, now, end, timeout_ms >= 0));
        if (n < 0 && errno != EINTR) return POLLERR;
        if (n <= 0) continue;
        if (p[1].revents & POLLIN) hold_waiting_datagrams(w);
        if (p[0].revents) return p[0].revents;
    }
}
