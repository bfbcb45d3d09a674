#pragma once
// Balance and recharge plans: loading them, and the periodic plan pass.
#include <ctime>

struct worker;

// At start-up: spreads the first checks, frees reserved cards, loads the plans.
int auto_ussd_init(worker& w);
// After the front end changed the plans: overdue checks due now, plans reloaded.
int auto_ussd_update(worker& w);
// Loads the plans of table auto_ussd.
int auto_recharge_init(worker& w);
// Traces the time; every 62 seconds, starts the checks and recharges that are due.
void ussd_plan_check(worker& w, time_t now);
// When the next plan pass is due.
time_t ussd_plan_due(const worker& w);
