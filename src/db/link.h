#pragma once
// One connection to the database. The client handle lives inside the link, at
// one address for the link's whole life, so that reconnecting it (to the same
// or the next host of the list) keeps every pointer to it valid. Connecting
// it is db/connect.h's.
#include <string>
#include <utility>
#include <mysql.h>

// A transaction on a link: none, open, or lost (a statement that failed for a
// connection or a conflict ended it on the server).
enum class db_transaction { none, open, lost };

struct db_link {
    MYSQL handle{};
    std::string charset;   // selected after every connect
    bool open = false;
    db_transaction transaction = db_transaction::none;

    db_link() = default;
    explicit db_link(std::string cs) : charset(std::move(cs)) {}
    db_link(const db_link&) = delete;
    db_link& operator=(const db_link&) = delete;
    ~db_link() { close(); }
    void close() {
        if (open) mysql_close(&handle);
        open = false;
    }
};

// Why a statement failed, as far as what to do next is concerned.
enum class db_failure {
    none,
    connection,   // the server is gone or not ready: the outcome of a write is unknown
    conflict,     // deadlock, lock wait time-out, cluster certification failure: nothing was written
    other,        // the statement itself was refused: writing it again fails again
};

db_failure classify_error(unsigned error_number);
