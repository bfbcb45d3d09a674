/*
 * Reads the settings, then picks the command by its word; an unmatched word goes to
 * signal_command, so a new command needs its test before that last line.
 */
#include "commands.h"
#include "settings_file.h"

namespace zorvctl {

outcome run(const invocation& inv) {
    settings s = read_settings(inv.config);
    const std::string& c = inv.command;
    if (c == "status") return status_command(inv, s);
    if (c == "lines") return lines_command(inv, s);
    if (c == "send") return send_command(inv, s);
    if (c == "sends") return sends_command(inv, s);
    if (c == "inbox") return inbox_command(inv, s);
    return signal_command(inv, s);
}

}  // namespace zorvctl
