// The real daemon's metrics: a trusted STATUS datagram and the metrics file
// hold a Prometheus exposition that promtool accepts, the counters follow
// the datagrams the daemon served, and a new worker counts the restart.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "e2e.h"
#include "test_env.h"
#include "wire.h"

namespace {


// Exit status 0 is not enough: whatever promtool prints counts as a failure too, so a mere lint
// remark fails the test.
void expect_promtool_accepts(const std::string& text, const std::string& what) {
    command_result r = run_command({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << what;
}

// Each call asks from a fresh socket, so the answer cannot be mixed up with replies meant for the
// gateway's socket. A timeout gives a placeholder text, which then shows up in the failed
// comparisons.
std::string status_of(int port) {
    udp_peer front;
    front.send(port, "STATUS");
    return front.recv(2000).value_or("<no answer>");
}

}  // namespace

// The parameter picks both the program to start and the edition label expected in zorvcron_info.
class MetricsRoad : public testing::TestWithParam<edition> {};

TEST_P(MetricsRoad, StatusAndFileCountTheDaemonsWork) {
    test_worker db;
    sql(*db, "insert into zorv(name,password,provider) values('gw1','pw1',1)");
    temp_dir out;
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    s.metrics_file = out.file("zorvcron.prom");
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    // Taken once the daemon is ready, so the worker's start time can be at most this value.
    const time_t started = std::time(nullptr);

    udp_peer gw;
    // These four give the numbers checked below: two keepalives, one of them refused, and two
    // RECEIVE datagrams with the same id 5, which count as one SMS received and one repeated. The
    // repeat is still answered with OK.
    const std::pair<std::string, const char*> exchanges[] = {
        {wire::keepalive(1, "gw1", "pw1", "num:1;"), "reg:1;status:200;"},
        {wire::keepalive(2, "gw1", "wrong"), "reg:2;status:404;"},
        {wire::receive(5, "gw1", "pw1", "555", "hi"), "RECEIVE 5 OK"},
        {wire::receive(5, "gw1", "pw1", "555", "hi"), "RECEIVE 5 OK"},
    };
    // Waiting for each reply before the next send keeps the order fixed and has the daemon done
    // with all four before STATUS asks for the counts.
    for (const auto& [text, reply] : exchanges) {
        gw.send(d.port(), text);
        EXPECT_EQ(gw.recv(3000).value_or("<none>"), reply) << text;
    }

    std::string text = status_of(d.port());
    expect_promtool_accepts(text, "STATUS answer");
    EXPECT_EQ(metrics_sample(text, "zorvcron_datagrams_total{kind=\"req\"}"), "2");
    EXPECT_EQ(metrics_sample(text, "zorvcron_datagrams_total{kind=\"RECEIVE\"}"), "2");
    // The STATUS datagram being answered is already in its own count.
    EXPECT_EQ(metrics_sample(text, "zorvcron_datagrams_total{kind=\"STATUS\"}"), "1");
    // The test body sends no CRON itself, so it asks only that some were counted, not how many.
    EXPECT_NE(metrics_sample(text, "zorvcron_datagrams_total{kind=\"CRON\"}"), "0");
    EXPECT_EQ(metrics_sample(text, "zorvcron_auth_refused_total"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_sms_received_total"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_sms_repeated_total"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_lines_registered"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_lines_online"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_worker_restarts_total"), "0");
    EXPECT_EQ(metrics_sample(text, "zorvcron_db_up"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_info{edition=\"" + program_of(GetParam()) + "\"}"), "1");
    long start = std::stol(metrics_sample(text, "zorvcron_worker_start_time_seconds"));
    EXPECT_LE(start, started);
    EXPECT_GE(start, started - 30);
    EXPECT_GT(std::stol(metrics_sample(text, "zorvcron_db_statements_total")), 5);
    EXPECT_EQ(metrics_sample(text, "zorvcron_db_statement_failures_total"), "0");

    // The file is written from the first pass of the main loop on.
    std::string file;
    // Waits up to 100 times 50 ms, 5 s in all, taking an empty read as not written yet.
    for (int i = 0; i < 100 && file.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        file = read_file(s.metrics_file);
    }
    expect_promtool_accepts(file, "metrics file");
    EXPECT_EQ(metrics_sample(file, "zorvcron_lines_registered"), "1");
    EXPECT_EQ(read_file(s.metrics_file + ".tmp"), "");

    // A worker killed is replaced; the new one counts the restart and starts afresh.
    auto first = d.worker();
    ASSERT_TRUE(first);
    kill(*first, SIGKILL);
    std::optional<pid_t> second;
    // Right after the kill the old pid, or none, may still be reported, so both mean keep waiting,
    // for at most 200 times 25 ms.
    for (int i = 0; i < 200 && (!second || *second == *first); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        second = d.worker(0);
    }
    ASSERT_TRUE(second && *second != *first);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    text = status_of(d.port());
    // The restart count outlives the killed worker, while the SMS count below belongs to one
    // worker and is back at 0.
    EXPECT_EQ(metrics_sample(text, "zorvcron_worker_restarts_total"), "1");
    EXPECT_EQ(metrics_sample(text, "zorvcron_sms_received_total"), "0");
    expect_promtool_accepts(text, "STATUS answer of the new worker");
}

ZORV_BOTH_EDITIONS(MetricsRoad);
