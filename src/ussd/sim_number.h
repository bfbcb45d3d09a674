#pragma once
// SIM number detection for lines that report no number.
#include <string_view>

struct worker;
struct ussd_cmd;

// Starts the SIM number query for a gateway that reports no number.
int auto_get_num_start_check(worker& w, std::string_view name);
// Hands the number cut out of an answer to the gateway; -1 when there is none.
int get_num(worker& w, int zorvid, int provider, std::string_view text);
// What becomes of the answer of a number query (kind 8).
void number_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text);
