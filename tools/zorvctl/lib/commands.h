#pragma once
// The commands of zorvctl. Each returns what goes to standard output, what
// goes to standard error and the exit status; failure is thrown for an error
// that leaves nothing to print.
#include <string>

#include "cli.h"
#include "worker/settings.h"
#include "failure.h"

namespace zorvctl {

struct outcome {
    std::string out;       // standard output
    std::string error;     // one line for standard error ("zorvctl: " is put in front); empty for none
    exit_status status = ok;
};

outcome status_command(const invocation& inv, const settings& s);
outcome lines_command(const invocation& inv, const settings& s);
outcome send_command(const invocation& inv, const settings& s);
outcome sends_command(const invocation& inv, const settings& s);
outcome inbox_command(const invocation& inv, const settings& s);
// reload and cron: one command word to the daemon, answered "OK".
outcome signal_command(const invocation& inv, const settings& s);

// Reads the configuration and runs the command of `inv`.
outcome run(const invocation& inv);

}  // namespace zorvctl
