#pragma once
// Starting the front end's PHP scripts in the background.
struct worker;

// Collects every started script that has ended, without blocking. Where the
// worker ignores SIGCHLD the system has already done so.
void reap_scripts(worker& w);
