// Forwarding of a received SMS by e-mail and HTTP, as the gateway's row says.
#include <string>

#include "worker/worker.h"
#include "db/mysql.h"
#include "notify/notify.h"

int check_email_forward_sms(worker& w, int zorvid, std::string_view name, std::string_view srcnum,
                            std::string_view text) {
    const std::string gateway(name);
    const std::string subject = "Zorv(" + gateway + ") received a SMS.";
    db_result r = db_query_store_result(
        w.db, "select report_mail,fwd_mail_enable,report_http,fwd_http_enable,num from zorv where id=%d", zorvid);
    db_row row = db_fetch_row(r);
    if (!row) return 0;

    if (row.integer(1) == 1) {
        std::string body = "Zorv(Id:" + gateway + ",Number:" + row.text(4) + ") received a SMS.\nNumber:" +
                           std::string(srcnum) + "\nContent:" + std::string(text);
        std::string own = row.text(0);
        send_mail(w, own.empty() ? w.report.report_mail : own, subject, body);
    }
    if (std::string url = row.text(2); row.integer(3) == 1 && !url.empty()) send_http(w, url, name, srcnum, text);
    return 0;
}
