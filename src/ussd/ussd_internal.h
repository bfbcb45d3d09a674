#pragma once
// Functions the parts of the USSD automation call among themselves.
#include <string>
#include <string_view>
#include <ctime>

struct worker;
struct ussd_cmd;
struct recharge_plan;
struct ka_entry;

// Command queue.
// What a new command needs besides its text, gateway and kind.
struct ussd_request {
    std::string_view cmd{};
    std::string_view name{}, password{};
    int zorvid = 0;
    int provider = 0;
    std::string_view host{};
    int port = 0;
    int kind = 0;
    std::string_view card{};
    int card_id = 0;
    std::string_view ok_text{}, ok_text2{};
    int group_id = 0;
    int disconnect = 0;
    int delay = 0;
    int reset_remain = 0;
    int auto_id = 0;
};
// Queues a command; none when nothing was queued or a command sent at once failed.
ussd_cmd* auto_ussd_calloc(worker& w, const ussd_request& r);
int ussd_delay_send(worker& w, ussd_cmd& cmd, int delay);
int ussd_send(worker& w, ussd_cmd& cmd);
void ussd_delay_check(worker& w, time_t now);
void ussd_timeout_check(worker& w, time_t now);
int ussd_save(worker& w, int ok, int kind, std::string_view cmd, std::string_view text, std::string_view name,
              std::string_view card, int recharge_ok);
void auto_ussd_free(worker& w, ussd_cmd& cmd);
// Marks a card free (0), reserved (2) or used (1).
void set_card_state(worker& w, int card_id, int used);
// The registry entry of a gateway when it has an address to send to.
ka_entry* reachable_gateway(worker& w, int zorvid);

// Plans.
int auto_recharge_init(worker& w);
int update_next_fixed_time(worker& w, int id, std::string_view fixed_time);
int remain_count_day_check(worker& w, time_t now);
int add_bal_cmd(worker& w, int provider, int zorvid);
int add_sms(worker& w, std::string_view text, std::string_view number, int zorvid, int provider, int delay);
int add_sms0(worker& w, std::string_view text, std::string_view number, int zorvid, int provider, int delay,
             int resend);

// Reply interpretation.
int check_bal_and_recharge(worker& w, recharge_plan& plan, std::string_view pattern, std::string_view text,
                           int zorvid, std::string_view name, int provider, int after_recharge);
void balance_step_answer(worker& w, const ussd_cmd& cmd, std::string_view text);
void secondary_answer(worker& w, const ussd_cmd& cmd, const recharge_plan& plan, int ok, std::string_view text);

// Recharge.
struct recharge_order {
    int type = 0;
    int zorvid = 0;
    int provider = 0;
    int relay_zorvid = 0;
    std::string_view prefix{}, suffix{}, ok_text{}, ok_text2{}, sms_num{};
    int reset_remain = 0;
};
int do_recharge(worker& w, const recharge_order& o);
recharge_order recharge_order_of(const recharge_plan& plan, int zorvid, int provider);
int add_recharge_sms(worker& w, std::string_view text, std::string_view number, int zorvid, int provider,
                     int card_id, std::string_view card);
void recharge_answer(worker& w, const ussd_cmd& cmd, recharge_plan* plan, int ok, std::string_view text);

// SIM number detection.
int get_num(worker& w, int zorvid, int provider, std::string_view text);
void number_answer(worker& w, const ussd_cmd& cmd, int ok, std::string_view text);
