// Minimal USSD automation until it is built: no plans, no commands.
#include "daemon/worker.h"
#include "ussd/ussd.h"

int auto_ussd_init(worker&) { return 0; }
int auto_ussd_update(worker&) { return 0; }
int auto_ussd_check(worker&) { return 62; }
void ussd_return_check(worker&, std::string_view) {}
int check_return_msg(worker&, std::string_view, int, int, int, std::string_view, int, int) { return -1; }
int auto_get_num_start_check(worker&, std::string_view) { return -1; }
void sms_recharge_return_check(worker&, int, int) {}
