#pragma once
// The registry of lines (kahead): its rebuild from table zorv, lookups, recent
// report serials and the offline marking.
#include <ctime>
#include <string_view>

struct worker;
struct ka_entry;

// Registry rebuild: marks every gateway offline, closes runs left open, reloads kahead.
int zorvka_init(worker& w);

// The first registry entry with exactly this name and password, or none.
ka_entry* find_gateway(worker& w, std::string_view name, std::string_view password);
// The first registry entry with this id, or none.
ka_entry* find_gateway_by_id(worker& w, int id);

// Whether the line's last accepted keep-alive is recent enough for it to count
// as online (the offline marking takes it offline after 92 seconds of silence).
bool line_online(const ka_entry& e, time_t now);

// Whether `serial` is among the entry's five recent serials.
bool serial_seen(const ka_entry& e, int serial);
// Records `serial` as the entry's newest report serial.
void record_serial(ka_entry& e, int serial);

// Offline marking of the gateways silent for more than 92 seconds before
// `heard` (everything that arrived before it has been read).
void zorvka_timeout(worker& w, time_t heard);
