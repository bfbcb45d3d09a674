#pragma once
// A simulated Zorv gateway line on loopback: keep-alives, and the SMS send
// protocol (MSG, PASSWORD, SEND, DONE) answered as its behaviour says.
// Single-threaded; several gateways are served together by serve_until.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <netinet/in.h>

namespace gwsim {

// How the gateway answers the announcement of a message (MSG).
enum class on_msg { ask_password, ask_numbers, error, silent };

// How the gateway answers one SEND line.
enum class answer { ok, ok_empty, error, error_code, wait, silent };
struct send_reply {
    answer kind = answer::ok;
    int code = 0;   // for error_code
};

// One SEND line as received.
struct send_request {
    int run_id = 0;
    int sends_id = 0;
    std::string number;
};

// One number the gateway reported sent.
struct confirmation {
    int sends_id = 0;
    std::string number;
    int sms_no = -1;   // -1: reported with an empty SMS number
};

class gateway {
public:
    gateway(std::string name, std::string password, const char* address = "127.0.0.1");
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    int port() const;
    int fd() const { return fd_; }

    // Behaviour.
    on_msg msg_answer = on_msg::ask_password;
    int password_repeats = 0;   // PASSWORD lines answered with PASSWORD again before SEND
    std::function<send_reply(const send_request&)> on_send;   // default: OK with the next SMS number
    int next_sms_no = 1;

    // To the daemon on loopback port `daemon_port`.
    void keepalive(int daemon_port, int serial, std::string_view gsm_status = "LOGIN",
                   std::string_view num = "") const;
    void send_raw(int daemon_port, std::string_view bytes) const;

    // Handles one datagram; false when none came within `timeout_ms`.
    bool serve_one(int timeout_ms);
    // Handles every datagram until none comes within `timeout_ms`; how many.
    int serve(int timeout_ms);

    // What the gateway saw.
    std::vector<std::string> received;        // every datagram, in order
    std::vector<send_request> sends;          // every SEND line
    std::vector<confirmation> confirmed;      // every OK it answered
    std::vector<std::string> texts;           // the text of every MSG line
    int done_count = 0;
    int wrong_passwords = 0;

    // The datagrams received that begin with `word` and a blank.
    std::vector<std::string> lines(std::string_view word) const;

private:
    void handle(std::string_view line, const sockaddr_in& daemon);
    void reply(const sockaddr_in& daemon, const std::string& bytes) const;
    void answer_send(const send_request& req, const sockaddr_in& daemon);

    std::string name_, password_;
    int fd_ = -1;
    int password_answers_ = 0;
};

// Serves the gateways together until `done()` holds or `timeout_ms` has
// passed; whether `done()` held.
bool serve_until(std::span<gateway* const> fleet, const std::function<bool()>& done, int timeout_ms);

}  // namespace gwsim
