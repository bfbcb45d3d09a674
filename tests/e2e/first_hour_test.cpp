// README's "The first hour", command by command, against the test database
// and the real binaries: the daemon, zorv-gwsim with five lines, and zorvctl
// with the daemon's own configuration file. What each command prints is
// checked, so the walkthrough cannot drift from what the programs do.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "e2e.h"
#include "test_env.h"

namespace {

// Runs the command until `done` holds for its result, at most `seconds`.
template <class Done>
command_result until(const std::vector<std::string>& argv, Done done, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    command_result r;
    do {
        r = run_command(argv);
        if (done(r)) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < end);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(FirstHour, TheWalkthroughOfTheReadme) {
    test_worker db;   // empty tables, as after scripts/run.sh on a fresh machine
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    // Terminal 1: scripts/run.sh (the daemon with -d and the demo configuration).
    std::optional<daemon_process> daemon;
    daemon.emplace("zorvcron", s);
    ASSERT_TRUE(daemon->wait_ready()) << daemon->errors();
    // zorvctl -c with the daemon's configuration file (a copy: the daemon's directory goes when it stops).
    temp_dir ctl_dir;
    const std::string config = ctl_dir.file("config.inc.php");
    write_config(config, s);
    const std::string ctl = built_program("zorvctl");
    auto zorvctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {ctl, "-c", config});
        return words;
    };

    // Terminal 1: zorv-gwsim with five lines; it inserts and registers them.
    started_command gwsim({built_program("zorv-gwsim"), "--pattern", "gw%d", "pw%d", "--count", "5",
                           "--keepalive-interval", "5", "--sms-rate", "1", "--sms-count", "1", "--text",
                           "hello from the simulator", "--duration", "20", "--port", std::to_string(s.phpport),
                           "--db-host", s.mysqlhost, "--db-password", s.password});

    // Terminal 2: zorvctl lines, until all five are online.
    command_result lines = until(zorvctl({"lines"}), [](const command_result& r) {
        return r.status == 0 && std::regex_search(r.out, std::regex("(\\n[^\\n]* yes [^\\n]*){5}"));
    });
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_TRUE(lines.out.starts_with("NAME  ONLINE  SIGNAL  GSM    NUMBER       KEEPALIVE  SMS TODAY  BALANCE  "
                                      "BALANCE AT\n"))
        << lines.out;
    for (int i = 1; i <= 5; ++i) {
        std::regex row("\\ngw" + std::to_string(i) + " +yes +20 +LOGIN +1390000000" + std::to_string(i - 1) +
                       " +[0-9]+s ago +0/- +- +-\\n");
        EXPECT_TRUE(std::regex_search("\n" + lines.out, row)) << "gw" << i << " in\n" << lines.out;
    }

    // zorvctl send to three numbers: a message id, and the daemon runs its scheduler.
    command_result send = run_command(zorvctl({"send", "301,302,303", "Dinner at 8"}));
    ASSERT_EQ(send.status, 0) << send.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(send.out, m, std::regex("^message ([0-9]+) queued: 3 numbers, 1 SMS each, "
                                                          "provider 1\\n")))
        << send.out;
    const std::string id = m[1];
    EXPECT_TRUE(has(send.out, "the daemon is running its scheduler; see it with: zorvctl sends " + id + "\n"));

    // zorvctl sends ID: the three numbers confirmed and the message closed (the
    // close follows the last confirmation when the run ends).
    command_result sends = until(zorvctl({"sends", id}), [](const command_result& r) {
        return has(r.out, ": finished, ");
    });
    ASSERT_EQ(sends.status, 0) << sends.err;
    EXPECT_TRUE(sends.out.starts_with("message " + id + ": finished, 3 numbers (3 confirmed, 0 error, 0 unsent), "
                                      "1 SMS per number\nNUMBER  LINE  STATE      SMS NO  ERROR  TIME\n"))
        << sends.out;
    for (const char* number : {"301", "302", "303"})
        EXPECT_TRUE(std::regex_search(sends.out, std::regex(std::string("\\n") + number +
                                                            " +gw[1-5] +confirmed +[0-9]+ +- +[0-9-]+ [0-9:]+\\n")))
            << number << " in\n" << sends.out;

    // zorvctl inbox: the simulator's SMS.
    command_result inbox = run_command(zorvctl({"inbox"}));
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    EXPECT_TRUE(inbox.out.starts_with("ID  TIME                 LINE  FROM         TEXT\n")) << inbox.out;
    EXPECT_TRUE(std::regex_search(inbox.out, std::regex("\\n 1  [0-9-]+ [0-9:]+  gw1   13800000000  hello from the "
                                                        "simulator\\n")))
        << inbox.out;

    // zorvctl status.
    command_result status = run_command(zorvctl({"status"}));
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("daemon                 answering on 127.0.0.1:" + std::to_string(s.phpport) +
                                       " (zorvcron)\n"))
        << status.out;
    for (const char* line : {"\nlines                  5 registered, 5 online\n", "\nsend run               none\n",
                             "\ndatabase               connected\n", "\n  SMS received         1 stored, 0 repeated\n",
                             "\n  numbers queued       3\n", "\n  sends                3 confirmed, 0 error\n"})
        EXPECT_TRUE(has(status.out, line)) << line << "in\n" << status.out;

    // The simulator ends on its own: nothing lost, every keep-alive answered.
    command_result sim = gwsim.wait(45000);
    EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
    EXPECT_TRUE(sim.err.starts_with("zorv-gwsim: 5 zorv rows inserted (5 lines)\n"
                                    "zorv-gwsim: provider 1 inserted into table prov\n"
                                    "zorv-gwsim: the daemon reloaded its lines\n"))
        << sim.err;
    EXPECT_TRUE(std::regex_search(sim.out, std::regex("send runs    MSG [0-9]+  SEND 3  ok 3  error 0")));

    // scripts/run.sh stop: the daemon ends, and zorvctl says it does not answer.
    daemon.reset();
    command_result after = run_command(zorvctl({"status"}));
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, "zorvctl: the daemon is not answering on 127.0.0.1:" + std::to_string(s.phpport) +
                             " (no reply to STATUS within 1 second)\n");
}
