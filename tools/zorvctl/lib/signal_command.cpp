// zorvctl reload and zorvctl cron.
#include "commands.h"
#include "daemon_link.h"
#include "json.h"

namespace zorvctl {

outcome signal_command(const invocation& inv, const settings& s) {
    // The word the daemon knows, and what it does on it.
    const bool reload = inv.command == "reload";
    const char* word = reload ? "zorv" : "CRON";
    const char* done = reload ? "the daemon reloaded its lines" : "the daemon is running its scheduler";
    auto answer = ask_daemon(s.phpport, word);
    outcome o;
    if (!answer || *answer != "OK") {
        o.status = failed;
        o.error = answer ? "the daemon answered " + *answer + " to " + word : not_answering(s.phpport, word);
    }
    if (inv.json) {
        json_writer j;
        j.begin_object().key("command").value(word).key("answered").value(o.status == ok).end_object();
        o.out = j.str();
    } else if (o.status == ok) {
        o.out = std::string(done) + "\n";
    }
    return o;
}

}  // namespace zorvctl
