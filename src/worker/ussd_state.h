#pragma once
// Worker state of the USSD automation: queued commands and loaded plans.
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <ctime>
#include <netinet/in.h>

struct worker;

// What a queued USSD command is for; the number is stored in USSD.type.
enum ussd_kind {
    kind_exit = 0,            // "USSDEXIT": closes the session
    kind_balance = 1,         // balance check, first step
    kind_recharge_card = 2,   // card dialled on the line itself
    kind_recharge_relay = 3,  // line's number dialled on another gateway
    kind_secondary1 = 4,      // ussd2 after a recharge
    kind_secondary2 = 5,      // ussd22
    kind_balance_after = 6,   // balance check after a recharge, first step
    kind_balance_step2 = 7,
    kind_number = 8,          // SIM number query
    kind_card_step2 = 9,      // second step of kind 2
    kind_relay_step2 = 10,    // second step of kind 3, always sent at once
    kind_balance_step3 = 12,
    kind_balance_step4 = 13,
};

struct ussd_cmd;

// What becomes of a command when it leaves the queue, chosen by whoever queues it.
struct ussd_completion {
    // The gateway's answer (ok 0 when it reports a failure), before the command
    // leaves the queue. None: the answer is stored as it came.
    std::function<void(worker& w, const ussd_cmd& cmd, int ok, std::string_view text)> answered{};
    // The command was not answered in time or could not be sent; called first.
    std::function<void(worker& w, const ussd_cmd& cmd)> dropped{};
};

struct ussd_cmd {
    int auto_id = 0;          // auto_ussd row of a balance check, 0 when none
    std::string cmd;          // at most 319 bytes
    std::string line;         // the datagram as sent, at most 319 bytes
    std::string name;         // gateway name, at most 63 bytes
    std::string password;     // only to mask it in the trace
    int zorvid = 0;
    int target_zorvid = 0;    // relay recharges: the line being recharged
    int provider = 0;
    int target_provider = 0;
    int group_id = 0;
    int card_id = 0;
    int kind = 0;
    std::string card;
    sockaddr_in addr{};
    int send_id = 0;
    time_t due = 0;           // delayed send pending when not 0
    time_t sent = 0;          // 0 until sent
    std::string ok_text, ok_text2;
    int disconnect = 0;
    int reset_remain = 0;
    ussd_completion done;
};

// One loaded plan of table auto_ussd.
struct recharge_plan {
    int plan_type = 0;        // 0 USSD answers, 1 SMS answers, 2 fixed time, 3 remaining time
    std::string match_chars;  // balance patterns separated by '|'
    std::string zero_chars;
    float bal_limit = 0;      // single precision, like every balance read
    std::string recharge_prefix, recharge_suffix;
    int prov_id = 0;
    int group_id = 0;
    std::string send_sms;
    int recharge_type = 0;    // 0 card by USSD, 1 relay USSD, 2 card by SMS
    int recharge_ussd1_zorv = 0;
    std::string recharge_ok_r, recharge_ok_r2;
    std::string re_step2_cmd, re_step2_ok_r;
    int disable_if_low_bal = 0;
    int disable_callout_when_bal = 0;
    std::string ussd2, ussd2_ok_match, ussd22, ussd22_ok_match;
    std::string send_mail2;
    int disable_if_ussd2_undone = 0;
    int recharge_limit = 0;
    std::string send_email;
    std::string send_sms2;
    int sms_report_zorv = 0;
    std::string recharge_sms_num;
    int auto_reset_remain_enable = 0;
    int remain_set = 0;
    int id = 0;
    int tries = 0;            // recharge attempts left after a low balance
};

struct ussd_state {
    std::list<ussd_cmd> auto_ussd_head;          // newest first
    std::list<recharge_plan> auto_recharge_head; // first match wins
    time_t auto_check_time = 0;                  // last plan pass
};
