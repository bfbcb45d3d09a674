/*
 * Closes the worker's socket with the worker; a negative descriptor is skipped.
 */
#include "daemon/worker.h"

#include <unistd.h>

worker::~worker() {
    if (phpsock >= 0) close(phpsock);
}
