#pragma once
// Inside the database layer: statements sent over the current link, timed and
// reported, and the transaction open on that link. Only this code changes the
// transaction state (db_state::in_transaction, db_link::transaction): a
// statement that fails for a connection or a conflict while a transaction is
// open on its link marks it lost there, and the code above reads the mark.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>
#include <mysql.h>

struct db_state;

std::string vformat(const char* fmt, va_list ap);

// "large query" above the edition's threshold, then "cost: …, ok:[…]", for a
// statement sent at `start`.
void report_cost(db_state& db, const char* function, std::chrono::steady_clock::time_point start,
                 const std::string& sql);

// Whether statements can go through the current link now, connecting it
// again (at most once a second) when it was lost.
bool db_link_usable(db_state& db);

// One try of a statement sent whole: 0 when the server took it; otherwise
// reported as `function`, its kind in db.failure.
int send_once(db_state& db, const char* function, const std::string& sql);
// The rows of the statement just sent could not be fetched: a failed try.
void fetch_failed(db_state& db, const char* function, const std::string& sql);
// After failed try number `attempt` (from 0): whether to send the statement
// again. Never inside a transaction; after a conflict, after a short pause;
// a read that lost its connection, once more over a new one.
bool send_again(db_state& db, size_t attempt, bool read);
// The pause before try `attempt` + 1 after a conflict; false when none is left.
bool pause_after_conflict(size_t attempt);

// A statement without a result set, tried again where that is safe, timed and
// reported as `function`. 0 on success, -1 on failure.
int run_statement(db_state& db, const char* function, const std::string& sql);

// What one statement of several sent together did.
struct statement_outcome {
    long matched = -1;                 // rows matched; -1 when it failed or did not run
    unsigned long long insert_id = 0;  // the row it inserted, 0 for none
};
// What the statement just run on the current link did.
statement_outcome last_outcome(db_state& db);
// The statements as one text, ';' between them.
std::string joined(const std::vector<std::string>& statements);
// Sends `statements` as one text, in one round trip, and reads every result,
// reported as `function`: false when one failed (the server ran none after
// it, and the link's open transaction is then marked lost). `done` gets
// the outcome of each statement that ran.
// The rows of statements that give them are stored in `rows`, in order, when
// it is given (the caller frees them, also after a failure).
bool run_together(db_state& db, const char* function, const std::vector<std::string>& statements,
                  std::vector<statement_outcome>& done, std::vector<MYSQL_RES*>* rows = nullptr);

// The layer's own transaction bounds: reported only when they fail.
bool begin_quietly(db_state& db);
bool commit_quietly(db_state& db);
// The caller's own "start transaction" ran: the statements sent from now on
// are inside it, until end_transaction or roll_back.
void transaction_begun(db_state& db);
// The statements sent from now on are inside the transaction open on the
// link, which their caller writes again whole: none is tried again, and once
// one failed for a connection or a conflict the rest are refused.
void join_transaction(db_state& db);
void leave_transaction(db_state& db);
// The caller's "commit" was sent: no transaction is open any more.
void end_transaction(db_state& db);
// Rolls back what is open on the current link, if it is still connected.
void roll_back(db_state& db);
// Whether the statements sent now are inside a transaction that was lost.
bool transaction_broken(const db_state& db);
