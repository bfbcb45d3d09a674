#pragma once
// Pacing of a send run, so that mobile operators do not take a line for a
// spammer: a random gap between two SMS of a line, a cap on its SMS in any
// rolling hour, a cap on its distinct recipients in a window of days, and
// recipients kept on the line that last reached them. The rules come from
// the configuration and, per provider, from table `pacing`; what each line
// did lives here, in the worker, for as long as the worker runs.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "worker/queue_types.h"

// What one provider's lines keep to. Zero turns a rule off.
struct pacing_rule {
    int64_t gap_min_ms = 0, gap_max_ms = 0;   // the gap drawn between them each time
    int hour_cap = 0;                         // SMS of a line in any rolling hour
    int recipient_cap = 0;                    // distinct recipients of a line ...
    int recipient_days = 30;                  // ... in this many days
    bool sticky = false;                      // a number goes first to the line that last reached it

    bool gap() const { return gap_max_ms > 0; }
    bool any() const { return gap() || hour_cap > 0 || recipient_cap > 0 || sticky; }
    // A gap given by its minimum only is that long every time.
    void order_gap() {
        if (gap_max_ms < gap_min_ms) gap_max_ms = gap_min_ms;
    }
};

// Seconds, decimals allowed, as milliseconds; what is no positive number gives 0.
inline int64_t seconds_as_ms(const char* text) {
    double seconds = std::strtod(text, nullptr);
    return seconds > 0 ? static_cast<int64_t>(seconds * 1000 + 0.5) : 0;
}

// The configuration's pacing: the rule of every provider, and whether table
// `pacing` is read for providers of their own. Off unless one of them is set;
// then the daemon reads and writes nothing it did not before.
struct pacing_settings {
    pacing_rule rule;
    bool table = false;
    bool on() const { return table || rule.any(); }
};

// What one line did, as the rules count it.
struct line_pace {
    int64_t free_at_ms = 0;                 // its gap is over (the worker's clock, ms)
    std::deque<int64_t> hour_ms;            // its SMS of the last hour, oldest first
    std::unordered_set<std::string> recipients;   // distinct recipients in its window
    bool counted = false;                   // the send log was read for it
};

// Pacing during one send run, and the lines' history across runs.
struct pacing_state {
    std::unordered_map<int, pacing_rule> by_provider;   // the run's providers' rules
    std::unordered_map<int, line_pace> lines;           // by zorv id; kept across runs
    // Numbers kept for the line that last reached them, by zorv id; the
    // numbers leave the provider's queue for it at the run's start.
    std::unordered_map<int, tel_queue> kept_for;
    // Resting slots by when they may go on: (ms, slot position), earliest
    // first. An entry whose slot went on meanwhile is skipped.
    using wake = std::pair<int64_t, size_t>;
    std::priority_queue<wake, std::vector<wake>, std::greater<>> wakes;
    std::set<size_t> resting;                // positions of the slots in "PACE"
    bool queue_drained = false;              // a queue ran empty: resting slots may be done
    std::set<int> given_back;                // queues given kept numbers back: idle slots take them
};
