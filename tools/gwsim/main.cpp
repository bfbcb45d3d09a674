// zorv-gwsim: plays many gateway lines against a daemon on this machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "fleet.h"

namespace {

// The defaults in parentheses are plain text. Those for --first, --count, --provider,
// --keepalive-interval and --duration repeat initial values set in main and have to change
// together with them.
const char* usage =
    "usage: zorv-gwsim [options]\n"
    "lines (one of):\n"
    "  --lines FILE              names and passwords, one line each (\"name password\")\n"
    "  --pattern NAME PASSWORD   e.g. gw%04d pw%04d, numbered from --first (1), --count (10) lines\n"
    "database (optional: insert a zorv row for every line that has none, then go on):\n"
    "  --db-host H --db-user U --db-password P --db-name N --db-port N --provider N (1)\n"
    "daemon:\n"
    "  --port N                  the daemon's UDP port on 127.0.0.1 (44444)\n"
    "  --source ADDRESSES        loopback addresses the lines send from, line i from the i-th modulo their\n"
    "                            number: 127.0.0.1-127.0.0.8, 127.0.0.1,127.0.0.2 or both (127.0.0.1)\n"
    "  --share-sockets           one socket for as many lines as there are --source addresses, each line at\n"
    "                            its own address (for more lines than open descriptors allow)\n"
    "keep-alives:\n"
    "  --keepalive-interval S    per line every S seconds (30); 0: one per line at the start\n"
    "  --keepalive-outstanding N back to back, at most N unanswered (load test)\n"
    "  --num PATTERN --imsi PATTERN --gsm-status TEXT   what the lines report (%d: line index)\n"
    "received SMS:\n"
    "  --sms-rate R              R per second over all lines (0)\n"
    "  --sms-outstanding N       back to back, at most N unacknowledged\n"
    "  --sms-count N             at most N distinct SMS\n"
    "  --repeat-after S          repeat an unacknowledged SMS after S seconds (5), --repeat-limit N (5)\n"
    "  --srcnum PATTERN --text TEXT\n"
    "send protocol and commands:\n"
    "  --latency MS              delay every answer to MSG, PASSWORD and SEND (0)\n"
    "  --error-share F           share of SEND lines answered with an error code (0), --error-code N (21)\n"
    "  --silent-share F          share of SEND lines not answered (0)\n"
    "  --ussd-text TEXT          the answer to every USSD command\n"
    "run:\n"
    "  --duration S (60)  --settle S (3)  --quiet (no progress line)\n";

// Exit status 2 stands for wrong usage or a failed setup, apart from the 1 that main returns for a
// run with bad results. std::exit does not unwind the stack, so destructors of main's locals do
// not run.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "zorv-gwsim: %s\n", message.c_str());
    std::exit(2);
}

// Every line holds a socket: raises the soft limit of open descriptors as far
// as the lines need (and the hard limit allows), or fails saying why.
void allow_descriptors(size_t sockets) {
    const rlim_t need = static_cast<rlim_t>(sockets) + 64;   // the sockets, epoll, database, standard streams
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) fail(std::string("getrlimit: ") + std::strerror(errno));
    // A limit that is already high enough stays as it is; this function never lowers it.
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need) return;
    // Checked before setrlimit so that the user gets the ways out and not just an errno text.
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        fail(std::to_string(sockets) + " line sockets need about " + std::to_string(need) +
             " open descriptors, but the hard limit is " + std::to_string(r.rlim_max) +
             " (raise it, e.g. ulimit -Hn " + std::to_string(need) +
             " as root, run fewer lines, or share sockets: --share-sockets with several --source addresses)");
    // Copying r keeps the hard limit unchanged, and a process may raise its soft limit up to that
    // without privileges. With 2000 sockets, a soft limit of 1024 and a hard one of 4096, the soft
    // limit becomes 2064.
    rlimit raised = r;
    raised.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
        fail("cannot raise the limit of open descriptors from " + std::to_string(r.rlim_cur) + " to " +
             std::to_string(need) + " for " + std::to_string(sockets) + " line sockets: " + std::strerror(errno));
}

}  // namespace

// Works in a fixed order: read all options, check them, load the lines, insert missing rows if
// asked, raise the descriptor limit, then build and run the fleet. Returns 0 or 1 by the outcome
// of the run; errors before it and exceptions end in fail.
int main(int argc, char** argv) {
    gwsim::load_options o;
    o.keepalive_interval = 30;
    o.duration = 60;
    gwsim::database db;
    // Each --db-* option turns `insert` on; --provider alone does not, since it only says which
    // provider the rows get.
    bool insert = false, quiet = false;
    int provider = 1, first = 1, count = 10;
    std::string file, name_pattern, password_pattern;
    std::vector<uint32_t> sources;
    gwsim::line_sockets sharing = gwsim::line_sockets::per_line;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own index on, so the loop does not read the value as an option. The
        // next word is taken whatever it looks like, even if it starts with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        auto number = [&]() {
            std::string v = value();
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            // Refuses an empty word, text after the number such as "10s", and negative values.
            // Options that hold whole numbers cast the result, so 2.7 becomes 2.
            if (end == v.c_str() || *end != '\0' || d < 0) fail("not a number for " + a + ": " + v);
            return d;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--lines") file = value();
        else if (a == "--pattern") {
            // Two statements fix the order: the name pattern is read first, then the password
            // pattern.
            name_pattern = value();
            password_pattern = value();
        } else if (a == "--first") first = static_cast<int>(number());
        else if (a == "--count") count = static_cast<int>(number());
        else if (a == "--db-host") db.host = value(), insert = true;
        else if (a == "--db-user") db.user = value(), insert = true;
        else if (a == "--db-password") db.password = value(), insert = true;
        else if (a == "--db-name") db.name = value(), insert = true;
        else if (a == "--db-port") db.port = static_cast<int>(number()), insert = true;
        else if (a == "--provider") provider = static_cast<int>(number());
        else if (a == "--port") o.daemon_port = static_cast<int>(number());
        else if (a == "--source") {
            // The option loop stands outside the try block further down, so an exception from a
            // malformed address list has to be turned into a message here.
            try {
                sources = gwsim::sources_from_text(value());
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        else if (a == "--share-sockets") sharing = gwsim::line_sockets::shared;
        else if (a == "--keepalive-interval") o.keepalive_interval = number();
        else if (a == "--keepalive-outstanding") o.keepalive_outstanding = static_cast<int>(number());
        else if (a == "--num") o.num_pattern = value();
        else if (a == "--imsi") o.imsi_pattern = value();
        else if (a == "--gsm-status") o.gsm_status = value();
        else if (a == "--sms-rate") o.sms_rate = number();
        else if (a == "--sms-outstanding") o.sms_outstanding = static_cast<int>(number());
        else if (a == "--sms-count") o.sms_count = static_cast<long>(number());
        else if (a == "--repeat-after") o.repeat_after = number();
        else if (a == "--repeat-limit") o.repeat_limit = static_cast<int>(number());
        else if (a == "--srcnum") o.srcnum_pattern = value();
        else if (a == "--text") o.sms_text = value();
        else if (a == "--latency") o.send_latency_ms = static_cast<int>(number());
        else if (a == "--error-share") o.error_share = number();
        else if (a == "--error-code") o.error_code = static_cast<int>(number());
        else if (a == "--silent-share") o.silent_share = number();
        else if (a == "--ussd-text") o.ussd_text = value();
        else if (a == "--duration") o.duration = number();
        else if (a == "--settle") o.settle = number();
        else if (a == "--quiet") quiet = true;
        else fail("unknown option " + a + " (--help lists them)");
    }
    // Both are shares of the same SEND lines, so together they cannot exceed the whole: 0.7 and
    // 0.4 are refused. The check follows the loop because the two options may come in either
    // order.
    if (o.error_share + o.silent_share > 1) fail("--error-share and --silent-share add up to more than 1");
    if (o.daemon_port <= 0 || o.daemon_port > 65535) fail("--port out of range");

    try {
        // A file wins over a pattern: when both are given, the pattern is not used.
        std::vector<gwsim::credentials> lines;
        if (!file.empty()) lines = gwsim::credentials_from_file(file);
        else if (!name_pattern.empty()) lines = gwsim::credentials_from_pattern(name_pattern, password_pattern, first, count);
        else fail("no lines: give --lines FILE or --pattern NAME PASSWORD");
        if (lines.empty()) fail("no lines in " + file);
        if (insert) {
            // Compares with untouched defaults, so only an --imsi that differs from the default is
            // refused.
            gwsim::load_options defaults;
            if (o.imsi_pattern != defaults.imsi_pattern) fail("--imsi cannot be combined with inserting rows");
            // The rows have to be in the table before tell_daemon asks for the reload, or the
            // daemon would load its lines without them. No answer to that request is only
            // reported, and the run goes on.
            int added = gwsim::insert_lines(db, lines, provider);
            std::fprintf(stderr, "zorv-gwsim: %d zorv rows inserted (%zu lines)\n", added, lines.size());
            if (gwsim::insert_provider(db, provider))
                std::fprintf(stderr, "zorv-gwsim: provider %d inserted into table prov\n", provider);
            // The daemon accepts only lines it has loaded: have it load the new ones now.
            if (added > 0) {
                if (gwsim::tell_daemon(o.daemon_port, "zorv"))
                    std::fprintf(stderr, "zorv-gwsim: the daemon reloaded its lines\n");
                else
                    std::fprintf(stderr,
                                 "zorv-gwsim: the daemon did not answer 'zorv' on 127.0.0.1:%d within 1 second; "
                                 "the new lines are refused until it reloads them (zorvctl reload)\n",
                                 o.daemon_port);
            }
        }
        // Lines that share a socket need different source addresses, so a socket carries at most
        // one line per address. With one address or none given, sharing gains nothing and the
        // count stays 1, which also keeps the division below from dividing by zero.
        size_t per_socket = sharing == gwsim::line_sockets::shared && sources.size() > 1 ? sources.size() : 1;
        // Rounds up, so a last socket that is only partly filled counts too: 10 lines at 4 per
        // socket need (10 + 3) / 4 = 3. This has to come before the fleet is built, which needs
        // the descriptors, and before `lines` is moved away.
        allow_descriptors((lines.size() + per_socket - 1) / per_socket);
        gwsim::fleet f(std::move(lines), sources, sharing);
        // On a terminal the progress text overwrites itself: return to the start of the line,
        // print, clear the rest. Elsewhere each report gets its own line, so a log stays readable.
        bool tty = isatty(STDERR_FILENO) != 0;
        if (!quiet)
            o.progress = [tty](const gwsim::load_stats& s) {
                std::fprintf(stderr, tty ? "\r%s\033[K" : "%s\n", s.progress_line().c_str());
            };
        gwsim::load_stats s = f.run(o);
        // The progress text on a terminal ends without a line feed; this keeps the summary from
        // running into it.
        if (!quiet && tty) std::fputc('\n', stderr);
        // The summary alone goes to stdout and the messages around it to stderr, so it can be
        // piped or saved by itself.
        std::fputs(s.summary().c_str(), stdout);
        // Holds only if no keep-alive at all was answered, which points to missing rows or wrong
        // passwords rather than load. A mix of refused and answered ones falls through to the
        // general result.
        if (s.ka_refused > 0 && s.ka_answered == 0) {
            std::fprintf(stderr,
                         "zorv-gwsim: every keep-alive was refused (%ld: %ld with a name and password the daemon "
                         "does not know, %ld of lines without a zorv row); insert the lines (--db-host ...) and "
                         "have the daemon reload them (zorvctl reload), or check the names and passwords\n",
                         s.ka_refused, s.ka_refused_unknown, s.ka_refused_no_row);
            return 1;
        }
        return s.ka_unanswered == 0 && s.sms_lost == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}
