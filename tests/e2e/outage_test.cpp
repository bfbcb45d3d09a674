// The database stopped in the middle of a send run of 5,000 numbers over 20
// lines: every SMS a line confirmed reaches the send log exactly once, with
// its line and SMS number, and no number is handed out while the database
// cannot record it. Also when the worker ends during the outage.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "db/mysql.h"
#include "e2e.h"
#include "send_run.h"
#include "test_env.h"

namespace {

constexpr int numbers = 5000;
constexpr int line_count = 20;
constexpr auto outage = std::chrono::seconds(20);
// A SEND line already on its way when the server went down is no new number.
constexpr auto grace = std::chrono::milliseconds(500);

}  // namespace

// A daemon on a database of the test's own, its 20 lines registered, and a
// run of 5,000 numbers a thousand numbers under way.
class Outage : public testing::TestWithParam<edition> {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.started());
        conn = connect_quietly(db.daemon_settings());
        fleet = std::make_unique<send_run_fleet>(*conn, line_count);
        settings s = db.daemon_settings();
        s.phpport = free_udp_port();
        daemon = std::make_unique<daemon_process>(program_of(GetParam()), s);
        ASSERT_TRUE(daemon->wait_ready()) << daemon->errors();
        ASSERT_TRUE(fleet->register_all(*conn, daemon->port()));
        first_worker = daemon->worker();
        send_run_fleet::start(*conn, daemon->port(), numbers);
        ASSERT_TRUE(fleet->serve_until([&] { return fleet->confirmed() >= 1000; }, 60000))
            << tail_of(daemon->trace());
    }

    private_database db;
    std::unique_ptr<worker> conn;
    std::unique_ptr<send_run_fleet> fleet;
    std::unique_ptr<daemon_process> daemon;
    std::optional<pid_t> first_worker;
};

TEST_P(Outage, ServerStoppedFor20SecondsInASendRunLosesNoResultAndSendsNoNumberTwice) {
    send_run_fleet& fleet = *this->fleet;
    daemon_process& d = *daemon;
    ASSERT_TRUE(db.stop());
    auto down = send_run_fleet::clock::now();
    fleet.serve_until([] { return false; }, static_cast<int>(std::chrono::milliseconds(outage).count()));
    size_t confirmed_in_outage = fleet.confirmed();
    ASSERT_TRUE(db.restart());
    auto up = send_run_fleet::clock::now();
    EXPECT_EQ(fleet.handed_out_between(down + grace, up), 0);

    bool closed = fleet.serve_until([&] { return value(*conn, "select `over` from message") == "2"; }, 180000);
    ASSERT_TRUE(closed) << tail_of(d.trace()) << tail_of(d.errors());
    EXPECT_LT(confirmed_in_outage, static_cast<size_t>(numbers));
    EXPECT_EQ(fleet.confirmed(), static_cast<size_t>(numbers));
    fleet.expect_every_confirmation_stored(*conn);
    EXPECT_EQ(value(*conn, "select count(*) from sends where `over`=1"), std::to_string(numbers));
    EXPECT_EQ(d.worker(), first_worker);
    EXPECT_EQ(read_file(d.dir().file("zorvcron.journal")), "");
}

TEST_P(Outage, WorkerEndedDuringTheOutageLeavesItsResultsToTheNextWorker) {
    send_run_fleet& fleet = *this->fleet;
    daemon_process& d = *daemon;
    ASSERT_TRUE(db.stop());
    auto down = send_run_fleet::clock::now();
    // The lines answer what is still under way; the worker journals the results it cannot store.
    const std::string journal = d.dir().file("zorvcron.journal");
    ASSERT_TRUE(fleet.serve_until([&] { return !read_file(journal).empty(); }, 10000)) << tail_of(d.trace());
    fleet.serve_until([] { return false; }, 2000);
    auto first = d.worker();
    ASSERT_TRUE(first);
    ASSERT_EQ(kill(*first, SIGKILL), 0);
    size_t confirmed_before_end = fleet.confirmed();
    fleet.serve_until([] { return false; }, static_cast<int>(std::chrono::milliseconds(outage).count()) - 2000);
    ASSERT_TRUE(db.restart());
    auto up = send_run_fleet::clock::now();

    // The next worker stores the journal before it closes the message it found running.
    ASSERT_TRUE(fleet.serve_until([&] { return value(*conn, "select `over` from message") == "2"; }, 60000))
        << tail_of(d.trace()) << tail_of(d.errors());
    ASSERT_TRUE(d.wait_ready());
    EXPECT_NE(d.worker(), first);
    EXPECT_NE(d.trace().find("facts of an earlier worker to store"), std::string::npos);
    EXPECT_EQ(fleet.handed_out_between(down + grace, up), 0);
    EXPECT_EQ(fleet.confirmed(), confirmed_before_end);
    fleet.expect_every_confirmation_stored(*conn);
    EXPECT_EQ(read_file(journal), "");
    // Nothing is sent again: the message was closed with the rest unsent.
    udp_peer front_end;
    front_end.send(d.port(), "CRON");
    fleet.serve_until([] { return false; }, 1500);
    EXPECT_EQ(fleet.confirmed(), confirmed_before_end);
}

ZORV_BOTH_EDITIONS(Outage);
