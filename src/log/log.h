#pragma once
// The daemon's three output channels: the log file, diagnostics, the trace.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/clock.h"

// Where the output channels go. The worker owns one and hands it to every layer.
struct log_sink {
    explicit log_sink(const worker_clock& c) : clock(c) {}

    // Free-form trace, and diagnostics with the other standard-error lines.
    // Null when they would go to /dev/null: nothing is formatted then.
    FILE* trace_out = stdout;
    FILE* diag_out = stderr;
    std::string file = "zorvsms.log";   // the log file
    const worker_clock& clock;          // the time of log lines
};

// Appends "message <ctime>" to the log file, opened and closed for the line.
// When the file cannot be opened the line goes to standard error; result -1.
int WriteToLog(log_sink& log, std::string_view message);

// "function(): module: line: message\n" on standard error, message cut to 1022 characters.
int dlog(log_sink& log, const char* function, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Free-form trace line on standard output (the caller supplies any line feed).
void trace(log_sink& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Line on standard error (the caller supplies any line feed).
void trace_err(log_sink& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string, never cut.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log line as written: message, blank, the 24-character ctime text, line feed.
std::string log_line(std::string_view message, time_t when);

#define DLOG(log, module, ...) dlog((log), __func__, (module), __LINE__, __VA_ARGS__)
