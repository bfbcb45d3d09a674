#pragma once
// Reader of the front end's PHP configuration file: lines of the shape key='value'.
#include <optional>
#include <string>
#include <string_view>

#include "worker/settings.h"

struct worker;

struct config_line {
    std::string key;
    std::string value;
};

// Splits one line into key and value; none when the line lacks the shape.
std::optional<config_line> parse_config_line(std::string_view line);

// Applies one recognised key to the settings; unknown keys change nothing.
void apply_config_line(settings& s, const config_line& line);

// The "read:" echo of a line, with the database password shown as "****".
std::string config_echo(std::string_view line);

// Reads `path` (or the configured default) into w.cfg, echoing every line on
// standard error. A missing file leaves every setting as it was.
void getcfg(worker& w, const char* path);

// The settings of `path` (or the default file) over the defaults, read without
// any echo: what the supervisor needs before there is a worker.
settings read_settings(const char* path);
