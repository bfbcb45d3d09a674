#pragma once
// What the worker does while a statement waits for the database: it goes on
// reading its socket. The datagrams read are held, in arrival order, for the
// passes after the wait. A keep-alive that memory answers as its handler
// would without waiting for its write (an unknown line, a row gone, a line
// whose row says already what it writes but the times) is answered as it is
// read; any other held longer than a bound (keepalive_answer_bound), or
// handled but waiting that long for its write, is answered from memory then.
// The line's state is written when its pass handles it, so a database that
// is slow, far or hung leaves no line waiting. What depends on the database
// waits for its pass. While the writes at a pass's end wait, the datagrams
// that need no statement of their own (keep-alives, received SMS) are
// handled at once instead of held, so the next pass's work is done while
// this one's round trips are under way.
#include <chrono>

struct worker;

// Makes every wait of the worker's statements go through wait_serving_lines.
void serve_lines_while_db_waits(worker& w);

// Waits until `fd` is ready for `events`, at most `timeout_ms` (-1: no
// limit), holding datagrams and answering keep-alives as said above; the
// ready bits, or 0 after the whole time-out.
short wait_serving_lines(worker& w, int fd, short events, int timeout_ms);

// In a busy pass (several keep-alives wait for their kept writes, or other
// writes go with theirs), the keep-alives whose writes change nothing in
// their rows but the times are answered now, as the writes leave, so that a
// busy pass does not hold its lines for the database's round trip. A
// keep-alive alone in its pass, and one whose write brings its line online or
// changes its row, waits for its write, so that whoever reads the row after
// the answer finds what it said.
void answer_keepalives_of_a_busy_pass(worker& w);
