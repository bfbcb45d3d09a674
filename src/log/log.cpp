/*
 * Formats messages and writes them to the log file, the diagnostics or the trace. Log lines get
 * their time from the sink's clock and fall back to the diagnostics when the file cannot be
 * opened. A null stream turns its channel off before anything is formatted.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    // The first pass only measures and uses up its argument list, so it works on a copy.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    // The extra byte is the terminating null, which lands on the string's own.
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

}  // namespace

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    return s;
}

std::string log_line(std::string_view message, time_t when) {
    char stamp[32];
    ctime_r(&when, stamp);  // 24 characters and a line feed
    std::string line(message);
    line += ' ';
    line += stamp;
    return line;
}

int WriteToLog(log_sink& log, std::string_view message) {
    std::string line = log_line(message, log.clock.now());
    FILE* f = std::fopen(log.file.c_str(), "a");
    if (!f) {
        if (log.diag_out) {
            std::fwrite(line.data(), 1, line.size(), log.diag_out);
            std::fflush(log.diag_out);
        }
        return -1;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
}

int dlog(log_sink& log, const char* function, const char* module, int line, const char* fmt, ...) {
    if (!log.diag_out) return 0;
    // Longer messages are cut to 1022 characters and the terminating null.
    char msg[1023];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(log.diag_out, "%s(): %s: %d: %s\n", function, module, line, msg);
    std::fflush(log.diag_out);
    return 0;
}

// Unlike the diagnostics, the trace is not flushed after each call.
void trace(log_sink& log, const char* fmt, ...) {
    if (!log.trace_out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log.trace_out, fmt, ap);
    va_end(ap);
}

void trace_err(log_sink& log, const char* fmt, ...) {
    if (!log.diag_out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log.diag_out, fmt, ap);
    va_end(ap);
    std::fflush(log.diag_out);
}
