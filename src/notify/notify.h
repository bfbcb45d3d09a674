#pragma once
// E-mail reports about gateways and forwarding of received SMS.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct worker;
class db_row;

int report_init(worker& w);
int report_check(worker& w, int force);
// When report_check next looks at the lines.
time_t report_due(const worker& w);
// How a line forwards the SMS it receives (its row of zorv).
struct sms_forwarding {
    std::string report_mail;   // empty: the reports' address
    int mail_enable = 0;       // 1: by e-mail
    std::string report_http;
    int http_enable = 0;       // 1: by HTTP to report_http
    std::string num;           // the line's number, for the mail
};
// The statement that reads the forwarding of the lines `ids` ("3,5,8"); each
// of its rows read by forwarding_of: the line's id and its forwarding.
std::string forwarding_query(const std::string& ids);
std::pair<int, sms_forwarding> forwarding_of(const db_row& row);
// Forwards a received SMS as the line's forwarding says.
void forward_sms(worker& w, const sms_forwarding& f, std::string_view name, std::string_view srcnum,
                 std::string_view text);
// The line's forwarding, read now; none for a line without a row.
std::optional<sms_forwarding> read_forwarding(worker& w, int zorvid);
// Reads the line's forwarding, then forwards (nothing for a line without a row).
int check_email_forward_sms(worker& w, int zorvid, std::string_view name, std::string_view srcnum,
                            std::string_view text);
int send_mail(worker& w, std::string_view to, std::string_view subject, std::string_view body);
int send_http(worker& w, std::string_view url, std::string_view name, std::string_view srcnum,
              std::string_view text);
