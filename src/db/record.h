#pragma once
// Facts the daemon must not forget: what a gateway already did (an SMS it
// sent, its error, a quota charge, the close of a message, a recharge card
// used). Each statement writes absolute values by row id, so that writing it
// twice is harmless. A statement that fails because the database is gone, in
// conflict or not ready stays pending, in memory and in the journal file, and
// is written again in order as soon as the database answers.
#include <cstdint>

struct db_state;

// Records one fact: written now (inside the run loop, in the pass's
// transaction) or kept pending. -1 only when the statement itself was refused.
int db_record(db_state& db, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Whether nothing can be recorded now: facts are waiting or the link is lost.
// No new SMS is handed out then.
bool db_recording_blocked(db_state& db);

// The run loop's passes: facts recorded between db_pass_begin and the end of
// the pass go to the database in one transaction, sent together with its
// commit (or before the next statement, which then sees them).
void db_pass_begin(db_state& db);
// Commits the pass's transaction, unless `more_waiting` (more replies are
// already in the socket) and the transaction is still small; then writes what
// is pending when the database may answer again, and appends what is still
// pending to the journal.
void db_pass_end(db_state& db, bool more_waiting);
// After a statement outside db_record failed on the current link: when it
// ended the pass's transaction there (the link's transaction is marked lost),
// the pass's facts are written again or kept pending. db.failure is kept.
void db_pass_recover(db_state& db);
// Whether facts of the pass wait in its open transaction: what follows from
// them must wait for its commit.
bool db_pass_open(const db_state& db);
// Commits the pass's transaction now, if one is open. While its commit is
// under way, facts recorded meanwhile join the next pass, which is open once
// the commit is done (or they are kept pending with the pass's own when it
// failed).
void db_commit_pass(db_state& db);
bool db_pass_committing(const db_state& db);
// The pass a fact recorded now joins, and whether a pass's facts are stored:
// committed, or kept pending (in the journal) after its transaction failed.
uint64_t db_pass_number(const db_state& db);
bool db_pass_stored(const db_state& db, uint64_t pass);
// Sends the pass's facts not sent yet into its open transaction, so that a
// statement after them sees them; the transaction stays open.
void db_send_pass_facts(db_state& db);

// At start-up: the facts a previous worker left in the journal are written
// before anything else (or stay pending until the database takes them).
void db_resume_journal(db_state& db);

// Writes what is pending, if the database may answer again (at most once a
// second after a failure). True when nothing is left pending.
bool db_flush_pending(db_state& db);
