// The three-node cluster the fault tests run against: writes reach every
// node, a node killed with SIGKILL rejoins and catches up, and two nodes
// changing the same row at once end with one of them refused at COMMIT, with
// the error the daemon's retry logic has to recognise.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "cluster.h"

namespace {

using namespace cluster;

// Error the server gives a transaction that lost a write conflict with another
// node (certification failure, or aborted by the other node's replicated write).
constexpr unsigned er_lock_deadlock = 1213;

class Cluster : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(reset()) << "schema reload through node 1 failed"; }

    void SetUp() override {
        for (int k = 1; k <= node_count; ++k) ASSERT_TRUE(wait_synced(k, 30000)) << "node " << k;
    }

    // Whatever a test did, the next one finds three Synced nodes and the
    // server's own conflict retry.
    void TearDown() override {
        for (int k = 1; k <= node_count; ++k) {
            if (!query(k, "SELECT 1", login::admin).ok()) {
                EXPECT_TRUE(restart_node(k)) << "node " << k;
            }
        }
        EXPECT_TRUE(query(1, "SET GLOBAL wsrep_retry_autocommit=DEFAULT", login::admin).ok());
        EXPECT_EQ(query(1, "SELECT @@global.wsrep_retry_autocommit", login::admin).value(), "1");
    }

    // Inserts a provider row named `name` through node k and returns its id.
    static std::string insert_prov(int k, const std::string& name) {
        session s(k);
        EXPECT_TRUE(s.connected()) << s.connect_error();
        result r = s.run("INSERT INTO prov (prov) VALUES ('" + name + "')");
        EXPECT_TRUE(r.ok()) << r.message;
        return s.run("SELECT LAST_INSERT_ID()").value();
    }

    // The name of provider `id` as node k sees it once it has applied
    // everything the cluster committed before the read.
    static std::string causal_read(int k, const std::string& id) {
        session s(k);
        EXPECT_TRUE(s.connected()) << s.connect_error();
        EXPECT_TRUE(s.run("SET SESSION wsrep_sync_wait=1").ok());
        result r = s.run("SELECT prov FROM prov WHERE id=" + id);
        EXPECT_TRUE(r.ok()) << r.message;
        return r.value();
    }

    static std::string status(int k, const std::string& name) {
        return query(k, "SELECT variable_value FROM information_schema.global_status WHERE variable_name='" +
                            name + "'",
                     login::admin)
            .value();
    }

    // Waits until node k's view of the cluster has `size` members.
    static bool wait_cluster_size(int k, int size, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status(k, "wsrep_cluster_size") != std::to_string(size)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }
};

TEST_F(Cluster, NodesAreDistinctMembersOfOneCluster) {
    ASSERT_EQ(hosts().size(), 3u);
    std::string cluster_id = status(1, "wsrep_cluster_state_uuid");
    for (int k = 1; k <= node_count; ++k) {
        SCOPED_TRACE("node " + std::to_string(k));
        session s(k);
        ASSERT_TRUE(s.connected()) << s.connect_error();
        // The user's TCP connection really reached node k's address.
        EXPECT_EQ(s.run("SELECT @@global.bind_address").value(), host(k));
        EXPECT_EQ(status(k, "wsrep_cluster_size"), "3");
        EXPECT_EQ(status(k, "wsrep_cluster_status"), "Primary");
        EXPECT_EQ(status(k, "wsrep_cluster_state_uuid"), cluster_id);
    }
}

TEST_F(Cluster, RowWrittenOnOneNodeIsReadOnAnother) {
    struct hop { int writer, reader; };
    for (hop h : {hop{1, 3}, hop{3, 2}, hop{2, 1}}) {
        std::string name = "hop-" + std::to_string(h.writer) + "-" + std::to_string(h.reader);
        SCOPED_TRACE(name);
        std::string id = insert_prov(h.writer, name);
        ASSERT_NE(id, "0");
        EXPECT_EQ(causal_read(h.reader, id), name);
    }
}

TEST_F(Cluster, KilledNodeRejoinsAndSeesWritesMadeWhileItWasDown) {
    std::string before = insert_prov(1, "before-kill");
    ASSERT_EQ(causal_read(2, before), "before-kill");

    ASSERT_TRUE(kill_node(2));
    session gone(2);
    EXPECT_FALSE(gone.connected());
    std::cout << "connecting to the killed node 2: " << gone.connect_error() << "\n";

    // The other two notice the loss and go on as a primary component of two.
    ASSERT_TRUE(wait_cluster_size(1, 2, 30000));
    EXPECT_EQ(status(1, "wsrep_cluster_status"), "Primary");
    EXPECT_EQ(status(3, "wsrep_ready"), "ON");
    std::string during = insert_prov(1, "while-node-2-was-down");
    EXPECT_EQ(causal_read(3, during), "while-node-2-was-down");

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(restart_node(2));
    std::cout << "node 2 back in sync after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
    ASSERT_TRUE(wait_synced(2));
    EXPECT_EQ(status(2, "wsrep_cluster_size"), "3");
    EXPECT_EQ(causal_read(2, during), "while-node-2-was-down");
    EXPECT_EQ(causal_read(2, before), "before-kill");
    // And it takes writes again, which reach the others.
    std::string after = insert_prov(2, "after-rejoin");
    EXPECT_EQ(causal_read(1, after), "after-rejoin");
}

TEST_F(Cluster, ConflictingTransactionsOnTwoNodesFailOneAtCommitWithDeadlock) {
    // No silent retry on node 1: its losing statements reach the client.
    ASSERT_TRUE(query(1, "SET GLOBAL wsrep_retry_autocommit=0", login::admin).ok());
    ASSERT_EQ(query(1, "SELECT @@global.wsrep_retry_autocommit", login::admin).value(), "0");

    struct race { int winner, loser; };
    for (race c : {race{2, 1}, race{1, 2}}) {
        std::string label = "node " + std::to_string(c.winner) + " commits first";
        SCOPED_TRACE(label);
        std::string id = insert_prov(1, "contested");
        ASSERT_EQ(causal_read(2, id), "contested");

        session loser(c.loser), winner(c.winner);
        ASSERT_TRUE(loser.connected() && winner.connected());
        auto set_to = [&](const std::string& v) { return "UPDATE prov SET prov='" + v + "' WHERE id=" + id; };

        // Both hold the row locally; neither knows of the other until one commits.
        ASSERT_TRUE(loser.run("BEGIN").ok());
        ASSERT_TRUE(loser.run(set_to("loser")).ok());
        ASSERT_TRUE(winner.run("BEGIN").ok());
        ASSERT_TRUE(winner.run(set_to("winner")).ok());
        result first = winner.run("COMMIT");
        ASSERT_TRUE(first.ok()) << first.message;

        result second = loser.run("COMMIT");
        std::cout << label << ": COMMIT on node " << c.loser << " -> error " << second.error << " ("
                  << second.sqlstate << ") " << second.message << "\n";
        EXPECT_EQ(second.error, er_lock_deadlock);
        EXPECT_EQ(second.sqlstate, "40001");
        EXPECT_EQ(second.message, "Deadlock found when trying to get lock; try restarting transaction");

        // Every node keeps the winner's value; the loser's connection is still
        // usable, and the transaction done again goes through.
        for (int k = 1; k <= node_count; ++k) EXPECT_EQ(causal_read(k, id), "winner") << "node " << k;
        ASSERT_TRUE(loser.run("BEGIN").ok());
        ASSERT_TRUE(loser.run(set_to("loser-retried")).ok());
        result retried = loser.run("COMMIT");
        EXPECT_TRUE(retried.ok()) << retried.message;
        for (int k = 1; k <= node_count; ++k) EXPECT_EQ(causal_read(k, id), "loser-retried") << "node " << k;
    }
}

}  // namespace
