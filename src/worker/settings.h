#pragma once
// Settings read from the front end's configuration file, with their defaults.
#include <string>
#include <vector>
#include <netinet/in.h>

#include "db/db_settings.h"
#include "worker/pacing_types.h"

// The database connection settings are the database layer's own part of them.
struct settings : db_settings {
    std::string cfgfile = "inc/config.inc.php";
    int phpport = 44444;
    std::string charset = "utf8";
    // Where the supervisor keeps its pid while it runs; none when empty.
    std::string pidfile;
    // Extra senders allowed to give front-end commands, besides loopback.
    std::vector<in_addr_t> trusted;  // network byte order
    // File the worker writes its metrics to every 15 seconds; none when empty.
    std::string metrics_file;
    // Pacing of send runs ($zorvcron_pace_*): off unless set.
    pacing_settings pacing;
};
