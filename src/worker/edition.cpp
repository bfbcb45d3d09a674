/*
 * Turns a policy's connection_use into a connection: the shared case gives an empty one, the two
 * own cases differ only in character set.
 */
#include "worker/edition.h"

#include "worker/worker.h"
#include "db/mysql.h"

db_connection open_own_connection(worker& w, connection_use use) {
    switch (use) {
        case connection_use::shared: return {};
        case connection_use::own_configured: return db_open_private(w.db, w.cfg.charset);
        case connection_use::own_full_utf8: return db_open_private(w.db, shared_charset);
    }
    return {};
}
