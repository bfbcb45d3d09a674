// The daemon on a three-node cluster: the node it uses killed in the middle of
// a send run, and the front end writing the same rows on another node while
// the server's own conflict retry is off. No result is lost, no number sent twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster.h"
#include "db/mysql.h"
#include "e2e.h"
#include "send_run.h"
#include "test_env.h"

namespace {

constexpr int numbers = 2000;
constexpr int line_count = 20;
// What the server says when it refuses a transaction that met another node's.
constexpr const char* conflict = "Deadlock found when trying to get lock";

// The daemon's settings: the three nodes, node 1 first.
settings cluster_settings() {
    settings s = test_db_settings();
    s.mysqlhost = cluster::host_list();
    s.phpport = free_udp_port();
    return s;
}

// The test's own view of the cluster, through node 2, reading what every node committed.
std::unique_ptr<worker> observer() {
    auto w = std::make_unique<worker>();
    w->cfg = test_db_settings();
    w->cfg.mysqlhost = cluster::host(2);
    w->log.trace_out = w->log.diag_out = nullptr;
    db_init(w->db);
    sql(*w, "set session wsrep_sync_wait=1");
    return w;
}

// The answer to one keep-alive within `timeout_ms`, "<none>" without one.
std::string keepalive_answer(gwsim::gateway& g, int port, int serial, int timeout_ms) {
    std::string want = "reg:" + std::to_string(serial) + ";";
    size_t seen = g.received.size();
    g.keepalive(port, serial);
    std::string answer = "<none>";
    gwsim::gateway* one[] = {&g};
    gwsim::serve_until(one, [&] {
        for (size_t i = seen; i < g.received.size(); ++i)
            if (g.received[i].starts_with(want)) answer = g.received[i];
        return answer != "<none>";
    }, timeout_ms);
    return answer;
}

class Failover : public testing::TestWithParam<edition> {
protected:
    void SetUp() override {
        for (int k = 1; k <= cluster::node_count; ++k) ASSERT_TRUE(cluster::wait_synced(k, 60000)) << "node " << k;
        ASSERT_TRUE(cluster::reset());
    }
    void TearDown() override {
        for (int k = 1; k <= cluster::node_count; ++k) {
            if (!cluster::query(k, "SELECT 1", cluster::login::admin).ok()) {
                EXPECT_TRUE(cluster::restart_node(k)) << "node " << k;
            }
            cluster::query(k, "SET GLOBAL wsrep_retry_autocommit=DEFAULT", cluster::login::admin);
        }
    }
};

}  // namespace

TEST_P(Failover, TheNodeInUseKilledMidRunLosesNoResultAndKeepsAnswering) {
    auto conn = observer();
    send_run_fleet fleet(*conn, line_count);
    daemon_process d(program_of(GetParam()), cluster_settings());
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    ASSERT_TRUE(fleet.register_all(*conn, d.port()));
    auto worker_before = d.worker();

    send_run_fleet::start(*conn, d.port(), numbers);
    ASSERT_TRUE(fleet.serve_until([&] { return fleet.confirmed() >= 500; }, 60000)) << tail_of(d.trace());
    ASSERT_TRUE(cluster::kill_node(1));
    // Keep-alives are answered within seconds, from another node.
    EXPECT_EQ(keepalive_answer(*fleet.all[0], d.port(), 7, 8000), "reg:7;status:200;") << tail_of(d.errors());
    bool closed = fleet.serve_until([&] { return value(*conn, "select `over` from message") == "2"; }, 120000);
    ASSERT_TRUE(closed) << tail_of(d.trace()) << tail_of(d.errors());
    EXPECT_EQ(fleet.confirmed(), static_cast<size_t>(numbers));
    fleet.expect_every_confirmation_stored(*conn);
    fleet.expect_no_row_given_twice();
    EXPECT_EQ(value(*conn, "select count(*) from sends where `over`=1"), std::to_string(numbers));
    EXPECT_EQ(d.worker(), worker_before);
}

TEST_P(Failover, FrontEndWritingTheSameRowsOnAnotherNodeCostsNoChargeAndNoResult) {
    for (int k = 1; k <= cluster::node_count; ++k)
        ASSERT_TRUE(cluster::query(k, "SET GLOBAL wsrep_retry_autocommit=0", cluster::login::admin).ok());
    auto conn = observer();
    send_run_fleet fleet(*conn, line_count);
    sql(*conn, "update zorv set remain_count=100000");
    daemon_process d(program_of(GetParam()), cluster_settings());
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    ASSERT_TRUE(fleet.register_all(*conn, d.port()));

    // The front end changes the lines' rows and the message's on node 3, a few hundred times a second.
    // A pass's transaction is short, so until the daemon has met a conflict each write touches every
    // line's row, back to back; from then on one row at a time.
    std::atomic<bool> stop{false};
    std::atomic<int> front_end_writes{0};
    std::thread writer([&] {
        cluster::session s(3);
        bool conflict_met = false;
        for (int i = 0; !stop; ++i) {
            if (!conflict_met && i % 20 == 0) conflict_met = d.errors().find(conflict) != std::string::npos;
            std::string rows = conflict_met ? " where id=" + std::to_string(i % line_count + 1) : "";
            if (s.run("update zorv set bal=bal+1" + rows).ok()) ++front_end_writes;
            if (i % 10 == 0) s.run("update message set time=now()");
            if (conflict_met) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    send_run_fleet::start(*conn, d.port(), numbers);
    bool closed = fleet.serve_until([&] { return value(*conn, "select `over` from message") == "2"; }, 180000);
    stop = true;
    writer.join();
    ASSERT_TRUE(closed) << tail_of(d.trace()) << tail_of(d.errors());
    EXPECT_GT(front_end_writes.load(), 100);
    EXPECT_EQ(fleet.confirmed(), static_cast<size_t>(numbers));
    fleet.expect_every_confirmation_stored(*conn);
    // Each SMS is charged once to the line that sent it.
    for (const gwsim::gateway* g : fleet.all)
        EXPECT_EQ(value(*conn, "select remain_count from zorv where name='" + g->name() + "'"),
                  std::to_string(100000 - static_cast<int>(g->confirmed.size())))
            << g->name();
    // The run did meet conflicts, each refused by the server and retried.
    EXPECT_NE(d.errors().find(conflict), std::string::npos);
}

ZORV_BOTH_EDITIONS(Failover);
