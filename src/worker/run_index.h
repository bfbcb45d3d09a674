#pragma once
// Indexes over the slots of a send run, so that one cycle of the run loop
// costs what its datagram and the slots that fell silent cost, whatever the
// number of slots. The slots stay the truth: the indexes are built from them
// when the run's slots are built, replaced whole when they are built again,
// told of every change of a slot's state or of its closing, and the silence
// timer re-checks each slot's `last` when an entry comes due.
#include <cstddef>
#include <ctime>
#include <functional>
#include <queue>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "worker/slot.h"

class run_index {
public:
    // Indexes `slots` anew, dropping whatever was indexed before.
    void build(std::span<const zorv_slot> slots);
    void clear() { build({}); }
    // Whether the indexes were built for exactly these slots.
    bool covers(std::span<const zorv_slot> slots) const {
        return slots.data() == base_ && slots.size() == count_;
    }

    // The first open slot, in slot order, with this run id.
    zorv_slot* find(std::span<zorv_slot> slots, int run_id) const;

    // A slot's state or its closing changed: `before` and `was_open` are what
    // they were. Slots outside the indexed ones are ignored.
    void changed(const zorv_slot& s, slot_state before, bool was_open);

    // No open slot is working: each is finished ("OK") or resting ("RMSG").
    bool over() const { return working_ == 0; }
    // The open slots in "HOLD", in slot order.
    const std::set<size_t>& held() const { return held_; }
    // The open finished slots of a queue, in slot order; none for a queue without.
    const std::set<size_t>* idle(int queue) const;

    // The open slots whose `last` is before `limit`, in slot order. Their
    // timer entries are taken: each must be given back with rearm() once
    // the caller has dealt with it. A limit earlier than the one before (the
    // clock was set back, and a `last` may have become smaller) starts every
    // entry again from the slots.
    std::vector<size_t> silent_before(std::span<const zorv_slot> slots, time_t limit);
    // Starts the slot's timer entry again from its current `last` (none for a closed slot).
    void rearm(std::span<const zorv_slot> slots, size_t i);

private:
    static constexpr size_t none = static_cast<size_t>(-1);
    // The slot's position, or `none` for a slot that is not indexed.
    size_t position(const zorv_slot& s) const;
    void count(const zorv_slot& s, size_t i, slot_state state, bool open, int sign);
    void arm_all(std::span<const zorv_slot> slots);

    const zorv_slot* base_ = nullptr;
    size_t count_ = 0;
    std::unordered_map<int, size_t> by_run_id_;   // run id -> its first slot
    std::vector<size_t> same_run_id_;             // the next slot with the same run id, or `none`
    int working_ = 0;                             // open slots neither finished nor resting
    std::set<size_t> held_;
    std::unordered_map<int, std::set<size_t>> idle_;   // queue -> its open finished slots
    // One entry per open slot: (a `last` the slot had, its position), earliest first.
    // A slot's `last` only grows, so the entry is never later than the slot's silence.
    using timer_entry = std::pair<time_t, size_t>;
    std::priority_queue<timer_entry, std::vector<timer_entry>, std::greater<>> timer_;
    time_t latest_limit_ = 0;
};
