#pragma once
// How long the supervisor waits before replacing a worker that ended.
#include <algorithm>
#include <ctime>

// A worker that lived 10 seconds or more is replaced at once; one that ended
// sooner after a pause that doubles from 1 up to 30 seconds, so a start-up
// that keeps failing (a taken port) does not spin.
inline unsigned restart_pause(unsigned previous_pause, time_t lifetime) {
    constexpr time_t short_life = 10;
    constexpr unsigned longest_pause = 30;
    if (lifetime >= short_life) return 0;
    return std::min(previous_pause ? previous_pause * 2 : 1u, longest_pause);
}
