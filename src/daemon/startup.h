#pragma once
// Worker start-up up to the main loop, and the supervisor that restarts workers.

struct worker;
struct edition_policy;

// Start-up steps 1 to 12: configuration, database, registry and settings, socket.
// -1 when the socket cannot be made or bound.
int worker_start(worker& w, int argc, char** argv);

// The worker: start-up, then the main loop until it fails. -1 when it gives up.
// Without `debug` its standard output and error are /dev/null.
int real_main(const edition_policy& policy, bool debug, int argc, char** argv);

// Workers the supervisor has started again after an ended one. The supervisor
// counts them before each fork, so every worker finds the count it started with.
extern unsigned long worker_restarts;

// The program: command line, detaching, supervisor. Never returns normally.
// Every worker it starts runs with `policy`.
int zorvcron_main(const edition_policy& policy, int argc, char** argv);
