#pragma once
// E-mail reports about gateways and forwarding of received SMS.
#include <string_view>

struct worker;

int report_init(worker& w);
int report_check(worker& w, int force);
// When report_check next looks at the lines.
time_t report_due(const worker& w);
int check_email_forward_sms(worker& w, int zorvid, std::string_view name, std::string_view srcnum,
                            std::string_view text);
int send_mail(worker& w, std::string_view to, std::string_view subject, std::string_view body);
int send_http(worker& w, std::string_view url, std::string_view name, std::string_view srcnum,
              std::string_view text);
