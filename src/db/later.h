#pragma once
// Writes whose outcome nothing waits for, such as a line's keep-alive state:
// kept, and sent together in one round trip and one commit before the next
// statement that goes through db_query or db_query_store_result, or when the
// loop has served what was waiting. So the statements reach the server in
// the order the daemon made them, and a burst of keep-alives costs one round
// trip and one commit instead of one each.
#include <cstddef>
#include <functional>
#include <string>

#include "db/row_update.h"

struct db_state;

// Told how many rows the write's statement matched, or -1 when it failed, and
// the id of the row it inserted (0 for none).
using later_outcome = std::function<void(long matched, unsigned long long insert_id)>;

// Keeps `sql` for the next send; sends at once when many are kept. A write
// with a `key` leaves out the kept write of the same key, all of whose
// columns of the same row it writes again after it (a line's keep-alive state
// written twice in one pass is written once, with its latest values); the
// left-out write's `done` is told this one's outcome, first.
void db_write_later(db_state& db, std::string sql, later_outcome done = {}, const std::string& key = {});
// As db_write_later, for the update of one row by its key. Sent together
// with other writes, a run of such updates of the same shape kept one after
// the other goes as one statement, followed by a read of how many rows of
// each key it found (each update's outcome); alone, or one by one, as
// row_update_statement says.
void db_update_later(db_state& db, row_update u, later_outcome done = {}, const std::string& key = {});
// Sends the writes kept so far: one statement alone; several as one text,
// "start transaction;…;commit", runs of row updates merged. Where that fails,
// they are rolled back and sent one by one, each as db_query sends it.
void db_send_later(db_state& db);
// Whether a few more writes can be kept without sending what is kept.
bool db_later_has_room(const db_state& db);
// How many writes are kept.
size_t db_writes_kept(const db_state& db);
