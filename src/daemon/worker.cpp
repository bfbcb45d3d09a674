#include "daemon/worker.h"

#include <unistd.h>

worker::~worker() {
    if (conn) mysql_close(conn);
    if (phpsock >= 0) close(phpsock);
}
