/*
 * Plays the gateway's side of the SMS dialogue over one UDP socket per object and records what
 * arrives. serve_one reads a datagram and passes it with its sender to handle, which picks a
 * branch by the first word and answers that sender. SEND lines go on to answer_send, where on_send
 * may choose the outcome. Nothing runs by itself: a datagram waits in the socket until the caller
 * runs serve_one, serve or serve_until.
 */
#include "gwsim.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

namespace {

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A line: its word, the run id after it, and the text after the run id.
struct words {
    std::string word;
    int run = 0;
    std::string after_run;
};

// The run id ends where strtol stops, and after_run is filled only if a blank stands there: "SEND
// 7 3 555\n" gives SEND, 7 and "3 555\n", while "DONE 7\n" leaves after_run empty. A line without
// a blank keeps run at 0. The line feed stays on, so callers that compare the text strip it.
words split(std::string_view line) {
    words w;
    size_t blank = line.find(' ');
    w.word = std::string(line.substr(0, blank));
    if (blank == std::string_view::npos) return w;
    std::string tail(line.substr(blank + 1));
    char* end = nullptr;
    w.run = static_cast<int>(std::strtol(tail.c_str(), &end, 10));
    if (*end == ' ') w.after_run = end + 1;
    return w;
}

// "number blank rest": the number, and the rest into `rest`.
int leading_number(const std::string& text, std::string& rest) {
    char* end = nullptr;
    int n = static_cast<int>(std::strtol(text.c_str(), &end, 10));
    rest = *end == ' ' ? std::string(end + 1) : std::string();
    return n;
}

std::string without_line_feed(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

gateway::gateway(std::string name, std::string password, const char* address)
    : name_(std::move(name)), password_(std::move(password)), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    // Port 0 lets the kernel choose a free port, so many gateways can live side by side; port()
    // asks the socket for it afterwards.
    sockaddr_in a = loopback(address, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("gwsim bind");
}

gateway::~gateway() {
    if (fd_ >= 0) close(fd_);
}

int gateway::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void gateway::send_raw(int daemon_port, std::string_view bytes) const {
    sockaddr_in to = loopback("127.0.0.1", daemon_port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void gateway::keepalive(int daemon_port, int serial, std::string_view gsm_status, std::string_view num) const {
    std::string ka = "req:" + std::to_string(serial) + ";id:" + name_ + ";pass:" + password_ + ";num:" +
                     std::string(num) + ";signal:20;gsm_status:" + std::string(gsm_status) +
                     ";voip_status:LOGIN;voip_state:IDLE;remain_time:-1;imei:860000000000000;"
                     "imsi:460000000000000;iccid:8986000000000000000;pro:SIM;x:0;";
    send_raw(daemon_port, ka);
}

void gateway::reply(const sockaddr_in& daemon, const std::string& bytes) const {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&daemon), sizeof daemon);
}

void gateway::answer_send(const send_request& req, const sockaddr_in& daemon) {
    send_reply r = on_send ? on_send(req) : send_reply{};
    std::string ids = std::to_string(req.run_id) + " " + std::to_string(req.sends_id);
    switch (r.kind) {
        case answer::ok:
            // The record takes the number before the increment below, so record and answer agree:
            // with next_sms_no at 1, run 7 and sends id 3, it stores 1, sends "OK 7 3 1" and
            // leaves 2 for the next.
            confirmed.push_back({req.sends_id, req.number, next_sms_no});
            reply(daemon, "OK " + ids + " " + std::to_string(next_sms_no++) + "\n");
            break;
        case answer::ok_empty:
            confirmed.push_back({req.sends_id, req.number, -1});
            reply(daemon, "OK " + ids + " \n");
            break;
        case answer::error: reply(daemon, "ERROR " + ids + "\n"); break;
        case answer::error_code: reply(daemon, "ERROR " + ids + " failed:" + std::to_string(r.code) + "\n"); break;
        case answer::wait: reply(daemon, "WAIT " + ids + "\n"); break;
        case answer::silent: break;
    }
}

void gateway::handle(std::string_view line, const sockaddr_in& daemon) {
    received.emplace_back(line);
    words w = split(line);
    std::string run = std::to_string(w.run), rest;
    if (w.word == "MSG") {
        // The announced length cuts the text, and what follows is dropped: "MSG 7 5 hello\n"
        // records "hello".
        int length = leading_number(w.after_run, rest);
        texts.push_back(rest.substr(0, static_cast<size_t>(length)));
        switch (msg_answer) {
            case on_msg::ask_password: reply(daemon, "PASSWORD " + run + "\n"); break;
            case on_msg::ask_numbers: reply(daemon, "SEND " + run + "\n"); break;
            case on_msg::error: reply(daemon, "ERROR " + run + "\n"); break;
            case on_msg::silent: break;
        }
    } else if (w.word == "PASSWORD") {
        // The repeat counter belongs to the gateway and is not reset per run: with
        // password_repeats at 2, the first two right passwords are asked for again and later ones
        // get SEND. A wrong password does not advance it.
        if (without_line_feed(w.after_run) != password_) {
            ++wrong_passwords;
            reply(daemon, "ERROR " + run + " password\n");
        } else if (password_answers_++ < password_repeats) {
            reply(daemon, "PASSWORD " + run + "\n");
        } else {
            reply(daemon, "SEND " + run + "\n");
        }
    } else if (w.word == "SEND") {
        int sends_id = leading_number(w.after_run, rest);
        send_request req{w.run, sends_id, without_line_feed(rest)};
        sends.push_back(req);
        answer_send(req, daemon);
    } else if (w.word == "DONE") {
        ++done_count;
    }
}

bool gateway::serve_one(int timeout_ms) {
    if (!readable(fd_, timeout_ms)) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    handle(std::string_view(buf, static_cast<size_t>(n)), from);
    return true;
}

// The wait starts anew with each datagram, so `timeout_ms` is the silence that ends the loop, not
// its total time.
int gateway::serve(int timeout_ms) {
    int n = 0;
    while (serve_one(timeout_ms)) ++n;
    return n;
}

std::vector<std::string> gateway::lines(std::string_view word) const {
    std::vector<std::string> out;
    for (const std::string& d : received)
        if (d.size() > word.size() && d.compare(0, word.size(), word) == 0 && d[word.size()] == ' ') out.push_back(d);
    return out;
}

bool serve_until(std::span<gateway* const> fleet, const std::function<bool()>& done, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds;
    for (gateway* g : fleet) fds.push_back({g->fd(), POLLIN, 0});
    // done() is asked before the deadline, so a condition that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // Waiting in slices of 20 ms lets done() and the deadline be looked at again while no
        // datagram comes.
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        // One datagram per ready gateway and round, so a busy one does not hold up the others;
        // what is left makes poll report its socket again.
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) fleet[i]->serve_one(0);
    }
    return true;
}

}  // namespace gwsim
