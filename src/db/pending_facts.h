#pragma once
// Facts not stored yet, in the order they happened, each with the worker's
// time when it was queued: they are written again from the front, and the
// oldest one's time tells how long recording has been stuck.
#include <cstddef>
#include <ctime>
#include <deque>
#include <string>
#include <utility>

#include "base/clock.h"

class pending_facts {
public:
    explicit pending_facts(const worker_clock& clock) : clock_(clock) {}

    // Queues a statement behind the others, stamped with the current time.
    void push_back(std::string statement) {
        statements_.push_back(std::move(statement));
        queued_.push_back(clock_.now());
    }
    // The first `n` statements are stored: they leave the queue.
    void erase_front(size_t n) {
        statements_.erase(statements_.begin(), statements_.begin() + static_cast<std::ptrdiff_t>(n));
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    bool empty() const { return statements_.empty(); }
    size_t size() const { return statements_.size(); }
    std::deque<std::string>::const_iterator begin() const { return statements_.begin(); }
    std::deque<std::string>::const_iterator end() const { return statements_.end(); }
    const std::deque<std::string>& statements() const { return statements_; }

    // When the oldest waiting statement was queued; 0 when none waits.
    time_t oldest_queued() const { return queued_.empty() ? 0 : queued_.front(); }

private:
    const worker_clock& clock_;
    std::deque<std::string> statements_;
    std::deque<time_t> queued_;   // beside statements_, entry for entry
};
