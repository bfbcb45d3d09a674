#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "daemon/worker.h"

namespace {

std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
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

int WriteToLog(worker& w, std::string_view message) {
    std::string line = log_line(message, w.now());
    FILE* f = std::fopen(w.cfg.logfile.c_str(), "a");
    if (!f) {
        if (w.diag_out) {
            std::fwrite(line.data(), 1, line.size(), w.diag_out);
            std::fflush(w.diag_out);
        }
        return -1;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
}

int dlog(worker& w, const char* function, const char* module, int line, const char* fmt, ...) {
    if (!w.diag_out) return 0;
    char msg[1023];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(w.diag_out, "%s(): %s: %d: %s\n", function, module, line, msg);
    std::fflush(w.diag_out);
    return 0;
}

void trace(worker& w, const char* fmt, ...) {
    if (!w.trace_out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(w.trace_out, fmt, ap);
    va_end(ap);
}

void trace_err(worker& w, const char* fmt, ...) {
    if (!w.diag_out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(w.diag_out, fmt, ap);
    va_end(ap);
    std::fflush(w.diag_out);
}
