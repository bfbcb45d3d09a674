#pragma once
// Commands to gateways, repeated until answered with their send id.
#include <list>
#include <string_view>
#include <ctime>

struct worker;
struct background_cmd;

// Queues `word` (with `arg` when not null) for gateway `id`; -1 when the registry lacks it.
int background_cmd_calloc(worker& w, int id, const char* word, const char* arg, int delay);
// Transmits the due commands: those whose gateway has been silent for their
// interval up to `heard` (everything that arrived before it has been read).
void background_cmd_check(worker& w, time_t heard);
// The first second at which background_cmd_check sends a command; no_timer when none is queued.
time_t background_cmd_due(const worker& w);
// Drops the first command whose send id the datagram carries as its second word.
void background_msg_check(worker& w, std::string_view text);
