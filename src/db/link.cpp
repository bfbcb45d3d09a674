#include "db/link.h"

#include <errmsg.h>
#include <mysqld_error.h>

db_failure classify_error(unsigned error_number) {
    switch (error_number) {
        case 0: return db_failure::none;
        case CR_CONNECTION_ERROR: case CR_CONN_HOST_ERROR: case CR_SERVER_GONE_ERROR: case CR_SERVER_LOST:
        case CR_COMMANDS_OUT_OF_SYNC: case CR_SERVER_LOST_EXTENDED:
        case ER_UNKNOWN_COM_ERROR:     // a cluster node that is not ready refuses every statement
        case ER_SERVER_SHUTDOWN: case ER_CONNECTION_KILLED: case ER_QUERY_INTERRUPTED:
            return db_failure::connection;
        case ER_LOCK_DEADLOCK: case ER_LOCK_WAIT_TIMEOUT:
            return db_failure::conflict;
        default:
            // Every other client-side error is a broken connection too.
            return error_number >= 2000 && error_number < 3000 ? db_failure::connection : db_failure::other;
    }
}
