#pragma once
// The database layer's own counters: bumped by every statement it runs and
// every connection it makes again; the metrics read them.
#include <array>
#include <cstddef>
#include <cstdint>

struct db_counters {
    // Statements: every one run, the failed ones, and the time of the
    // successful ones in fixed buckets (upper bounds in microseconds).
    static constexpr std::array<uint32_t, 12> statement_bounds_us{500,    1000,   2500,   5000,    10000,   25000,
                                                                  50000,  100000, 250000, 500000, 1000000, 2500000};
    uint64_t statements = 0;
    uint64_t statements_failed = 0;
    std::array<uint64_t, statement_bounds_us.size() + 1> statement_buckets{};   // last: above every bound
    uint64_t statement_us_sum = 0;
    bool last_statement_failed = false;

    uint64_t reconnections = 0;         // connections made again after one was lost
};

// A statement that ran, with its time.
inline void count_statement(db_counters& m, long us) {
    ++m.statements;
    m.last_statement_failed = false;
    uint64_t t = us > 0 ? static_cast<uint64_t>(us) : 0;
    m.statement_us_sum += t;
    size_t b = 0;
    while (b < m.statement_bounds_us.size() && t > m.statement_bounds_us[b]) ++b;
    ++m.statement_buckets[b];
}

// A statement that failed.
inline void count_failed_statement(db_counters& m) {
    ++m.statements;
    ++m.statements_failed;
    m.last_statement_failed = true;
}
