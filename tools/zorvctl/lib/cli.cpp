/*
 * Turns the words after the program name into an invocation, or throws at the first thing that
 * does not fit. One pass sorts the words into options, stored at once, and positional words. Only
 * then are the command, its number of words and its options checked against each other, since an
 * option may stand before its command. Every refusal goes through wrong.
 */
#include "cli.h"

#include <algorithm>
#include <cstdlib>

#include "failure.h"
#include "settings_file.h"

namespace zorvctl {

const char* const usage_text =
    "usage: zorvctl [-c FILE] [--json] COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  status                 whether the daemon answers; its uptime, lines, queues, database, counts since start\n"
    "  lines                  one row per line: online, signal, GSM state, number, last keep-alive, SMS today, balance\n"
    "  send [--provider ID | --line NAME] NUMBER[,NUMBER...] TEXT\n"
    "                         queue TEXT to the numbers and have the daemon run its scheduler now\n"
    "  sends ID               the send log of message ID\n"
    "  inbox [-n N]           the last N received SMS (10)\n"
    "  reload                 have the daemon reload its lines from table zorv\n"
    "  cron                   have the daemon run its scheduler now\n"
    "options:\n"
    "  -c FILE                the daemon's configuration file (/etc/zorvcron/config.inc.php)\n"
    "  --json                 JSON for scripts instead of tables\n"
    "exit status: 0 done; 1 not done (daemon not answering, message not found, database or\n"
    "configuration error); 2 wrong usage\n";

namespace {

[[noreturn]] void wrong(const std::string& why) { throw failure(usage, why); }

// strtol stops at the first character that is not part of the number, so "12x" is refused. A value
// too large for long is clamped to its maximum and fails the upper bound, which also keeps the
// cast to int in range.
int positive(const std::string& option, const std::string& text) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 1000000000) wrong(option + " needs a positive number, not '" + text + "'");
    return static_cast<int>(v);
}

struct command_shape {
    const char* name;
    size_t words;   // positional words after the command
};
// A new command that takes words also needs its own message in parse_command_line, whose last one
// says that the command takes no arguments.
constexpr command_shape commands[] = {{"status", 0}, {"lines", 0}, {"send", 2}, {"sends", 1},
                                      {"inbox", 0},  {"reload", 0}, {"cron", 0}};

}  // namespace

invocation parse_command_line(const std::vector<std::string>& words) {
    invocation inv;
    inv.config = default_config;
    // The default count is 10, so the value cannot tell whether -n was given; this flag can.
    bool count_given = false, options_over = false;
    std::vector<std::string> positional;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // `w` stays bound to the option while `i` moves on to its value, so messages still name
        // the option.
        auto value = [&]() -> std::string {
            if (i + 1 >= words.size()) wrong(w + " needs a value");
            return words[++i];
        };
        // An empty word and a lone "-" count as positional. A text such as "-5" needs "--" before
        // it.
        if (options_over || w.empty() || w[0] != '-' || w == "-") {
            positional.push_back(w);
        } else if (w == "--") {
            options_over = true;
        } else if (w == "-c" || w == "--config") {
            inv.config = value();
        } else if (w == "--json") {
            inv.json = true;
        } else if (w == "-h" || w == "--help") {
            inv.help = true;
        } else if (w == "--provider") {
            inv.provider = positive(w, value());
        } else if (w == "--line") {
            inv.line = value();
            if (inv.line->empty()) wrong("--line needs a line name");
        } else if (w == "-n") {
            inv.count = positive(w, value());
            count_given = true;
        } else {
            wrong("unknown option " + w);
        }
    }
    // Returns before the command is checked, so -h works without one; an unknown option in the
    // loop still throws.
    if (inv.help) return inv;
    if (positional.empty()) wrong("no command");
    inv.command = positional.front();
    inv.args.assign(positional.begin() + 1, positional.end());
    auto shape = std::find_if(std::begin(commands), std::end(commands),
                              [&](const command_shape& c) { return inv.command == c.name; });
    if (shape == std::end(commands)) wrong("unknown command " + inv.command);
    // The count must match exactly: an unquoted "send 555 hello world" has three words and is
    // refused.
    if (inv.args.size() != shape->words) {
        if (inv.command == "send") wrong("send needs NUMBER[,NUMBER...] and TEXT (quote a text of several words)");
        if (inv.command == "sends") wrong("sends needs the message id");
        wrong(inv.command + " takes no arguments");
    }
    if ((inv.provider || inv.line) && inv.command != "send") wrong("--provider and --line belong to send");
    if (inv.provider && inv.line) wrong("give --provider or --line, not both");
    if (count_given && inv.command != "inbox") wrong("-n belongs to inbox");
    // Called only for its check; the id stays in args as text.
    if (inv.command == "sends") positive("sends", inv.args[0]);
    return inv;
}

}  // namespace zorvctl
