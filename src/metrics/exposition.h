#pragma once
// The worker's counters in the Prometheus text exposition format (version 0.0.4).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db_counters.h"
#include "worker/metrics.h"

// Values read from the worker's state at the moment the text is made.
struct metrics_gauges {
    std::string_view edition;       // the program's name
    size_t lines_registered = 0;
    size_t lines_online = 0;
    uint64_t keepalive_age = 0;     // seconds since the last keep-alive of a registered line
    bool send_run = false;
    size_t numbers_waiting = 0;     // numbers queued in the running send run
    size_t lines_resting = 0;       // lines of the running send run resting for their pacing
    uint64_t oldest_due_age = 0;    // seconds since the oldest waiting due message became due
    size_t ussd_waiting = 0;
    size_t background_waiting = 0;
    bool db_up = false;
    size_t facts_pending = 0;       // facts the database layer has not stored yet
    uint64_t oldest_fact_age = 0;   // seconds the oldest of them has waited
};

// Every family with its HELP and TYPE lines, the statements' from the database
// layer's counters.
std::string render_metrics(const metrics& m, const db_counters& db, const metrics_gauges& g);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view v);
