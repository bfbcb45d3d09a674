/*
 * Turns configuration text into values the commands can use. One function feeds each line through
 * the daemon's parser into a settings object; the other splits a host list. They share no state.
 */
#include "settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "daemon/config.h"
#include "failure.h"

namespace zorvctl {

settings read_settings(const std::string& path) {
    std::ifstream f(path);
    if (!f) throw failure(failed, "cannot read the configuration " + path + ": " + std::strerror(errno));
    settings s;
    s.cfgfile = path;
    std::string line;
    while (std::getline(f, line))
        if (auto parsed = parse_config_line(line)) apply_config_line(s, *parsed);
    // The loop ends on end of file and on a read error alike; only bad() tells a half-read file
    // from a complete one.
    if (f.bad()) throw failure(failed, "cannot read the configuration " + path + ": " + std::strerror(errno));
    return s;
}

std::vector<db_host> db_hosts(const std::string& dbhost, int default_port) {
    std::vector<db_host> out;
    size_t from = 0;
    while (from <= dbhost.size()) {
        size_t comma = dbhost.find(',', from);
        std::string entry = dbhost.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t b = entry.find_first_not_of(" \t");
        size_t e = entry.find_last_not_of(" \t");
        entry = b == std::string::npos ? "" : entry.substr(b, e - b + 1);
        if (!entry.empty()) {
            db_host h{entry, default_port};
            size_t colon = entry.rfind(':');
            // The suffix is a port only if it is one to five digits, which keeps stoi in range:
            // "db:3307" gives db and 3307, while "db:x" stays whole as the host with the default
            // port.
            if (colon != std::string::npos && colon + 1 < entry.size() &&
                entry.find_first_not_of("0123456789", colon + 1) == std::string::npos && colon + 6 >= entry.size()) {
                h.host = entry.substr(0, colon);
                h.port = std::stoi(entry.substr(colon + 1));
            }
            if (!h.host.empty()) out.push_back(h);
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

}  // namespace zorvctl
