#pragma once
// Running the real daemon binaries in a temporary working directory.
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "worker/settings.h"

// A temporary directory, removed with everything in it at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Writes the front end's configuration file for `s` (a pid file line only when
// `s.pidfile` names one).
void write_config(const std::string& path, const settings& s);

// What a finished program left: its exit status (-1 when it did not end by
// itself in time and was killed), standard output and standard error.
struct command_result {
    int status = -1;
    std::string out, err;
};

// A program started in the background (argv[0] a path, or a name found on
// the PATH), `input` on its standard input, its output kept in files.
class started_command {
public:
    explicit started_command(const std::vector<std::string>& argv, const std::string& input = "");
    ~started_command();   // kills it by its pid if it still runs
    started_command(const started_command&) = delete;
    started_command& operator=(const started_command&) = delete;
    pid_t pid() const { return pid_; }
    // Waits at most `timeout_ms` for it to end, then kills it.
    command_result wait(int timeout_ms);
private:
    temp_dir dir_;
    pid_t pid_ = -1;
};

// Runs `argv` to its end, at most `timeout_ms`.
command_result run_command(const std::vector<std::string>& argv, const std::string& input = "",
                           int timeout_ms = 30000);

// A program of the build directory (ZORV_BIN_DIR), e.g. "zorvctl".
std::string built_program(const std::string& name);

// Text of a file, empty when missing.
std::string read_file(const std::string& path);

// A free UDP port on loopback.
int free_udp_port();

// The daemon started as `binary -d config log` in a temporary directory; the
// supervisor and its worker are found by their pids and ended at the end.
class daemon_process {
public:
    // `binary` is "zorvcron" or "zorvcron-alt" from ZORV_BIN_DIR.
    daemon_process(const std::string& binary, const settings& s);
    ~daemon_process();
    int port() const { return port_; }
    const temp_dir& dir() const { return dir_; }
    pid_t supervisor() const { return supervisor_; }
    // The supervisor's current worker, waiting up to `timeout_ms` for one.
    std::optional<pid_t> worker(int timeout_ms = 5000) const;
    std::string trace() const { return read_file(dir_.file("stdout")); }
    std::string errors() const { return read_file(dir_.file("stderr")); }
    std::string log() const { return read_file(dir_.file("zorvsms.log")); }
    // Sends "CRON" until "OK" comes back; false after `timeout_ms`.
    bool wait_ready(int timeout_ms = 10000) const;
    // Kills the supervisor and its worker (SIGKILL) and starts the daemon
    // again in the same directory, as a host that lost the processes would.
    void restart();
private:
    void launch();
    void kill_all();
    std::string binary_;
    temp_dir dir_;
    int port_;
    pid_t supervisor_ = -1;
};

// True while the process exists (and is not a zombie).
bool process_alive(pid_t pid);

// A second MariaDB instance of the test's own, on the loopback address after
// the test database's, so that a test can stop and restart it. Fresh schema;
// the user's password is `password`. Stopped at the end.
class private_database {
public:
    explicit private_database(const std::string& password = "zorvtest");
    ~private_database();
    const std::string& address() const { return address_; }
    // Whether it is running (a test that needs it stops when it is not,
    // rather than waiting for a database that never comes).
    bool started() const { return started_; }
    // The daemon's settings for this instance (UDP port still to be chosen).
    settings daemon_settings() const;
    bool stop();
    // Starts it again with its data kept.
    bool restart();
    // Sends `sig` to the server process (SIGSTOP freezes it, SIGCONT thaws it).
    bool signal_server(int sig) const;
private:
    bool script(const std::string& command) const;
    temp_dir dir_;
    std::string address_, password_;
    bool started_ = false;
};
