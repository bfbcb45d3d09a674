#pragma once
// Balance checks: starting them, reading their answers against the plans, and
// what a low balance leads to; the daemon's own SMS.
#include <string>
#include <string_view>

struct worker;
class db_result;
struct ussd_cmd;
class db_row;

// The leading columns of a plan row (auto_ussd) that a balance check reads, in
// query order: id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,
// group_id,auto_disconnect_after_bal.
enum balance_col : unsigned { p_id, p_crontime, p_prov_id, p_auto_ussd, p_type, p_sms_num, p_sms_msg, p_group_id,
                              p_disconnect };
// Starts the plan's balance query for one line (a zorv row id,name,host,port,
// password): an SMS for plan type 1 or below 0, else the USSD code, whose first
// step is of `kind` (1, or 6 after a recharge).
void start_balance_check(worker& w, const db_row& plan, const db_row& line, int kind, int delay);
// The check after a recharge: the provider's first plan, on the line when it is online.
int add_bal_cmd(worker& w, int provider, int zorvid);

// Reads an answer (kind 0 USSD, 1 SMS) against the plans; 0 when a plan took it.
int check_return_msg(worker& w, std::string_view text, int type, int zorvid, int provider,
                     std::string_view name, int group_id, int after_recharge);
// What becomes of the answers of balance commands (kinds 1, 6, 7, 12, 13) and of
// secondary USSD (4, 5).
void balance_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text);
void secondary_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text);

// Called by the send protocol for every recorded send result (1 sent, 0 failed);
// acts only on recharge SMS. The message's recharge card is read once per pass.
void sms_recharge_return_check(worker& w, int sendid, int ok);
// The read of the message's recharge card, whether this pass read it, and
// keeping what the read gave (for the send run, which reads it with the quotas).
std::string message_card_query(int sendid);
bool message_card_read(const worker& w, int sendid);
void keep_message_card(worker& w, int sendid, db_result& r);

// Queues an SMS of the daemon's own (a type-4 message, due after `delay` seconds).
int add_sms(worker& w, std::string_view text, std::string_view number, int zorvid, int provider, int delay);
