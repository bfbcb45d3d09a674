// The supervisor: detach from the terminal, then keep exactly one worker alive.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/startup.h"
#include "daemon/restart_pause.h"
#include "daemon/worker.h"

namespace {

// The worker's arguments, kept for every restarted worker.
int real_argc = 0;
char** real_argv = nullptr;

bool debug_mode = false;
volatile sig_atomic_t stop_requested = 0;
pid_t current_worker = -1;


void closeall(int fd) {
    long max = sysconf(_SC_OPEN_MAX);
    for (; fd < max; ++fd) close(fd);
}

int detach(int nochdir, int noclose) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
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
pid_t mysystem(edition ed) {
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
        real_main(ed, debug_mode, real_argc, real_argv);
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

[[noreturn]] void supervise(edition ed) {
    unsigned pause = 0;
    for (bool restart = false;; restart = true) {
        time_t started = std::time(nullptr);
        if (restart) ++worker_restarts;
        current_worker = mysystem(ed);
        if (restart) std::fputs("mysys over\n", stderr);
        if (!wait_for_worker(current_worker)) {
            kill(current_worker, SIGTERM);
            waitpid(current_worker, nullptr, 0);
            std::exit(0);
        }
        std::fputs("child exit\n", stderr);
        pause = restart_pause(pause, std::time(nullptr) - started);
        for (unsigned left = pause; left > 0 && !stop_requested;) left = sleep(left);
        if (stop_requested) std::exit(0);
    }
}

}  // namespace

int zorvcron_main(edition ed, int argc, char** argv) {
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
    if (detach(1, noclose) < 0) {
        std::perror("daemon");
        std::exit(2);
    }
    install_stop_handler();
    supervise(ed);
}
