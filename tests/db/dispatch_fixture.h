#pragma once
// Rows and simulated gateways for the send-run tests, and a driver that steps
// a run cycle by cycle on the worker's clock.
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatch/send_run.h"
#include "loop/main_loop.h"
#include "dispatch/scheduler.h"
#include "gwsim.h"
#include "test_env.h"

inline void add_provider(worker& w, int id, const std::string& name, const std::string& inter,
                         const std::string& local) {
    sql(w, "insert into prov(id,prov,inter,local) values(" + std::to_string(id) + ",'" + name + "','" + inter +
               "','" + local + "')");
}

// An online gateway row for a simulated gateway, as a keep-alive leaves it.
inline void add_gateway(worker& w, int id, const gwsim::gateway& g, int provider, int remain_count = -1,
                        int remain_count_d = -1) {
    sql(w, "insert into zorv(id,name,password,provider,host,port,alive,gsm_status,keepalive_time_t,remain_count,"
           "remain_count_d) values(" +
               std::to_string(id) + ",'" + g.name() + "','" + g.password() + "'," + std::to_string(provider) +
               ",'127.0.0.1'," + std::to_string(g.port()) + ",1,'LOGIN'," + std::to_string(w.now()) + "," +
               std::to_string(remain_count) + "," + std::to_string(remain_count_d) + ")");
}

// Inserts a message from column names and values; its id.
inline int add_message(worker& w, const std::string& columns, const std::string& values) {
    sql(w, "insert into message(" + columns + ") values(" + values + ")");
    return std::stoi(value(w, "select max(id) from message"));
}

// The run's indexes agree with a walk over its slots: what has not ended,
// the slots waiting for the database, the idle slots of each queue.
inline void expect_index_matches_slots(worker& w) {
    const std::vector<zorv_slot>& slots = w.run.slots;
    const run_index& index = w.run.index;
    ASSERT_TRUE(index.covers(slots)) << "the run's slots are not the ones indexed";
    EXPECT_EQ(index.over(), run_over(slots));
    std::set<size_t> held;
    std::map<int, std::set<size_t>> idle;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].closed()) continue;
        if (slots[i].state == slot_state::hold) held.insert(i);
        if (slots[i].state == slot_state::ok) idle[slots[i].queue].insert(i);
    }
    EXPECT_EQ(index.held(), held);
    for (size_t i = 0; i < slots.size(); ++i) {
        const std::set<size_t>* listed = index.idle(slots[i].queue);
        EXPECT_EQ(listed ? *listed : std::set<size_t>{}, idle[slots[i].queue]) << "queue " << slots[i].queue;
    }
}

inline bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// Steps one send run: the gateways answer, the worker serves their replies.
struct run_driver {
    test_worker& t;
    std::vector<gwsim::gateway*> gateways;
    picked_message m{};

    run_driver(test_worker& worker, std::vector<gwsim::gateway*> fleet) : t(worker), gateways(std::move(fleet)) {
        // Today's quotas count as renewed, so the run's periodic checks leave
        // the lines' daily counters as the test set them.
        t->run.last_day = static_cast<int>(t->now() / 86400);
    }

    // The scheduler's pass up to the run; false when it ended before one.
    bool open() {
        auto early = open_run(*t, m);
        return !early.has_value();
    }
    // Lets gateways and worker talk until neither has anything more to say.
    // A run that never settles is a fault.
    run_cycle_end exchange() {
        for (int cycles = 0;; ++cycles) {
            if (cycles == 1000) {
                ADD_FAILURE() << "the run does not settle";
                return run_cycle_end::go_on;
            }
            for (gwsim::gateway* g : gateways) g->serve(0);
            if (!readable(t->phpsock.fd, 100)) return run_cycle_end::go_on;
            run_cycle_end c = run_cycle(*t, t->run.slots, timeval{0, 0});
            if (c != run_cycle_end::go_on) return c;
            expect_index_matches_slots(*t);
        }
    }
    // Five silent seconds: every open slot gets a TIMEOUT; then the gateways answer.
    run_cycle_end silence() {
        t->clock.advance(5);
        run_cycle_end c = run_cycle(*t, t->run.slots, timeval{0, 0});
        return c == run_cycle_end::go_on ? exchange() : c;
    }
    // Runs the end test (the run must be over), closes the message, lets the
    // gateways read their DONE lines.
    void finish() {
        ASSERT_TRUE(run_over(t->run.slots));
        ASSERT_EQ(run_cycle(*t, t->run.slots, timeval{0, 0}), run_cycle_end::over);
        close_run(*t, m);
        for (gwsim::gateway* g : gateways) g->serve(50);
    }
    // Everything at once: open, talk until over, finish.
    void run_to_end() {
        ASSERT_TRUE(open());
        exchange();
        finish();
    }
};
