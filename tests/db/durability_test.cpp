// Facts that must outlive a failing database: kept pending and journaled while
// the database is away (the metrics show how many and since when), written in
// order once it answers, and never stored twice when the answer to a statement
// was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/journal.h"
#include "db/record.h"
#include "metrics/report.h"
#include "db_proxy.h"
#include "gateway_env.h"
#include "wire.h"
#include "net/udp.h"

namespace {

// A worker whose database is reached through `s` (a relay, a host list).
struct subject {
    std::unique_ptr<worker> w = std::make_unique<worker>();
    capture out, err;
    temp_dir dir;
    subject(const settings& s, edition ed = edition::main) {
        w->policy = policy_of(ed);
        w->cfg = s;
        w->log.trace_out = out.file();
        w->log.diag_out = err.file();
        w->clock.set(std::time(nullptr));
        w->db.journal_path = dir.file("zorvcron.journal");
        db_init(w->db);
        if (open_phpsock(w->phpsock, w->cfg.phpport, w->log) != 0) ADD_FAILURE() << "cannot bind the worker's socket";
    }
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(w->phpsock.fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Flushes what is pending, giving the once-a-second pacing its time.
bool flushed_within(worker& w, int ms) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < until; wait_ms(50))
        if (db_flush_pending(w.db)) return true;
    return false;
}

// Another connection holding the lock on one row of zorv in a transaction,
// until it commits 1.5 s after release_later().
class row_lock {
public:
    explicit row_lock(int id) {
        holder_->cfg = test_db_settings();
        holder_->log.trace_out = holder_->log.diag_out = nullptr;
        db_init(holder_->db);
        sql(*holder_, "start transaction");
        rows(*holder_, "select id from zorv where id=" + std::to_string(id) + " for update");
    }
    ~row_lock() { wait(); }
    void release_later() {
        release_ = std::thread([this] {
            wait_ms(1500);
            sql(*holder_, "commit");
        });
    }
    void wait() {
        if (release_.joinable()) release_.join();
    }

private:
    std::unique_ptr<worker> holder_ = std::make_unique<worker>();
    std::thread release_;
};

// The metrics' pending facts and the oldest one's age, as "count/seconds".
std::string pending_gauges(worker& w) {
    std::string text = metrics_text(w);
    return metrics_sample(text, "zorvcron_db_facts_pending") + "/" +
           metrics_sample(text, "zorvcron_db_facts_pending_oldest_age_seconds");
}

}  // namespace

TEST(Durability, FactsWaitWhileTheDatabaseIsAwayAndAreWrittenInOrderWhenItIsBack) {
    test_worker t;
    int id = add_zorv(*t, "gw1", "pw1");
    db_proxy proxy;
    subject s(proxy.daemon_settings());
    worker& w = *s.w;

    ASSERT_EQ(db_record(w.db, "update zorv set remain_count=%d where id=%d", 10, id), 0);
    EXPECT_FALSE(db_recording_blocked(w.db));
    proxy.cut();
    // Written in this order: the last value must win.
    EXPECT_EQ(db_record(w.db, "update zorv set remain_count=%d where id=%d", 9, id), 0);
    w.clock.advance(30);
    EXPECT_EQ(db_record(w.db, "update zorv set remain_count=%d where id=%d", 8, id), 0);
    EXPECT_TRUE(db_recording_blocked(w.db));
    w.clock.advance(45);
    EXPECT_EQ(pending_gauges(w), "2/75");   // how many wait, and the oldest one's seconds
    db_pass_end(w.db, false);
    EXPECT_EQ(read_file(w.db.journal_path), "update zorv set remain_count=9 where id=" + std::to_string(id) +
                                                "\nupdate zorv set remain_count=8 where id=" + std::to_string(id) +
                                                "\n");
    EXPECT_EQ(value(*t, "select remain_count from zorv"), "10");

    proxy.restore();
    ASSERT_TRUE(flushed_within(w, 3000)) << s.err.text();
    EXPECT_FALSE(db_recording_blocked(w.db));
    EXPECT_EQ(value(*t, "select remain_count from zorv"), "8");
    EXPECT_EQ(pending_gauges(w), "0/0");
    EXPECT_EQ(read_file(w.db.journal_path), "");
    EXPECT_EQ(std::ifstream(w.db.journal_path).good(), false);
}

TEST(Durability, AJournalLeftByAnEndedWorkerIsWrittenAtStartAndACutLastLineIsDropped) {
    test_worker t;
    int id = add_zorv(*t, "gw1", "pw1");
    temp_dir dir;
    std::string journal = dir.file("zorvcron.journal");
    {
        std::ofstream f(journal);
        f << "update zorv set remain_count=5 where id=" << id << "\n"
          << "update zorv set remain_count_d=7 where id=" << id << "\n"
          << "update zorv set remain_count=1 wh";   // the worker ended in the middle of this line
    }
    auto w = std::make_unique<worker>();
    capture out, err;
    w->cfg = test_db_settings();
    w->log.trace_out = out.file();
    w->log.diag_out = err.file();
    w->db.journal_path = journal;
    db_init(w->db);
    db_resume_journal(w->db);
    EXPECT_EQ(value(*t, "select concat(remain_count,'/',remain_count_d) from zorv"), "5/7");
    EXPECT_FALSE(db_recording_blocked(w->db));
    EXPECT_FALSE(std::ifstream(journal).good());
    EXPECT_NE(out.text().find("journal: 2 facts of an earlier worker to store"), std::string::npos);
}

TEST(Durability, AReadWhoseHostDiesIsAnsweredByTheNextHostOfTheList) {
    test_worker t;
    add_zorv(*t, "gw1", "pw1");
    db_proxy proxy;
    settings s = proxy.daemon_settings();
    s.mysqlhost = proxy.address() + " , " + test_db_settings().mysqlhost;
    subject sub(s);
    worker& w = *sub.w;
    EXPECT_EQ(w.db.host, 0u);   // the relay, first of the list, took the connection
    proxy.cut();
    db_result r = db_query_store_result(w.db, "select name from zorv");
    db_row row = db_fetch_row(r);
    ASSERT_TRUE(row) << sub.err.text();
    EXPECT_EQ(row.text(0), "gw1");
    EXPECT_EQ(w.db.host, 1u);
    EXPECT_EQ(w.db.counters.reconnections, 1u);
    // A dead first host is passed over at start-up too.
    subject late(s);
    EXPECT_EQ(late.w->db.host, 1u);
    EXPECT_NE(late.err.text().find("Error connecting to database:"), std::string::npos);
}

TEST(Durability, AStatementRefusedForALockWaitIsTriedAgain) {
    test_worker t;
    int id = add_zorv(*t, "gw1", "pw1");
    subject s(test_db_settings());
    sql(*s.w, "set session innodb_lock_wait_timeout=1");
    row_lock lock(id);
    lock.release_later();
    int rc = db_record(s.w->db, "update zorv set remain_count=%d where id=%d", 3, id);
    lock.wait();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(s.w->db.pending.empty());
    EXPECT_EQ(value(*t, "select remain_count from zorv"), "3");
    EXPECT_NE(s.err.text().find("Lock wait timeout exceeded"), std::string::npos);
}

// A read inside the run loop's pass that ends the pass's transaction on the
// server: the pass's facts are written again before the read is tried again.
TEST(Durability, AReadThatEndsThePassTransactionHasItsFactsWrittenAgainBeforeItIsTriedAgain) {
    test_worker t;
    int id = add_zorv(*t, "gw1", "pw1");
    int locked = add_zorv(*t, "gw2", "pw2");
    subject s(test_db_settings());
    worker& w = *s.w;
    sql(w, "set session innodb_lock_wait_timeout=1");
    row_lock lock(locked);

    db_pass_begin(w.db);
    ASSERT_EQ(db_record(w.db, "update zorv set remain_count=%d where id=%d", 4, id), 0);
    EXPECT_EQ(value(*t, "select remain_count from zorv where id=" + std::to_string(id)), "-1");   // not committed yet
    lock.release_later();
    db_result r = db_query_store_result(w.db, "select id from zorv where id=%d for update", locked);
    lock.wait();
    ASSERT_TRUE(db_fetch_row(r)) << s.err.text();
    // Committed anew before the pass ends, and no longer in the pass.
    EXPECT_EQ(value(*t, "select remain_count from zorv where id=" + std::to_string(id)), "4");
    EXPECT_EQ(w.db.pass_link, nullptr);
    EXPECT_TRUE(w.db.pending.empty());
    EXPECT_EQ(read_file(pass_journal::path_beside(w.db.journal_path)), "");
    // On the wire: the read refused, the fact written again, then the read.
    const std::string err = s.err.text();
    size_t refused = err.find("mysql error [select id from zorv where id=" + std::to_string(locked));
    size_t rewritten = err.find("ok:[update zorv set remain_count=4", refused);
    size_t read = err.find("ok:[select id from zorv where id=" + std::to_string(locked), refused);
    ASSERT_NE(refused, std::string::npos) << err;
    EXPECT_LT(rewritten, read) << err;
    EXPECT_NE(read, std::string::npos) << err;
    db_pass_end(w.db, false);
}

// The same when the read loses the connection: the pass's facts are pending
// and in the journal at once, and stored once the database is back.
TEST(Durability, AReadThatLosesThePassConnectionKeepsItsFactsPendingAtOnce) {
    test_worker t;
    int id = add_zorv(*t, "gw1", "pw1");
    db_proxy proxy;
    subject s(proxy.daemon_settings());
    worker& w = *s.w;
    const std::string fact = "update zorv set remain_count=6 where id=" + std::to_string(id);

    db_pass_begin(w.db);
    ASSERT_EQ(db_record(w.db, "%s", fact.c_str()), 0);
    EXPECT_EQ(read_file(pass_journal::path_beside(w.db.journal_path)), fact + "\n");
    proxy.cut();
    EXPECT_FALSE(db_query_store_result(w.db, "select name from zorv"));
    EXPECT_EQ(w.db.pass_link, nullptr);
    EXPECT_EQ(w.db.pending.size(), 1u);
    EXPECT_EQ(read_file(w.db.journal_path), fact + "\n");
    EXPECT_EQ(read_file(pass_journal::path_beside(w.db.journal_path)), "");

    proxy.restore();
    db_pass_end(w.db, false);
    ASSERT_TRUE(flushed_within(w, 3000)) << s.err.text();
    EXPECT_EQ(value(*t, "select remain_count from zorv"), "6");
}

class InboxLostAnswer : public testing::TestWithParam<edition> {};

TEST_P(InboxLostAnswer, AnSmsWhoseInsertLostItsAnswerIsStoredOnce) {
    test_worker t;
    add_zorv(*t, "gw1", "pw1");
    db_proxy proxy;
    subject s(proxy.daemon_settings(), GetParam());
    worker& w = *s.w;
    zorvka_init(w);
    udp_peer gw;
    const std::string sms = wire::receive(41, "gw1", "pw1", "5550001", "lost answer");
    auto exchange_once = [&] {
        gw.send(s.port(), sms);
        EXPECT_TRUE(serve_one(w));
        return gw.recv(300).value_or("<none>");
    };
    proxy.lose_answer_to("insert into receive");
    EXPECT_EQ(exchange_once(), "<none>");   // not acknowledged: the gateway repeats it
    EXPECT_EQ(proxy.answers_lost(), 1);
    EXPECT_EQ(value(*t, "select count(*) from receive"), "1");   // yet the row was stored
    EXPECT_EQ(exchange_once(), "RECEIVE 41 OK");
    EXPECT_EQ(value(*t, "select count(*) from receive"), "1");
    // The next SMS with the same text is a new one.
    gw.send(s.port(), wire::receive(42, "gw1", "pw1", "5550001", "lost answer"));
    EXPECT_TRUE(serve_one(w));
    EXPECT_EQ(gw.recv(300).value_or("<none>"), "RECEIVE 42 OK");
    EXPECT_EQ(value(*t, "select count(*) from receive"), "2");
}

ZORV_BOTH_EDITIONS(InboxLostAnswer);
