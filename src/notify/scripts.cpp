// send_mail and send_http: the front end's scripts, run by `php` from the
// working directory, each argument handed over as it is (no shell in between).
#include "notify/scripts.h"

#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "worker/worker.h"
#include "log/log.h"
#include "notify/notify.h"

extern char** environ;

namespace {

// The command as shown in the diagnostics: php, the script, each argument quoted.
std::string shown_command(const std::vector<std::string>& args) {
    std::string line = "php";
    for (size_t i = 0; i < args.size(); ++i) line += i == 0 ? " " + args[i] : " \"" + args[i] + "\"";
    return line;
}

// Signals a script starts with at their default action whatever the worker does
// with them: above all SIGCHLD, which the worker ignores and which PHP needs
// to collect the mail program it runs.
void default_signals(posix_spawnattr_t& attr) {
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Starts `php` (looked up on PATH) with `args` and returns at once; 0 or the
// error number. The script keeps only standard input, output and error: it
// must not hold the worker's UDP port or database connection.
int spawn_php(worker& w, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("php")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    default_signals(attr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "php", &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc == 0) w.report.scripts.push_back(pid);
    return rc;
}

// Shows the command, starts it, and traces `done` when it is running.
void start_script(worker& w, const std::vector<std::string>& args, const char* done) {
    reap_scripts(w);
    trace_err(w.log, "%s\n", shown_command(args).c_str());
    if (int rc = spawn_php(w, args); rc != 0) {
        ++w.metrics.scripts_failed;
        trace_err(w.log, "php %s not started: %s\n", args[0].c_str(), std::strerror(rc));
        return;
    }
    ++w.metrics.scripts_started;
    trace(w.log, "%s\n", done);
}

}  // namespace

void reap_scripts(worker& w) {
    // 0: still running; the pid: collected now; -1: already collected by the system.
    std::erase_if(w.report.scripts, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

int send_mail(worker& w, std::string_view to, std::string_view subject, std::string_view body) {
    if (!to.data() || !subject.data() || !body.data()) return 0;
    start_script(w, {"send_mail.php", std::string(to), std::string(subject), std::string(body)}, "send mail ok");
    return 0;
}

int send_http(worker& w, std::string_view url, std::string_view name, std::string_view srcnum,
              std::string_view text) {
    if (!name.data() || !srcnum.data() || !text.data()) return 0;
    start_script(w, {"dopost.php", std::string(url), std::string(name), std::string(srcnum), std::string(text)},
                 "send http system ok");
    return 0;
}
