#pragma once
// A TCP relay in front of the test database, on a loopback address of its own
// (port 3306): a test cuts it to take the database away from a worker without
// stopping the server, or has it lose the answer to one statement.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "worker/settings.h"

class db_proxy {
public:
    // Listens on the test database's address + 2 and relays to the test database.
    db_proxy();
    ~db_proxy();
    db_proxy(const db_proxy&) = delete;
    db_proxy& operator=(const db_proxy&) = delete;

    const std::string& address() const { return address_; }
    // The test database's settings with the host set to the relay.
    settings daemon_settings() const;

    // Closes every relayed connection and refuses new ones, until restore().
    void cut();
    void restore();
    // The next statement containing `text` reaches the server, but its answer
    // does not: the connection is closed when the answer comes.
    void lose_answer_to(const std::string& text);
    int answers_lost() const { return lost_; }

private:
    void serve();
    struct state;
    std::unique_ptr<state> s_;
    std::string address_, target_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lost_{0};
    std::thread thread_;
};
