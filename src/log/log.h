#pragma once
// The daemon's three output channels: the log file, diagnostics, the trace.
#include <string>
#include <string_view>

struct worker;

// Appends "message <ctime>" to the log file, opened and closed for the line.
// When the file cannot be opened the line goes to standard error; result -1.
int WriteToLog(worker& w, std::string_view message);

// "function(): module: line: message\n" on standard error, message cut to 1022 characters.
int dlog(worker& w, const char* function, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Free-form trace line on standard output (the caller supplies any line feed).
void trace(worker& w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Line on standard error (the caller supplies any line feed).
void trace_err(worker& w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf into a std::string, never cut.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log line as written: message, blank, the 24-character ctime text, line feed.
std::string log_line(std::string_view message, time_t when);

#define DLOG(w, module, ...) dlog((w), __func__, (module), __LINE__, __VA_ARGS__)
