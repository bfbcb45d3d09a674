#pragma once
// What the worker does while a statement waits for the database: it goes on
// reading its socket. The datagrams read are held, in arrival order, for the
// passes after the wait; a keep-alive held longer than a bound is answered
// from memory meanwhile (the line's state is written when its pass handles
// it), so a database that is slow or hung leaves no line unanswered. What
// depends on the database waits for its pass.
#include <chrono>

struct worker;

// Keep-alives held this long while the database is busy are answered from memory.
inline constexpr auto keepalive_answer_bound = std::chrono::milliseconds(300);

// Makes every wait of the worker's statements go through wait_serving_lines.
void serve_lines_while_db_waits(worker& w);

// Waits until `fd` is ready for `events`, at most `timeout_ms` (-1: no
// limit), holding datagrams and answering keep-alives as said above; the
// ready bits, or 0 after the whole time-out.
short wait_serving_lines(worker& w, int fd, short events, int timeout_ms);
