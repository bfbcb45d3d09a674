#pragma once
// Reading processes from /proc: the test harness and the benchmarks find the
// daemons they started (supervisor and worker) by their command lines.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace procfs {

// Text of a file, empty when missing.
inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The fields of /proc/PID/stat after the command name, or empty.
inline std::string stat_fields(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

// The command line with its NUL separators as blanks.
inline std::string cmdline_of(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

// True while the process exists and is not a zombie.
inline bool alive(pid_t pid) {
    std::string f = stat_fields(pid);
    return f.size() > 1 && f[1] != 'Z';
}

// Parent, process group and session: the fields after the state.
struct ids {
    pid_t parent = -1, group = -1, session = -1;
};
inline ids ids_of(pid_t pid) {
    std::istringstream fields(stat_fields(pid));
    std::string state;
    ids out;
    fields >> state >> out.parent >> out.group >> out.session;
    return out;
}

// Live processes whose command line names `marker`.
inline std::vector<pid_t> processes_naming(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::atoi(name.c_str());
        if (cmdline_of(pid).find(marker) != std::string::npos && alive(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace procfs
