// zorvctl: the operator's command for a zorvcron installation.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

int main(int argc, char** argv) {
    using namespace zorvctl;
    try {
        // The program name in argv[0] is skipped, so the parser sees only the arguments.
        invocation inv = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (inv.help) {
            std::fputs(usage_text, stdout);
            return ok;
        }
        // A command can return both output and an error; each goes to its own stream, and the
        // status becomes the exit code.
        outcome o = run(inv);
        std::fputs(o.out.c_str(), stdout);
        if (!o.error.empty()) std::fprintf(stderr, "zorvctl: %s\n", o.error.c_str());
        return o.status;
    } catch (const failure& f) {
        std::fprintf(stderr, "zorvctl: %s\n", f.what());
        // The hint follows only mistakes in usage, not failures while a command runs.
        if (f.status() == usage) std::fputs("(zorvctl --help shows the commands and options)\n", stderr);
        return f.status();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvctl: %s\n", e.what());
        return failed;
    }
}
