#pragma once
// The message row the scheduler picked, and its recipients turned into queued numbers.
#include <array>
#include <string>
#include <string_view>

#include "worker/queue_types.h"

struct worker;
class db_row;

// Columns 0..16 of the scheduler's pick queries.
picked_message read_picked(const db_row& row);

// The provider prefix table; telhead gets one empty queue per provider id.
prov_table load_prov_prefix(worker& w);

// Queues the recipients of `m` by its type (not 6 or 7); the gateway pin of a
// type-4 message, 0 when none.
int queue_recipients(worker& w, const picked_message& m, const prov_table& prefixes);

// A comma-separated list of ids as integers the daemon formats itself; "0" when empty.
std::string int_list(std::string_view list);
