// Forwarding of a received SMS by e-mail and HTTP, as the gateway's row says.
#include <string>

#include "worker/worker.h"
#include "db/mysql.h"
#include "notify/notify.h"

// The column order is fixed by forwarding_of, which reads the fields by position: change both
// together.
std::string forwarding_query(const std::string& ids) {
    return "select id,report_mail,fwd_mail_enable,report_http,fwd_http_enable,num from zorv where id in (" + ids + ")";
}

std::pair<int, sms_forwarding> forwarding_of(const db_row& row) {
    return {row.integer(0), sms_forwarding{row.text(1), row.integer(2), row.text(3), row.integer(4), row.text(5)}};
}

// Mail and HTTP are decided separately, so one SMS can go out both ways; only the value 1 switches
// either on.
void forward_sms(worker& w, const sms_forwarding& f, std::string_view name, std::string_view srcnum,
                 std::string_view text) {
    const std::string gateway(name);
    const std::string subject = "Zorv(" + gateway + ") received a SMS.";
    if (f.mail_enable == 1) {
        std::string body = "Zorv(Id:" + gateway + ",Number:" + f.num + ") received a SMS.\nNumber:" +
                           std::string(srcnum) + "\nContent:" + std::string(text);
        // A line without its own address falls back to the reports' address. HTTP has no such
        // fallback: an empty URL means nothing is sent.
        send_mail(w, f.report_mail.empty() ? w.report.report_mail : f.report_mail, subject, body);
    }
    if (f.http_enable == 1 && !f.report_http.empty()) send_http(w, f.report_http, name, srcnum, text);
}

std::optional<sms_forwarding> read_forwarding(worker& w, int zorvid) {
    // The statement goes in as an argument of "%s", so a percent sign in it could not act as a
    // format.
    db_result r = db_query_store_result(w.db, "%s", forwarding_query(std::to_string(zorvid)).c_str());
    if (db_row row = db_fetch_row(r)) return forwarding_of(row).second;
    return std::nullopt;
}

// Returns 0 whether or not anything was forwarded.
int check_email_forward_sms(worker& w, int zorvid, std::string_view name, std::string_view srcnum,
                            std::string_view text) {
    if (std::optional<sms_forwarding> f = read_forwarding(w, zorvid)) forward_sms(w, *f, name, srcnum, text);
    return 0;
}
