#pragma once
// Inside the database layer: sending one statement, timed and reported.
#include <cstdarg>
#include <string>

struct db_state;

std::string vformat(const char* fmt, va_list ap);

// "large query" above the edition's threshold, then "cost: …, ok:[…]".
void report_cost(db_state& db, const char* function, long us, const std::string& sql);

// Whether statements can go through the current link now, connecting it
// again (at most once a second) when it was lost.
bool db_link_usable(db_state& db);

// Sends one statement whole; 0 on success, -1 on failure (reported, its kind
// in db.failure). Outside a transaction, a conflict is tried again after a
// short pause, and a read that lost its connection once more on a new one.
int send_statement(db_state& db, const char* function, const std::string& sql, bool read);
