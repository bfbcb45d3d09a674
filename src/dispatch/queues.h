#pragma once
// Number queues of a send run, their send-log rows and the per-line quotas.
#include <string>
#include <string_view>
#include <vector>
#include <ctime>

#include "worker/queue_types.h"

struct worker;
struct zorv_slot;
class db_result;

// Reads whether the server gives the rows of one multi-row insert consecutive
// ids (auto-increment lock mode 0 or 1, increment 1) into w.run.consecutive_ids.
void check_insert_ids(worker& w);

// Queues every number of recipient rows (provider id, number field, entry id,
// level [, gateway pin]). The fifth column, when present, goes to `pin`. The
// send-log rows are written in one transaction, 1,000 rows per statement where
// the server numbers them consecutively.
void calloc_tel(worker& w, db_result& rows, const prov_table& prefixes, int* pin, int total);
// The rows of calloc_tel queued and written, inside the caller's transaction.
void expand_recipients(worker& w, db_result& rows, const prov_table& prefixes, int* pin, int total);

// Queues one number on queue `queue`; -1 without a number, when it repeats the
// queue's head or when its send-log row cannot be written.
int calloc_tel2(worker& w, std::string_view number, int queue, int recvid, int zorvid, int provider, int total);
// Charges the slot's line and gives the slot its next number; -1 when it may
// not or there is none, telpop_wait when nothing can be recorded now (the
// slot's `charge` is what is still to be charged when it goes on).
inline constexpr int telpop_wait = -2;
int telpop(worker& w, zorv_slot& slot, int charge);
// Puts the slot's number back on top of its queue.
void telpush(worker& w, zorv_slot& slot);
// Frees one number with its failed list.
void free_telstr(zorv_slot& slot);
// Frees the slots when given, then every queued number.
void release_all(worker& w, std::vector<zorv_slot>* slots);
// 1 while the slot's line may send more, 0 when a quota is used up, -1 when
// the quotas cannot be read.
int check_sms_remain_count(worker& w, zorv_slot& slot);
// The reads a pass of the loop keeps (quotas, the message's card) forgotten:
// the next pass reads them again.
void forget_pass_reads(worker& w);
// At a result, before the pass records anything: the run's quotas and the
// message's card, when this pass has read neither, in one round trip.
void read_pass_once(worker& w, const zorv_slot& slot);
// The same reads for the next pass of the open send run, sent with this
// pass's commit (none outside a run), and what they gave, kept for it.
std::vector<std::string> next_pass_reads(const worker& w);
// False when they gave nothing (nothing is kept then).
bool keep_next_pass_reads(worker& w, std::vector<db_result>& rows);
// Whether what the pass has read covers a result of the slot: its quotas and
// the message's card (without a card, whose use would be written).
bool pass_reads_cover(worker& w, const zorv_slot& slot);
// At the first check of a new UTC day (the last one is kept in table system),
// every line's daily quota starts again from its limit.
int remain_count_day_check(worker& w, time_t now);
// The first second of the next day, when the daily quotas are renewed.
time_t day_change_due(const worker& w);

// The pieces of a number field split at its commas; a trailing comma adds none.
std::vector<std::string_view> split_numbers(std::string_view field);
// The number as sent: `local` numbers and "+" numbers unchanged, others after `inter`.
std::string full_number(std::string_view piece, const prov_prefix& prefix);
