// The client library's non-blocking calls, driven to their end through the
// layer's waiter.
#include "db/waiting.h"

#include <cerrno>
#include <poll.h>

#include "db/db_state.h"

namespace {

// The time-out flag has no poll bit and is left out here; wait_for_server turns it into a time
// limit. A status of MYSQL_WAIT_READ | MYSQL_WAIT_TIMEOUT gives just POLLIN.
short poll_bits(int status) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    return events;
}

// The way back from poll bits to the library's flags. Zero ready bits mean the time ran out, and
// the time-out flag is then returned alone; POLLIN | POLLOUT gives the read and write flags
// together.
int wait_status(short ready) {
    if (ready == 0) return MYSQL_WAIT_TIMEOUT;
    int status = 0;
    // A hang-up or an error is read, and the call finds it.
    if (ready & (POLLIN | POLLHUP | POLLERR)) status |= MYSQL_WAIT_READ;
    if (ready & POLLOUT) status |= MYSQL_WAIT_WRITE;
    if (ready & POLLPRI) status |= MYSQL_WAIT_EXCEPT;
    return status;
}

short wait_alone(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n;
    // A signal ends poll with EINTR; asking again keeps it from being taken for a failure below.
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // A failed poll is returned as POLLERR, which wait_status turns into readable, so the
    // library's call goes on and meets the trouble itself. Zero stays zero, the time-out.
    return n <= 0 ? static_cast<short>(n < 0 ? POLLERR : 0) : p.revents;
}

// Waits for what the call's `status` asks, through the waiter.
int wait_for_server(db_state& db, MYSQL* h, int status) {
    // Asked anew at each wait, since the socket may change while the library is still connecting.
    int fd = mysql_get_socket(h);
    short events = poll_bits(status);
    // The library's time-out value counts only when the status carries the time-out flag;
    // otherwise -1 waits without limit.
    int timeout_ms = status & MYSQL_WAIT_TIMEOUT ? static_cast<int>(mysql_get_timeout_value_ms(h)) : -1;
    short ready = db.waiter ? db.waiter(fd, events, timeout_ms) : wait_alone(fd, events, timeout_ms);
    return wait_status(ready);
}

// Drives a started call to its end: `go_on(status)` continues it after a wait.
template <class GoOn>
void finish(db_state& db, MYSQL* h, int status, GoOn go_on) {
    while (status != 0) status = go_on(wait_for_server(db, h, status));
}

}  // namespace

MYSQL* wait_connect(db_state& db, MYSQL* h, const char* host, const char* user, const char* password,
                    const char* dbname, unsigned port, unsigned long flags) {
    MYSQL* ret = nullptr;
    int status = mysql_real_connect_start(&ret, h, host, user, password, dbname, port, nullptr, flags);
    // The lambda holds `ret` by reference: the library fills it when the call ends, at the start
    // or in a later continuation, so it is read only after finish returns. Null then means the
    // connection failed.
    finish(db, h, status, [&](int s) { return mysql_real_connect_cont(&ret, h, s); });
    return ret;
}

int wait_real_query(db_state& db, MYSQL* h, const std::string& sql) {
    int ret = 0;
    // Passed with its length, so the statement may hold zero bytes; `sql` must stay unchanged
    // until finish returns.
    int status = mysql_real_query_start(&ret, h, sql.data(), sql.size());
    finish(db, h, status, [&](int s) { return mysql_real_query_cont(&ret, h, s); });
    return ret;
}

int wait_query(db_state& db, MYSQL* h, const char* sql) {
    int ret = 0;
    int status = mysql_query_start(&ret, h, sql);
    finish(db, h, status, [&](int s) { return mysql_query_cont(&ret, h, s); });
    return ret;
}

// Null stands for a failure as well as for a statement without a result set; the connection's
// error number tells them apart.
MYSQL_RES* wait_store_result(db_state& db, MYSQL* h) {
    MYSQL_RES* ret = nullptr;
    int status = mysql_store_result_start(&ret, h);
    finish(db, h, status, [&](int s) { return mysql_store_result_cont(&ret, h, s); });
    return ret;
}

int wait_next_result(db_state& db, MYSQL* h) {
    int ret = 0;
    int status = mysql_next_result_start(&ret, h);
    finish(db, h, status, [&](int s) { return mysql_next_result_cont(&ret, h, s); });
    return ret;
}

// Turns the library's result round: its 0 for success becomes true, whereas the int calls here
// hand on 0 for success.
bool wait_rollback(db_state& db, MYSQL* h) {
    my_bool ret = 0;
    int status = mysql_rollback_start(&ret, h);
    finish(db, h, status, [&](int s) { return mysql_rollback_cont(&ret, h, s); });
    return ret == 0;
}

int wait_set_character_set(db_state& db, MYSQL* h, const char* charset) {
    int ret = 0;
    int status = mysql_set_character_set_start(&ret, h, charset);
    finish(db, h, status, [&](int s) { return mysql_set_character_set_cont(&ret, h, s); });
    return ret;
}
