#pragma once
// The daemon's configuration file as zorvctl reads it, and the database hosts it names.
#include <string>
#include <vector>

#include "worker/settings.h"

namespace zorvctl {

inline constexpr const char* default_config = "/etc/zorvcron/config.inc.php";

// The settings of `path`, read with the daemon's own reader of its lines.
// Throws failure when the file cannot be read (a daemon would run on its
// defaults, but an operator asking about it wants to know).
settings read_settings(const std::string& path);

struct db_host {
    std::string host;
    int port = 3306;
};

// "$dbhost" as a comma-separated list of hosts, each optionally "host:port";
// blanks around entries are ignored, empty entries skipped.
std::vector<db_host> db_hosts(const std::string& dbhost, int default_port);

}  // namespace zorvctl
