// E-mail reports about gateways: lost registration, GSM logged out, remaining
// time used up. Each gateway is named once per incident, at most 100 names a mail.
#include <string>

#include "worker/worker.h"
#include "db/mysql.h"
#include "log/log.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "notify/scripts.h"

namespace {

// Seconds between two passes, shared by report_check and report_due so that both name the same
// moment.
constexpr time_t pass_interval = 30;
constexpr int names_per_mail = 100;
constexpr size_t report_mail_limit = 63;

// One kind of report as data: run_report handles every kind with the same loop, reaching the
// switch in report_state and the flag in ka_entry through member pointers.
struct report_kind {
    int report_state::*enable;
    const char* subject;
    std::string (*body_prefix)(const report_state&);
    bool (*selected)(const ka_entry&, const report_state&, time_t now);
    // Set by run_report once the gateway is named; while it stays set, selected passes the gateway
    // over.
    bool ka_entry::*reported;
};

// Sent in this order in every pass.
const report_kind report_kinds[] = {
    {&report_state::reg_logout_enable, "Register of Zorv LOGOUT in SMS Server",
     [](const report_state& s) {
         // The limit is held in seconds and shown in minutes: 600 appears as 10.
         return strf("Register of Zorv LOGOUT in SMS Server longer than %d minutes.Zorv ID:",
                     static_cast<int>(s.reg_logout_limit / 60));
     },
     [](const ka_entry& e, const report_state& s, time_t now) {
         // A zero keepalive_time gives no moment to count from, so such a gateway is left out. The
         // comparison is strict: with a last keep-alive at 1000 and a limit of 600, it is selected
         // from 1601, not at 1600.
         return !e.reg_logout_reported && e.keepalive_time != 0 && e.keepalive_time + s.reg_logout_limit < now;
     },
     &ka_entry::reg_logout_reported},
    {&report_state::gsm_logout_enable, "GSM of Zorv LOGOUT in SMS Server",
     [](const report_state& s) {
         return strf("GSM of Zorv LOGOUT in SMS Server longer than %d minutes.Zorv ID:",
                     static_cast<int>(s.gsm_logout_limit / 60));
     },
     [](const ka_entry& e, const report_state& s, time_t now) {
         // The same rule as for registration, counted from gsm_login_time with its own limit and
         // flag.
         return !e.gsm_logout_reported && e.gsm_login_time != 0 && e.gsm_login_time + s.gsm_logout_limit < now;
     },
     &ka_entry::gsm_logout_reported},
    {&report_state::remain_timeout_enable, "Remain Time Out From SMS Server",
     [](const report_state&) { return std::string("Remain Time Out From SMS Server.Zorv ID:"); },
     [](const ka_entry& e, const report_state&, time_t) { return !e.remain_timeout_reported && e.remain_time == 0; },
     &ka_entry::remain_timeout_reported},
};

// Adds the closing full stop to the caller's own string, so run_report must start again from the
// prefix before it collects more names.
void mail_report(worker& w, const report_kind& kind, std::string& body) {
    body += '.';
    send_mail(w, w.report.report_mail, kind.subject, body);
}

// Names every selected gateway once, flags it, and mails the names in groups.
void run_report(worker& w, const report_kind& kind, time_t now) {
    if (!(w.report.*kind.enable)) return;
    const std::string prefix = kind.body_prefix(w.report);
    std::string body = prefix;
    int count = 0;
    for (ka_entry& e : w.kahead) {
        if (!kind.selected(e, w.report, now)) continue;
        if (count > 0) body += ',';
        body += e.name;
        e.*kind.reported = true;
        // A full group is mailed at once: 250 selected gateways give mails of 100, 100 and 50
        // names.
        if (++count == names_per_mail) {
            mail_report(w, kind, body);
            count = 0;
            body = prefix;
        }
    }
    // Sends the last, partly filled group. After exactly 200 names the count is back at 0, so no
    // mail without names follows.
    if (count > 0) mail_report(w, kind, body);
}

}  // namespace

// Returns -1 only when the query gives no result; a result without a row leaves the settings as
// they were and still returns 0.
int report_init(worker& w) {
    time_t now = w.now();
    db_result r = db_query_store_result(
        w.db, "select report_mail,email_report_gsm_logout_enable,email_report_gsm_logout_time_limit,"
           "email_report_reg_logout_enable,email_report_reg_logout_time_limit,"
           "email_report_remain_timeout_enable,email_forward_sms_enable from `system`");
    if (!r) {
        trace(w.log, " init error !\n");
        return -1;
    }
    if (db_row row = db_fetch_row(r)) {
        report_state& s = w.report;
        s.report_mail = row.text(0).substr(0, report_mail_limit);
        // Counts as a check, so the first unforced pass comes 30 seconds after the settings are
        // read.
        s.last_check = now;
        s.gsm_logout_enable = row.integer(1);
        // The table holds minutes, the state seconds. The cast comes before the multiplication, so
        // the product is computed as time_t.
        s.gsm_logout_limit = static_cast<time_t>(row.integer(2)) * 60;
        s.reg_logout_enable = row.integer(3);
        s.reg_logout_limit = static_cast<time_t>(row.integer(4)) * 60;
        s.remain_timeout_enable = row.integer(5);
        s.forward_sms_enable = row.integer(6);
        trace(w.log, "report:%d %ld %d %ld %d %d\n", s.gsm_logout_enable, static_cast<long>(s.gsm_logout_limit),
              s.reg_logout_enable, static_cast<long>(s.reg_logout_limit), s.remain_timeout_enable,
              s.forward_sms_enable);
    }
    return 0;
}

time_t report_due(const worker& w) { return w.report.last_check + pass_interval; }

// Returns -1 when no pass is due yet and 0 after a pass; a non-zero force skips the interval test.
int report_check(worker& w, int force) {
    time_t now = w.now();
    trace(w.log, "check1\n");
    // Comes before the interval test so that ended scripts are collected on every call, not just
    // when a pass is due.
    reap_scripts(w);
    if (!force && now < w.report.last_check + pass_interval) return -1;
    trace(w.log, "check2 :%d %ld %ld\n", force, static_cast<long>(w.report.last_check), static_cast<long>(now));
    w.report.last_check = now;
    // A keep-alive still waiting in the socket is no lost registration.
    time_t heard = read_horizon(w.phpsock, w.clock);
    // The limits are measured against heard, while last_check keeps the real clock. With now 2000,
    // heard 1500, a last keep-alive at 1000 and a limit of 600, nothing is reported yet, since
    // 1600 is not before 1500.
    for (const report_kind& kind : report_kinds) run_report(w, kind, heard);
    return 0;
}
