/*
 * Keeps a queue whose entries have consecutive numbers: number n sits at index n - first_, and
 * keyed_ maps a key to its number. This holds because entries leave only at the front.
 */
#include "net/held.h"

#include <utility>

int64_t held_datagrams::hold(datagram d, time_t arrived, const std::string& key) {
    if (!key.empty()) {
        auto [at, added] = keyed_.try_emplace(key, first_ + static_cast<int64_t>(entries_.size()));
        if (!added) {
            // The earlier one is replaced where it stands: it arrived first.
            entries_[static_cast<size_t>(at->second - first_)].d = std::move(d);
            return at->second;
        }
        entries_.push_back({std::move(d), arrived, key});
        return at->second;
    }
    // Only datagrams without a key count here; one that exactly reaches the bound is still held.
    if (bytes_ + d.bytes.size() > byte_limit) {
        ++dropped_;
        return -1;
    }
    bytes_ += d.bytes.size();
    entries_.push_back({std::move(d), arrived, {}});
    return first_ + static_cast<int64_t>(entries_.size()) - 1;
}

datagram* held_datagrams::find(int64_t n) {
    if (n < first_ || n - first_ >= static_cast<int64_t>(entries_.size())) return nullptr;
    return &entries_[static_cast<size_t>(n - first_)].d;
}

bool held_datagrams::take(datagram& d, time_t& arrived) {
    if (entries_.empty()) return false;
    entry& e = entries_.front();
    // The size is read before the move below, which may empty the bytes. Erasing the key lets its
    // next datagram join at the back.
    if (e.key.empty()) bytes_ -= e.d.bytes.size();
    else keyed_.erase(e.key);
    d = std::move(e.d);
    arrived = e.arrived;
    entries_.pop_front();
    ++first_;
    return true;
}
