// Minimal reports until notifications are built: no settings, no mail.
#include "daemon/worker.h"
#include "notify/notify.h"

int report_init(worker&) { return 0; }
int report_check(worker&, int) { return -1; }
int check_email_forward_sms(worker&, int, std::string_view, std::string_view, std::string_view) { return 0; }
int send_mail(worker&, std::string_view, std::string_view, std::string_view) { return 0; }
int send_http(worker&, std::string_view, std::string_view, std::string_view, std::string_view) { return 0; }
