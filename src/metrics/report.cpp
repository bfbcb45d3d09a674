/*
 * Gathers the worker's state into gauges, renders it together with the counters, and refreshes the
 * optional metrics file. metrics_file_tick paces itself through file_due, so it may be called at
 * any rate, while metrics_file_due tells when a call will next do work.
 */
#include "metrics/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "worker/worker.h"
#include "lines/registry.h"
#include "log/log.h"
#include "metrics/exposition.h"

namespace {

constexpr time_t file_interval = 15;

// Seconds from `since` to `now`; 0 when `since` is none (0) or not past.
uint64_t age(time_t now, time_t since) { return since > 0 && now > since ? static_cast<uint64_t>(now - since) : 0; }

metrics_gauges gauges_of(worker& w) {
    metrics_gauges g;
    g.edition = w.policy.name;
    // One reading of the clock serves every age, so the gauges of one text agree with each other.
    time_t now = w.now();
    g.lines_registered = w.kahead.size();
    for (const ka_entry& e : w.kahead)
        if (line_online(e, now)) ++g.lines_online;
    g.keepalive_age = age(now, w.metrics.last_keepalive != 0 ? w.metrics.last_keepalive : w.metrics.worker_start);
    // oldest_due counts only while messages are due; otherwise the age is 0 whatever it holds.
    g.oldest_due_age = w.metrics.messages_due > 0 ? age(now, w.metrics.oldest_due) : 0;
    g.send_run = !w.run.zorvhead.empty();
    if (g.send_run)
        for (const tel_queue& q : w.run.telhead) g.numbers_waiting += q.size();
    for (const auto& [line, kept] : w.run.pace.kept_for) g.numbers_waiting += kept.size();
    g.lines_resting = w.run.pace.resting.size();
    g.ussd_waiting = w.ussd.auto_ussd_head.size();
    g.background_waiting = w.background_cmd_head.size();
    g.db_up = w.db.conn() != nullptr && !w.db.counters.last_statement_failed;
    g.facts_pending = w.db.pending.size();
    g.oldest_fact_age = age(now, w.db.pending.oldest_queued());
    return g;
}

}  // namespace

std::string metrics_text(worker& w) { return render_metrics(w.metrics, w.db.counters, gauges_of(w)); }

int write_file_atomically(const std::string& path, std::string_view text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO; trying it again might
        // loop forever.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            return e;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        // errno is saved first because unlink may overwrite it.
        int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    return 0;
}

time_t metrics_file_due(const worker& w) {
    if (w.cfg.metrics_file.empty()) return no_timer;
    // Before the first write this is 0, a time already past, so the file is due at once.
    return w.metrics.file_due;
}

void metrics_file_tick(worker& w) {
    const std::string& path = w.cfg.metrics_file;
    if (path.empty()) return;
    time_t now = w.now();
    if (w.metrics.file_due != 0 && now < w.metrics.file_due) return;
    // Moved on before the write, so a failing file is tried again after 15 seconds and not on each
    // call: a try at 100 puts the next at 115.
    w.metrics.file_due = now + file_interval;
    int e = write_file_atomically(path, metrics_text(w));
    if (e != 0 && !w.metrics.file_failing) trace_err(w.log, "metrics file %s not written: %s\n", path.c_str(), std::strerror(e));
    w.metrics.file_failing = e != 0;
}
