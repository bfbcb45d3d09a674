// The supervisor: detach from the terminal, then keep exactly one worker alive.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/config.h"
#include "daemon/startup.h"
#include "daemon/restart_pause.h"
#include "worker/worker.h"

namespace {

// The worker's arguments, kept for every restarted worker.
int real_argc = 0;
char** real_argv = nullptr;

bool debug_mode = false;
volatile sig_atomic_t stop_requested = 0;
pid_t current_worker = -1;

// The supervisor's pid file ($zorvcron_pidfile); empty when none is configured.
std::string pid_file;
// With a pid file, the process that started the daemon waits on a pipe until
// the supervisor has written it: whoever started the daemon finds the file as
// soon as the start command returns. This is the supervisor's end.
int started_fd = -1;

void closeall(int fd) {
    long max = sysconf(_SC_OPEN_MAX);
    for (; fd < max; ++fd)
        if (fd != started_fd) close(fd);
}

// A copy of `fd` numbered 3 or above (so that standard input, output and error
// can still be made /dev/null), the original closed; -1 on failure.
int above_stdio(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The starting process: ends once the supervisor reports on its pid file,
// with 0 when it was written, else with 1 after saying why.
[[noreturn]] void end_when_started(int fd) {
    int error = -1;
    ssize_t n;
    while ((n = read(fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof error)) _exit(1);
    if (error != 0) {
        std::fprintf(stderr, "pid file %s: %s\n", pid_file.c_str(), std::strerror(error));
        _exit(1);
    }
    _exit(0);
}

// Writes the supervisor's pid and a line feed to the pid file; 0 or the error number.
int write_pid_file() {
    std::string text = std::to_string(getpid()) + "\n";
    int fd = open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ssize_t n = write(fd, text.data(), text.size());
    int error = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) unlink(pid_file.c_str());
    return error;
}

// Writes the pid file and tells the starting process how that went; false on failure.
bool announce_pid() {
    int error = write_pid_file();
    ssize_t sent = write(started_fd, &error, sizeof error);
    (void)sent;  // nothing more can be told when the starting process is gone
    close(started_fd);
    started_fd = -1;
    return error == 0;
}

[[noreturn]] void stop_cleanly() {
    if (!pid_file.empty()) unlink(pid_file.c_str());
    std::exit(0);
}

int detach(int nochdir, int noclose) {
    int started[2] = {-1, -1};
    if (!pid_file.empty()) {
        if (pipe(started) != 0) return -1;
        started[0] = above_stdio(started[0]);
        started[1] = above_stdio(started[1]);
        if (started[0] < 0 || started[1] < 0) return -1;
    }
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        if (pid_file.empty()) _exit(0);
        close(started[1]);
        end_when_started(started[0]);
    }
    if (!pid_file.empty()) {
        close(started[0]);
        started_fd = started[1];
    }
    if (setsid() < 0) {
        std::perror("setsid");
        return -1;
    }
    pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    if (!nochdir && chdir("/") != 0) return -1;
    if (noclose) return 0;
    closeall(0);
    int fd = open("/dev/null", O_RDWR);
    if (fd != 0) return -1;
    if (dup(0) != 1 || dup(0) != 2) return -1;
    return 0;
}

void on_stop(int) { stop_requested = 1; }

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Forks one worker; the child runs it and exits with status 0.
pid_t mysystem(const edition_policy& policy) {
    pid_t pid = fork();
    if (pid < 0) {
        std::fputs("fork failed", stderr);
        std::exit(255);
    }
    if (pid == 0) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        // Scripts started by the worker are reaped by the system and never
        // interrupt its wait.
        std::signal(SIGCHLD, SIG_IGN);
        real_main(policy, debug_mode, real_argc, real_argv);
        std::fflush(nullptr);
        _exit(0);
    }
    return pid;
}

// Waits for the worker to end; false when the supervisor was asked to stop.
bool wait_for_worker(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, 0);
        if (done == pid) return true;
        if (done < 0 && errno == EINTR && stop_requested) return false;
        if (done < 0 && errno != EINTR) {
            std::fputs("waitpid failed\n", stderr);
            return true;
        }
    }
}

[[noreturn]] void supervise(const edition_policy& policy) {
    unsigned pause = 0;
    for (bool restart = false;; restart = true) {
        time_t started = std::time(nullptr);
        if (restart) ++worker_restarts;
        current_worker = mysystem(policy);
        if (restart) std::fputs("mysys over\n", stderr);
        if (!wait_for_worker(current_worker)) {
            kill(current_worker, SIGTERM);
            waitpid(current_worker, nullptr, 0);
            stop_cleanly();
        }
        std::fputs("child exit\n", stderr);
        pause = restart_pause(pause, std::time(nullptr) - started);
        for (unsigned left = pause; left > 0 && !stop_requested;) left = sleep(left);
        if (stop_requested) stop_cleanly();
    }
}

}  // namespace

int zorvcron_main(const edition_policy& policy, int argc, char** argv) {
    int noclose = 0;
    if (argc >= 2 && std::string_view(argv[1]) == "-d") {
        noclose = 1;
        debug_mode = true;
        real_argc = argc - 2;
        real_argv = argv + 2;
    } else {
        real_argc = argc - 1;
        real_argv = argv + 1;
    }
    pid_file = read_settings(real_argc >= 1 ? real_argv[0] : nullptr).pidfile;
    if (detach(1, noclose) < 0) {
        std::perror("daemon");
        std::exit(2);
    }
    install_stop_handler();
    if (!pid_file.empty() && !announce_pid()) std::exit(1);
    supervise(policy);
}
