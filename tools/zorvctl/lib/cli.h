#pragma once
// zorvctl's command line.
#include <optional>
#include <string>
#include <vector>

namespace zorvctl {

struct invocation {
    std::string config;            // -c FILE
    bool json = false;             // --json
    bool help = false;             // -h, --help
    std::string command;
    std::vector<std::string> args; // the command's own words
    std::optional<int> provider;   // send --provider ID
    std::optional<std::string> line;   // send --line NAME
    int count = 10;                // inbox -n N
};

extern const char* const usage_text;

// Reads argv[1..]; options may stand before or after the command, "--" ends
// them. Throws failure(usage) with the reason for anything that does not fit.
invocation parse_command_line(const std::vector<std::string>& words);

}  // namespace zorvctl
