/*
 * Answers questions about a run's slots without walking them all: by run id, by state, by queue
 * and by how long they have been silent. Slots are known by their position in the array given to
 * build, so that array must stay in place. Nothing here watches the slots: after a state change or
 * a closing, changed has to be called with the earlier values. The timer heap is instead corrected
 * lazily, when silent_before pops an entry.
 */
#include "worker/run_index.h"

#include <algorithm>
#include <limits>

namespace {

bool working(slot_state s) { return s != slot_state::ok && s != slot_state::rmsg; }

}  // namespace

void run_index::build(std::span<const zorv_slot> slots) {
    base_ = slots.data();
    count_ = slots.size();
    by_run_id_.clear();
    same_run_id_.assign(slots.size(), none);
    working_ = 0;
    held_.clear();
    idle_.clear();
    // Backwards, so that each run id ends up naming its first slot and the
    // chain of later slots with the same id runs in slot order.
    for (size_t i = slots.size(); i-- > 0;) {
        const zorv_slot& s = slots[i];
        auto [it, added] = by_run_id_.try_emplace(s.run_id, i);
        if (!added) {
            // Run ids 7, 4, 7: position 2 is entered first, then position 0 links to 2 and becomes
            // the head for 7.
            same_run_id_[i] = it->second;
            it->second = i;
        }
        count(s, i, s.state, !s.closed(), 1);
    }
    arm_all(slots);
}

void run_index::arm_all(std::span<const zorv_slot> slots) {
    std::vector<timer_entry> entries;
    for (size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].closed()) entries.emplace_back(slots[i].last, i);
    timer_ = decltype(timer_)(std::greater<>(), std::move(entries));
    latest_limit_ = std::numeric_limits<time_t>::min();
}

zorv_slot* run_index::find(std::span<zorv_slot> slots, int run_id) const {
    auto it = by_run_id_.find(run_id);
    if (it == by_run_id_.end()) return nullptr;
    // Closed slots stay in the chain and are passed over, so a later open slot with the same id is
    // still found.
    for (size_t i = it->second; i != none; i = same_run_id_[i])
        if (!slots[i].closed()) return &slots[i];
    return nullptr;
}

size_t run_index::position(const zorv_slot& s) const {
    if (count_ == 0 || &s < base_ || &s >= base_ + count_) return none;
    return static_cast<size_t>(&s - base_);
}

void run_index::count(const zorv_slot& s, size_t i, slot_state state, bool open, int sign) {
    if (!open) return;
    if (working(state)) working_ += sign;
    if (state == slot_state::hold) {
        if (sign > 0) held_.insert(i);
        else held_.erase(i);
    }
    if (state == slot_state::ok) {
        if (sign > 0) {
            // Filed under the slot's present queue, so removal finds the entry only while that
            // queue is unchanged.
            idle_[s.queue].insert(i);
        } else if (auto q = idle_.find(s.queue); q != idle_.end()) {
            q->second.erase(i);
        }
    }
}

void run_index::changed(const zorv_slot& s, slot_state before, bool was_open) {
    size_t i = position(s);
    if (i == none) return;
    // The slot already carries its new state, so the old one is taken out by the caller's values.
    count(s, i, before, was_open, -1);
    count(s, i, s.state, !s.closed(), 1);
}

const std::set<size_t>* run_index::idle(int queue) const {
    auto q = idle_.find(queue);
    return q == idle_.end() ? nullptr : &q->second;
}

std::vector<size_t> run_index::silent_before(std::span<const zorv_slot> slots, time_t limit) {
    // Slots popped for a later limit are gone from the heap, so an earlier limit needs it rebuilt.
    if (limit < latest_limit_) arm_all(slots);
    latest_limit_ = limit;
    std::vector<size_t> silent;
    while (!timer_.empty() && timer_.top().first < limit) {
        size_t i = timer_.top().second;
        timer_.pop();
        const zorv_slot& s = slots[i];
        if (s.closed()) continue;
        // An entry of 100 with limit 130 is popped; if the slot's last is now 150, it goes back as
        // 150 and is not reported.
        if (s.last < limit) silent.push_back(i);
        else timer_.emplace(s.last, i);   // heard from since: due later
    }
    std::sort(silent.begin(), silent.end());
    return silent;
}

void run_index::rearm(std::span<const zorv_slot> slots, size_t i) {
    // A slot reported silent has left the heap; this makes it due again.
    if (!slots[i].closed()) timer_.emplace(slots[i].last, i);
}
