#pragma once
// Settings read from the front end's configuration file, with their defaults.
#include <string>
#include <vector>
#include <netinet/in.h>

struct settings {
    std::string cfgfile = "inc/config.inc.php";
    std::string mysqlhost = "localhost";
    std::string user = "zorv";
    std::string password;            // no built-in default
    bool password_set = false;       // a "$dbpw" line was read
    std::string dbname = "zorv";
    int dbport = 3306;
    int phpport = 44444;
    std::string charset = "utf8";
    // Where the supervisor keeps its pid while it runs; none when empty.
    std::string pidfile;
    // Extra senders allowed to give front-end commands, besides loopback.
    std::vector<in_addr_t> trusted;  // network byte order
    // File the worker writes its metrics to every 15 seconds; none when empty.
    std::string metrics_file;
};
