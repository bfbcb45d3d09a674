#pragma once
// The worker's clock. Production reads the system clock; tests set the time
// and step the loops, so the 30, 62, 92 and 1200 second rules run in milliseconds.
#include <sys/time.h>
#include <ctime>
#include <limits>

// The due time of a timer that has nothing to do.
inline constexpr time_t no_timer = std::numeric_limits<time_t>::max();

struct worker_clock {
    bool manual = false;
    timeval fixed{};

    timeval now_tv() const {
        if (manual) return fixed;
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
    time_t now() const { return now_tv().tv_sec; }

    void set(time_t sec, suseconds_t usec = 0) {
        manual = true;
        fixed.tv_sec = sec;
        fixed.tv_usec = usec;
    }
    void advance(time_t sec) {
        if (!manual) set(now());
        fixed.tv_sec += sec;
    }
};
