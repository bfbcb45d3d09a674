#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker/worker.h"
#include "net/udp.h"

namespace {

constexpr int asked = 32 * 1024 * 1024;

struct opened_socket {
    std::string diagnostics;  // what open_phpsock wrote on the diagnostics
    int reported = -1;        // SO_RCVBUF as getsockopt gives it afterwards
};

// Opens the worker's socket on an ephemeral port in a child process, as the
// user `uid` when it is not -1, and brings back what it said and got.
opened_socket open_in_child(uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
        worker w;
        w.cfg.phpport = 0;
        w.log.trace_out = nullptr;
        w.log.diag_out = std::tmpfile();
        if (open_phpsock(w.phpsock, w.cfg.phpport, w.log) != 0) _exit(4);
        int got = 0;
        socklen_t len = sizeof got;
        getsockopt(w.phpsock.fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
        std::string out = std::to_string(got) + "\n";
        std::rewind(w.log.diag_out);
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, w.log.diag_out)) > 0) out.append(buf, n);
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(5);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return {};
    return {text.substr(nl + 1), std::stoi(text.substr(0, nl))};
}

long rmem_max() {
    std::ifstream f("/proc/sys/net/core/rmem_max");
    long v = -1;
    f >> v;
    return v;
}

}  // namespace

// The socket asks for 32 MiB; with privilege SO_RCVBUFFORCE gives it all,
// without it SO_RCVBUF gives at most net.core.rmem_max. Either way one
// diagnostic names the size granted (half of what Linux reports).
TEST(ReceiveBuffer, DiagnosticSaysWhatTheSocketGot) {
    struct case_ {
        const char* who;
        bool privileged;
    };
    const case_ cases[] = {{"root", true}, {"nobody", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        if (c.privileged && geteuid() != 0) continue;  // no privilege to show here
        uid_t uid = !c.privileged && geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
        opened_socket s = open_in_child(uid);
        ASSERT_GT(s.reported, 0);
        long granted = c.privileged ? asked : std::min<long>(asked, rmem_max());
        EXPECT_EQ(s.reported, granted * 2);

        std::smatch m;
        std::regex line("^enlarge_receive_buffer\\(\\): udp: [0-9]+: receive buffer: ([0-9]+) bytes with "
                        "(SO_RCVBUFFORCE|SO_RCVBUF) \\(reported ([0-9]+)\\)(, ([0-9]+) asked: net.core.rmem_max "
                        "limits it)?\n$");
        ASSERT_TRUE(std::regex_match(s.diagnostics, m, line)) << s.diagnostics;
        EXPECT_EQ(std::stol(m[1]), granted);
        EXPECT_EQ(m[2], c.privileged ? "SO_RCVBUFFORCE" : "SO_RCVBUF");
        EXPECT_EQ(std::stoi(m[3]), s.reported);
        EXPECT_EQ(m[4].matched, granted < asked);
        if (m[4].matched) {
            EXPECT_EQ(std::stoi(m[5]), asked);
        }
    }
}
