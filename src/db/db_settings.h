#pragma once
// What the database layer connects with, as the configuration file gives it.
#include <string>

struct db_settings {
    std::string mysqlhost = "localhost";   // one host, or several separated by commas
    std::string user = "zorv";
    std::string password;            // no built-in default
    bool password_set = false;       // a "$dbpw" line was read
    std::string dbname = "zorv";
    int dbport = 3306;
};
