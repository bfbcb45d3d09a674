#pragma once
// What ends a zorvctl command early: a message for standard error and the exit status.
#include <stdexcept>
#include <string>

namespace zorvctl {

enum exit_status { ok = 0, failed = 1, usage = 2 };

class failure : public std::runtime_error {
public:
    failure(exit_status status, const std::string& message) : std::runtime_error(message), status_(status) {}
    exit_status status() const { return status_; }
private:
    exit_status status_;
};

}  // namespace zorvctl
