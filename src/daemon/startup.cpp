/*
 * Brings one worker up and runs it. real_main builds the worker, sets its policy and output
 * channels, and enters the main loop only if worker_start succeeds. The supervisor calls it in a
 * forked child and ignores its result: any return ends that child, and a new worker follows.
 */
#include "daemon/startup.h"

#include <cstdio>
#include <cstdlib>

#include "daemon/config.h"
#include "worker/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/queues.h"
#include "lines/registry.h"
#include "log/log.h"
#include "loop/main_loop.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd/plans.h"

unsigned long worker_restarts = 0;

// argv holds no program name: argv[0] is the configuration file and argv[1] the log file, both
// optional. The configuration is read before the steps that need it, such as opening the socket on
// its port.
int worker_start(worker& w, int argc, char** argv) {
    w.loop = loop_state{};
    w.metrics.worker_start = w.now();
    w.metrics.worker_restarts = worker_restarts;
    if (argc >= 2) w.log.file = argv[1];
    getcfg(w, argc >= 1 ? argv[0] : nullptr);
    db_init(w.db);
    db_resume_journal(w.db);
    check_insert_ids(w);
    zorvka_init(w);
    auto_send_init(w);
    auto_ussd_init(w);
    report_init(w);
    set_disable_status(w);
    if (open_phpsock(w.phpsock, w.cfg.phpport, w.log) != 0) return -1;
    w.loop.last = w.now();
    std::srand(static_cast<unsigned>(w.now()));
    w.loop.timeout = 2;
    return 0;
}

int real_main(const edition_policy& policy, bool debug, int argc, char** argv) {
    worker w;
    w.policy = policy;
    if (debug) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the operator watches the trace live
    } else {
        w.log.trace_out = nullptr;
        w.log.diag_out = nullptr;
    }
    if (worker_start(w, argc, argv) != 0) return -1;
    return run_main_loop(w);
}
