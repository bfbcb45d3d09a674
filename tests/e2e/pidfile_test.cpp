// The supervisor's pid file: written before the start command returns,
// removed when the daemon is stopped with SIGTERM or SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "procfs/procfs.h"
#include "test_env.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct started {
    int status = -1;     // exit status of the start command
    std::string errors;  // what it wrote on standard error
};

// Runs `binary -d config log` from `dir` as an operator would and waits for
// the command to return (the daemon stays behind, detached).
started start_daemon(const std::string& binary, const temp_dir& dir) {
    std::string bin = std::string(std::getenv("ZORV_BIN_DIR") ? std::getenv("ZORV_BIN_DIR") : ".") + "/" + binary;
    pid_t launcher = fork();
    if (launcher == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::string cfg = dir.file("config.inc.php"), log = dir.file("zorvsms.log");
        execl(bin.c_str(), bin.c_str(), "-d", cfg.c_str(), log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(launcher, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.file("stderr"))};
}

// Ends, by pid, whatever still runs from `dir` (nothing, when the test passes).
struct reaper {
    const temp_dir& dir;
    ~reaper() {
        for (pid_t p : procfs::processes_naming(dir.path())) kill(p, SIGKILL);
    }
};

bool gone(const std::string& marker, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (procfs::processes_naming(marker).empty()) return true;
        sleep_ms(20);
    }
    return false;
}

bool answers_cron(int port) {
    udp_peer front_end;
    for (int i = 0; i < 50; ++i) {
        front_end.send(port, "CRON");
        if (auto r = front_end.recv(200); r && *r == "OK") return true;
    }
    return false;
}

class PidFile : public testing::TestWithParam<edition> {};

}  // namespace

TEST_P(PidFile, WrittenBeforeTheStartReturnsAndRemovedAtAStop) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir dir;
        reaper cleanup{dir};
        settings s = test_db_settings();
        s.phpport = free_udp_port();
        s.pidfile = dir.file("zorvcron.pid");
        write_config(dir.file("config.inc.php"), s);

        started st = start_daemon(program_of(GetParam()), dir);
        ASSERT_EQ(st.status, 0) << st.errors;
        // No waiting: the file is there as soon as the start command is back.
        std::string text = read_file(s.pidfile);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        pid_t pid = std::atoi(text.c_str());
        EXPECT_EQ(std::to_string(pid) + "\n", text);
        ASSERT_TRUE(process_alive(pid));
        // It is the supervisor: detached into a session of its own, parent of the worker.
        EXPECT_NE(procfs::ids_of(pid).session, getsid(0));
        EXPECT_NE(procfs::cmdline_of(pid).find(dir.path()), std::string::npos);
        ASSERT_TRUE(answers_cron(s.phpport)) << read_file(dir.file("stderr"));
        bool has_worker = false;
        for (pid_t p : procfs::processes_naming(dir.path())) has_worker |= procfs::ids_of(p).parent == pid;
        EXPECT_TRUE(has_worker);

        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_TRUE(gone(dir.path(), 5000));
        EXPECT_FALSE(std::filesystem::exists(s.pidfile));
    }
}

TEST_P(PidFile, UnwritableFileFailsTheStartAndLeavesNothingRunning) {
    temp_dir dir;
    reaper cleanup{dir};
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    s.pidfile = dir.file("missing/zorvcron.pid");
    write_config(dir.file("config.inc.php"), s);

    started st = start_daemon(program_of(GetParam()), dir);
    EXPECT_EQ(st.status, 1);
    EXPECT_EQ(st.errors, "pid file " + s.pidfile + ": No such file or directory\n");
    EXPECT_TRUE(gone(dir.path(), 2000));
}

ZORV_BOTH_EDITIONS(PidFile);
