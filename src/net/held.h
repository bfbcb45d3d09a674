#pragma once
// Datagrams read while the daemon waited for the database, held in arrival
// order for the passes after the wait. A datagram held with a key takes the
// place of the held one with the same key (a line's keep-alive whose state
// it writes again), so a long wait holds at most one per key; the others are
// dropped beyond a bound of bytes, and their senders repeat what is not
// answered.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>

#include "net/datagram.h"

class held_datagrams {
public:
    // Bytes of datagrams without a key held at most.
    static constexpr size_t byte_limit = 16 * 1024 * 1024;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    size_t dropped() const { return dropped_; }

    // Holds `d`, which arrived at `arrived` (system clock); its number in the
    // order of holding, which a datagram that takes another's place keeps.
    // None (-1) when it is dropped.
    int64_t hold(datagram d, time_t arrived, const std::string& key = {});
    // The held datagram of number `n`, if it is still held.
    datagram* find(int64_t n);
    // Takes out the oldest held datagram and its arrival.
    bool take(datagram& d, time_t& arrived);

private:
    struct entry {
        datagram d;
        time_t arrived = 0;
        std::string key;
    };
    std::deque<entry> entries_;
    int64_t first_ = 0;   // the number of entries_.front()
    std::unordered_map<std::string, int64_t> keyed_;
    size_t bytes_ = 0;    // of the held datagrams without a key
    size_t dropped_ = 0;
};
