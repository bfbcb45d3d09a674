// The real daemon forwarding a received SMS through the shipped front-end
// scripts, run by the real php: the mail goes to a recording sendmail command,
// the post to a listener on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "gateway_env.h"
#include "net/udp.h"
#include "test_env.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Takes a point in time rather than a duration, so several calls in a row can share one limit.
// With less than a millisecond left it returns false without polling. A closed connection also
// counts as readable; the read that follows then returns 0.
bool readable(int fd, clock_type::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    pollfd p{fd, POLLIN, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) > 0;
}

// A TCP listener on 127.0.0.1 that answers each request with 200.
class http_listener {
public:
    // Port 0 lets the kernel choose a free port, which port() asks for later. As the socket
    // listens from here on, a connection made before next_request() is called waits in the queue.
    http_listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a = make_addr("127.0.0.1", 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)
            ADD_FAILURE() << "listener failed";
    }
    ~http_listener() { close(fd_); }
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // The next request, head and body; empty when none came in time.
    std::string next_request(int timeout_ms) const {
        // One deadline covers the wait for the connection and all reads, so a slow sender cannot
        // stretch the timeout.
        auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        if (!readable(fd_, until)) return {};
        int c = accept(fd_, nullptr, nullptr);
        std::string req;
        char buf[4096];
        // TCP may deliver the request in pieces, so reading goes on until head and body are there.
        // At end of stream, an error or the deadline, the part read so far is still answered and
        // returned.
        while (!complete(req) && readable(c, until)) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        if (write(c, answer.data(), answer.size()) < 0) ADD_FAILURE() << "answer not sent";
        close(c);
        return req;
    }

private:
    // A request is whole when it holds the head, the four bytes of the blank line and as many body
    // bytes as announced: with the head ending at 150 and a length of 40, that is 194 bytes.
    static bool complete(const std::string& req) {
        size_t head = req.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t cl = req.find("Content-Length: ");
        // A missing header gives npos, which is not below head, so the length is 0; a match inside
        // the body is ignored in the same way. 16 skips the header name, colon and space, and
        // stoul stops at the line end.
        size_t length = cl < head ? std::stoul(req.substr(cl + 16)) : 0;
        return req.size() >= head + 4 + length;
    }
    int fd_;
};

// Turns "a+b%26c" into "a b&c". A percent sign with fewer than two characters after it is copied
// as it stands.
std::string url_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)), i += 2;
        else out += s[i];
    }
    return out;
}

// Splits at & and = before decoding, so that such characters inside a value, sent as %26 and %3D,
// do not cut it. Of two fields with the same name the later one wins.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    for (size_t start = 0, end; start < body.size(); start = end + 1) {
        end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        size_t eq = pair.find('=');
        out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    return out;
}

// A sendmail stand-in that keeps each message in a file, made known to every
// php started while it lives through an extra ini directory.
class recording_mta {
public:
    recording_mta() {
        // The script writes to a hidden name and renames the file when the message is complete, so
        // first_mail() cannot pick up half a message. The shell's pid, $$, gives each running
        // script its own file.
        std::ofstream(dir_.file("sendmail")) << "#!/bin/sh\ncat >\"" << dir_.path() << "/.mail.$$\" && mv \""
                                             << dir_.path() << "/.mail.$$\" \"" << dir_.path() << "/mail.$$\"\n";
        fs::permissions(dir_.file("sendmail"), fs::perms::owner_all);
        std::ofstream(dir_.file("zz-test.ini")) << "sendmail_path = " << dir_.file("sendmail") << "\n";
        // The empty entry before the colon stands for PHP's built-in scan directory, so the usual
        // ini files still load and this one is added. Processes inherit the variable when they
        // start, so this object must exist before the daemon does.
        setenv("PHP_INI_SCAN_DIR", (":" + dir_.path()).c_str(), 1);
    }
    ~recording_mta() { unsetenv("PHP_INI_SCAN_DIR"); }
    // The first message, or empty when none came in time.
    std::string first_mail(int timeout_ms) const {
        auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        do {
            // Only names that begin with "mail." count, which passes over the script itself and
            // messages still being written.
            for (const auto& e : fs::directory_iterator(dir_.path()))
                if (e.path().filename().string().rfind("mail.", 0) == 0) return read_file(e.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (clock_type::now() < until);
        return {};
    }

private:
    temp_dir dir_;
};

// Looks through /proc for a process whose parent is the given pid. A child that has ended but was
// not yet waited for is still found.
bool has_children(pid_t parent) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string stat = read_file(e.path() / "stat");
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // the last one is sought. In "12 (php) S 34" the parent pid 34 begins four characters
        // after it.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 4 < stat.size() && std::atoi(stat.c_str() + close + 4) == parent)
            return true;
    }
    return false;
}

std::string source_dir() { return std::getenv("ZORV_SOURCE_DIR") ? std::getenv("ZORV_SOURCE_DIR") : "."; }

}  // namespace

TEST(NotifyDaemon, ReceivedSmsIsMailedAndPostedByTheShippedScripts) {
    // Quotes, $HOME, a backslash, backticks, a semicolon, an ampersand, a line break and a
    // multi-byte character: a shell or form encoding step that mishandles one of them changes the
    // text compared below.
    const std::string text = "He said \"hi\" & paid $HOME \\ 5\u20ac; 'ok' `id`\nsecond line";
    for (const char* binary : {"zorvcron", "zorvcron-alt"}) {
        SCOPED_TRACE(binary);
        recording_mta mta;
        http_listener web;
        test_worker t;
        sql(*t, "insert into zorv (name,password,fwd_mail_enable,report_http,fwd_http_enable) values "
                "('gw1','pw1',1,'http://127.0.0.1:" + std::to_string(web.port()) + "/sms',1)");
        sql(*t, "insert into `system` (report_mail) values ('ops@example.test')");

        settings s = test_db_settings();
        s.phpport = free_udp_port();
        daemon_process d(binary, s);
        // The front-end scripts must be in the daemon's directory before the SMS arrives, since
        // forwarding runs them.
        ASSERT_EQ(std::system((source_dir() + "/scripts/install-frontend.sh " + d.dir().path() + " >/dev/null").c_str()), 0);
        ASSERT_TRUE(d.wait_ready()) << d.errors();
        auto worker = d.worker();
        ASSERT_TRUE(worker);

        udp_peer gw;
        // The number reported here is the one the mail text later names as the line's own.
        gw.send(d.port(), wire::keepalive(1, "gw1", "pw1", "num:+4470001;signal:20;gsm_status:LOGIN;"));
        ASSERT_EQ(gw.recv(2000).value_or("<none>"), "reg:1;status:200;");
        gw.send(d.port(), wire::receive(7, "gw1", "pw1", "+15550001", text));
        ASSERT_EQ(gw.recv(2000).value_or("<none>"), "RECEIVE 7 OK");

        std::string request = web.next_request(10000);
        EXPECT_EQ(request.rfind("POST /sms HTTP/1.", 0), 0u) << request;
        auto fields = form_fields(request.substr(request.find("\r\n\r\n") + 4));
        // Comparing the whole map also rules out extra fields.
        EXPECT_EQ(fields, (std::map<std::string, std::string>{{"name", "gw1"}, {"number", "+15550001"}, {"text", text}}));

        std::string mail = mta.first_mail(10000);
        EXPECT_NE(mail.find("To: ops@example.test\r\n"), std::string::npos) << mail;
        EXPECT_NE(mail.find("Subject: Zorv(gw1) received a SMS.\r\n"), std::string::npos) << mail;
        EXPECT_EQ(mail.substr(mail.find("\r\n\r\n") + 4),
                  "Zorv(Id:gw1,Number:+4470001) received a SMS.\nNumber:+15550001\nContent:" + text + "\r\n");  // mail() ends the message with CR LF

        // The scripts have ended; that disturbed neither the worker nor the supervisor.
        for (int i = 0; i < 250 && has_children(*worker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(has_children(*worker));
        EXPECT_TRUE(d.wait_ready());
        // An unchanged pid shows that the worker was not replaced along the way.
        EXPECT_EQ(d.worker(), worker);
        EXPECT_EQ(d.errors().find("child exit"), std::string::npos);
    }
}
