/*
 * Runs real programs for the tests and cleans up after them, each with its files in a temporary
 * directory of its own. A plain command is a direct child and is awaited by pid, while a daemon
 * detaches, so it is found again by looking for processes that name its directory. That path
 * therefore serves as the daemon's identity for starting, finding its worker and killing
 * leftovers. The private database is driven through a shell script that gets its directory and
 * address.
 */
#include "e2e.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/udp.h"
#include "procfs/procfs.h"
#include "test_env.h"

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "zorvtest.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
}
temp_dir::~temp_dir() {
    // With an error code, remove_all reports a failed removal without throwing from the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_config(const std::string& path, const settings& s) {
    std::ofstream f(path);
    f << "<?php\n"
      << "$dbhost='" << s.mysqlhost << "';\n"
      << "$dbuser='" << s.user << "';\n"
      << "$dbpw='" << s.password << "';\n"
      << "$dbname='" << s.dbname << "';\n"
      << "$zorvcronport='" << s.phpport << "';\n"
      << "$charset='utf8';\n";
    if (!s.pidfile.empty()) f << "$zorvcron_pidfile='" << s.pidfile << "';\n";
    if (!s.metrics_file.empty()) f << "$zorvcron_metrics='" << s.metrics_file << "';\n";
    const pacing_settings& p = s.pacing;
    // Without pacing none of these keys is written. The gaps are held in milliseconds but written
    // in seconds: 1500 becomes '1.5'.
    if (p.on()) {
        f << "$zorvcron_pace_gap_min='" << p.rule.gap_min_ms / 1000.0 << "';\n"
          << "$zorvcron_pace_gap_max='" << p.rule.gap_max_ms / 1000.0 << "';\n"
          << "$zorvcron_pace_hour_cap='" << p.rule.hour_cap << "';\n"
          << "$zorvcron_pace_recipient_cap='" << p.rule.recipient_cap << "';\n"
          << "$zorvcron_pace_recipient_days='" << p.rule.recipient_days << "';\n"
          << "$zorvcron_pace_sticky='" << (p.rule.sticky ? 1 : 0) << "';\n"
          << "$zorvcron_pace_table='" << (p.table ? 1 : 0) << "';\n";
    }
    f << "?>\n";
}

started_command::started_command(const std::vector<std::string>& argv, const std::string& input) {
    // The temporary stream is closed at the end of this statement, so the whole input is on disk
    // before the fork. Files instead of pipes mean that neither side can block on a full buffer.
    std::ofstream(dir_.file("in")) << input;
    pid_ = fork();
    if (pid_ == 0) {
        int in = open(dir_.file("in").c_str(), O_RDONLY);
        int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit keeps the child from running the test process's exit
        // handlers or flushing its copied stdio buffers; 127 is the shell's status for a command
        // not found.
        _exit(127);
    }
}

started_command::~started_command() {
    // The check also protects the machine: kill with pid -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Checks every 10 ms without blocking. Once the program has been reaped, a further call returns
// the default result with status -1 and no output.
command_result started_command::wait(int timeout_ms) {
    command_result r;
    if (pid_ <= 0) return r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool killed = false;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reaped pid may be given to another process, so the destructor must no longer signal it.
    pid_ = -1;
    // A normal exit with 3 gives 3, and an end by SIGTERM (15) gives 143. After a time-out the
    // status stays -1.
    if (!killed) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(dir_.file("out"));
    r.err = read_file(dir_.file("err"));
    return r;
}

command_result run_command(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
    // The temporary, and with it the output directory, lives until wait() has read the files.
    return started_command(argv, input).wait(timeout_ms);
}

std::string built_program(const std::string& name) {
    return std::string(std::getenv("ZORV_BIN_DIR") ? std::getenv("ZORV_BIN_DIR") : ".") + "/" + name;
}

std::string read_file(const std::string& path) { return procfs::read_file(path); }

int free_udp_port() {
    udp_peer p;
    return p.port();
}

bool process_alive(pid_t pid) { return procfs::alive(pid); }

namespace {

using procfs::processes_naming;

pid_t parent_of(pid_t pid) { return procfs::ids_of(pid).parent; }
pid_t session_of(pid_t pid) { return procfs::ids_of(pid).session; }

// The supervisor is the one process naming `marker` whose parent does not name
// it and that lives in a new session it does not lead (the processes that fork
// it while detaching match the rest for a moment).
pid_t find_supervisor(const std::string& marker) {
    // 250 rounds of at least 20 ms give the daemon about 5 seconds to settle.
    for (int i = 0; i < 250; ++i) {
        auto pids = processes_naming(marker);
        std::vector<pid_t> roots;
        for (pid_t p : pids)
            if (std::find(pids.begin(), pids.end(), parent_of(p)) == pids.end() && session_of(p) != p &&
                session_of(p) != getsid(0))
                roots.push_back(p);
        // A single candidate is looked at again 20 ms later. It counts only if it is still alive
        // and the number of matching processes has not grown, which rules out a passing stage of
        // the detaching.
        if (roots.size() == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (process_alive(roots[0]) && processes_naming(marker).size() <= pids.size()) return roots[0];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace

daemon_process::daemon_process(const std::string& binary, const settings& s) : binary_(binary), port_(s.phpport) {
    write_config(dir_.file("config.inc.php"), s);
    launch();
}

// The configuration must be written already. Full paths for the configuration and log put the
// directory's name on the command line, where find_supervisor() can match it. Standard output and
// error are truncated, so after a restart trace() and errors() show the new run only.
void daemon_process::launch() {
    std::string bin = std::string(std::getenv("ZORV_BIN_DIR") ? std::getenv("ZORV_BIN_DIR") : ".") + "/" + binary_;
    pid_t launcher = fork();
    if (launcher == 0) {
        if (chdir(dir_.path().c_str()) != 0) _exit(127);
        int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::string cfg = dir_.file("config.inc.php"), log = dir_.file("zorvsms.log");
        execl(bin.c_str(), bin.c_str(), "-d", cfg.c_str(), log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Reaps only the direct child; the supervisor is no child of the test and has to be searched
    // for.
    waitpid(launcher, nullptr, 0);
    supervisor_ = find_supervisor(dir_.path());
    if (supervisor_ < 0) ADD_FAILURE() << "no supervisor for " << bin;
}

void daemon_process::kill_all() {
    // Whatever still runs from this daemon's directory is ours: end it.
    for (pid_t p : processes_naming(dir_.path())) kill(p, SIGKILL);
    // SIGKILL takes effect asynchronously, so this waits up to about 5 seconds until the processes
    // are gone and a relaunch cannot find the old ones.
    for (int i = 0; i < 250 && !processes_naming(dir_.path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

daemon_process::~daemon_process() {
    if (supervisor_ > 0) kill(supervisor_, SIGTERM);
    // Allows about 2 seconds for an orderly end after SIGTERM before kill_all() ends the rest.
    for (int i = 0; i < 100 && supervisor_ > 0 && process_alive(supervisor_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill_all();
}

void daemon_process::restart() {
    // The supervisor goes first so that it cannot replace a worker that kill_all() ends.
    if (supervisor_ > 0) kill(supervisor_, SIGKILL);
    kill_all();
    launch();
}

std::optional<pid_t> daemon_process::worker(int timeout_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The list is searched at least once, even with a time-out of 0.
    do {
        for (pid_t p : processes_naming(dir_.path()))
            if (parent_of(p) == supervisor_) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

bool daemon_process::wait_ready(int timeout_ms) const {
    udp_peer front_end;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        // Sent anew each round, because a datagram that arrives before the worker has its port
        // open is lost. An answer other than "OK" is ignored.
        front_end.send(port_, "CRON");
        if (auto r = front_end.recv(200); r && *r == "OK") return true;
    }
    return false;
}

private_database::private_database(const std::string& password) : password_(password) {
    in_addr a{};
    inet_pton(AF_INET, test_db_settings().mysqlhost.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + 1);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    address_ = text;
    // The instance of the test before may still be giving up the address.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        started_ = script("start");
    }
    if (!started_) ADD_FAILURE() << "private database did not start on " << address_;
}

private_database::~private_database() { script("stop"); }

settings private_database::daemon_settings() const {
    settings s = test_db_settings();
    s.mysqlhost = address_;
    s.password = password_;
    return s;
}

bool private_database::stop() { return script("stop"); }

bool private_database::signal_server(int sig) const {
    std::string pid = read_file(dir_.file("mysqld.pid"));
    // A missing pid file reads as empty text and gives false without sending a signal.
    return !pid.empty() && kill(static_cast<pid_t>(std::stol(pid)), sig) == 0;
}
bool private_database::restart() { return script("up"); }

// True only when the script exits with 0. The data directory and address are the same for each
// command, so "up" finds what "start" created.
bool private_database::script(const std::string& command) const {
    const char* src = std::getenv("ZORV_SOURCE_DIR");
    std::string line = "ZORV_TEST_DB_PASSWORD='" + password_ + "' " + (src ? src : ".") + "/scripts/testdb.sh " +
                       command + " " + dir_.path() + " " + address_ + " >/dev/null";
    return std::system(line.c_str()) == 0;
}
