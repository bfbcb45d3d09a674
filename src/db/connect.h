#pragma once
// Connecting a link: the host list, time-outs, and the readiness of a cluster node.
#include <string>
#include <string_view>
#include <vector>

struct db_link;
struct db_state;

// The hosts of a "$dbhost" value: comma-separated, blanks around them ignored.
std::vector<std::string> split_hosts(std::string_view list);

// Connects `link` to the first host, from the one after the host last used,
// that accepts the connection and, on a cluster node, reports itself ready.
// Every refusal is written as a diagnostic of `function`. False when no host did.
bool connect_link(db_state& db, db_link& link, const char* function);
