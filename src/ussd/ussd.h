#pragma once
// USSD automation: command queue, plans, reply interpretation, recharge, number detection.
#include <string_view>

struct worker;

int auto_ussd_init(worker& w);
int auto_ussd_update(worker& w);
// The periodic checks run after every wait of the loops.
int auto_ussd_check(worker& w);
// Takes a gateway's "USSD ..." answer.
void ussd_return_check(worker& w, std::string_view text);
// Reads an answer (kind 0 USSD, 1 SMS) against the plans; 0 when a plan took it.
int check_return_msg(worker& w, std::string_view text, int type, int zorvid, int provider,
                     std::string_view name, int group_id, int after_recharge);
// Starts the SIM number query for a gateway that reports no number.
int auto_get_num_start_check(worker& w, std::string_view name);
// Called by the send protocol for every recorded send result (1 sent, 0 failed);
// acts only on recharge SMS.
void sms_recharge_return_check(worker& w, int sendid, int ok);
