/*
 * Refreshes the worker's copy of the disable flag from the database, keeping the old value when no
 * row comes back.
 */
#include "worker/worker.h"

#include "db/mysql.h"

void set_disable_status(worker& w) {
    db_result r = db_query_store_result(w.db, "select disable_status from system limit 1");
    if (db_row row = db_fetch_row(r)) w.disable_status = row.integer(0);
}
