// zorvctl lines: one row per line of table zorv.
#include <cstdio>
#include <ctime>
#include <map>

#include "commands.h"
#include "database.h"
#include "json.h"
#include "table.h"

namespace zorvctl {

namespace {

// SMS today: what the send log holds as confirmed today (each number counts
// its message's SMS per number), beside the daily quota (count_limit_d, -1:
// none) and what is left of it (remain_count_d).
constexpr const char* lines_query =
    "select z.name,z.alive,z.`signal`,z.gsm_status,z.num,z.keepalive_time_t,z.count_limit_d,z.remain_count_d,"
    "z.bal,z.bal_time,"
    "(select coalesce(sum(s.total),0) from sends s where s.zorvid=z.id and s.`over`=1 and s.time>=curdate()) "
    "from zorv z order by z.id";

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

// What the daemon wrote of each paced line (table line_pacing): when its rest
// ends, its SMS of the hour and distinct recipients in its window, each
// beside its cap (0: none), as of the line's last SMS or rest. Keyed by the
// line's name; empty where pacing was never on (or the table is missing).
struct pace_row {
    long long rest_until = 0, hour_sms = 0, hour_cap = 0, recipients = 0, recipient_cap = 0, recipient_days = 0;
};

std::map<std::string, pace_row> read_pacing(database& db) {
    std::map<std::string, pace_row> rows;
    db_rows present = db.query(
        "select count(*) from information_schema.tables where table_schema=database() and table_name='line_pacing'");
    if (present.empty() || integer_or(present[0][0], 0) == 0) return rows;
    for (const auto& r : db.query("select z.name,p.rest_until,p.hour_sms,p.hour_cap,p.recipients,p.recipient_cap,"
                                  "p.recipient_days from line_pacing p join zorv z on z.id=p.zorvid")) {
        rows[text_or(r[0], "")] = {integer_or(r[1], 0), integer_or(r[2], 0), integer_or(r[3], 0),
                                   integer_or(r[4], 0), integer_or(r[5], 0), integer_or(r[6], 0)};
    }
    return rows;
}

// "N/CAP", or "N" without a cap.
std::string against_cap(long long n, long long cap) {
    return cap > 0 ? std::to_string(n) + "/" + std::to_string(cap) : std::to_string(n);
}

// The rest's end in local time, "-" when the line does not rest.
std::string rest_text(long long until, long long now) {
    if (until <= now) return "-";
    time_t t = static_cast<time_t>(until);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&t));
    return text;
}

}  // namespace

outcome lines_command(const invocation& inv, const settings& s) {
    database db(s);
    db_rows rows = db.query(lines_query);
    std::map<std::string, pace_row> pacing = read_pacing(db);
    const long long now = static_cast<long long>(std::time(nullptr));
    outcome o;
    json_writer j;
    j.begin_array();
    std::vector<std::string> columns{"NAME", "ONLINE", "SIGNAL", "GSM", "NUMBER", "KEEPALIVE>", "SMS TODAY>", "BALANCE>",
                                     "BALANCE AT"};
    // Pacing columns where any line was paced.
    if (!pacing.empty()) columns.insert(columns.end(), {"RESTS UNTIL", "SMS HOUR>", "RECIPIENTS>"});
    table t(columns);
    for (const auto& r : rows) {
        std::string name = text_or(r[0], "");
        bool online = integer_or(r[1], 0) == 1;
        std::string signal = text_or(r[2], ""), gsm = text_or(r[3], ""), number = text_or(r[4], "");
        long long seen = integer_or(r[5], 0);
        long long age = seen > 0 ? now - seen : -1;   // -1: never
        long long limit = integer_or(r[6], -1), left = integer_or(r[7], -1), today = integer_or(r[10], 0);
        bool has_balance = r[9].has_value();   // a balance was read at bal_time
        double balance = std::strtod(text_or(r[8], "0").c_str(), nullptr);
        if (inv.json) {
            j.begin_object();
            j.key("name").value(name).key("online").value(online).key("signal").value(signal);
            j.key("gsm_status").value(gsm).key("number").value(number);
            auto count = [&](const char* key, long long v) {
                j.key(key);
                if (v >= 0) j.value(static_cast<int64_t>(v));
                else j.null();
            };
            count("keepalive_age_seconds", age);
            count("sms_today", today);
            count("quota_day", limit);
            count("quota_day_left", left);
            j.key("balance");
            if (has_balance) j.value(balance);
            else j.null();
            j.key("balance_time").value(r[9]);
            if (auto p = pacing.find(name); p != pacing.end()) {
                const pace_row& pr = p->second;
                j.key("pacing").begin_object();
                j.key("rest_until");
                if (pr.rest_until > now) j.value(static_cast<int64_t>(pr.rest_until));
                else j.null();
                j.key("hour_sms").value(static_cast<int64_t>(pr.hour_sms));
                j.key("hour_cap").value(static_cast<int64_t>(pr.hour_cap));
                j.key("recipients").value(static_cast<int64_t>(pr.recipients));
                j.key("recipient_cap").value(static_cast<int64_t>(pr.recipient_cap));
                j.key("recipient_days").value(static_cast<int64_t>(pr.recipient_days));
                j.end_object();
            }
            j.end_object();
            continue;
        }
        char bal[64] = "-";
        if (has_balance) std::snprintf(bal, sizeof bal, "%.2f", balance);
        std::vector<std::string> cells{name, online ? "yes" : "no", or_dash(signal), or_dash(gsm), or_dash(number),
                                       age >= 0 ? std::to_string(age) + "s ago" : "never",
                                       std::to_string(today) + "/" + (limit >= 0 ? std::to_string(limit) : "-"), bal,
                                       text_or(r[9], "-")};
        if (!pacing.empty()) {
            auto p = pacing.find(name);
            if (p == pacing.end()) {
                cells.insert(cells.end(), {"-", "-", "-"});
            } else {
                const pace_row& pr = p->second;
                cells.insert(cells.end(), {rest_text(pr.rest_until, now), against_cap(pr.hour_sms, pr.hour_cap),
                                           against_cap(pr.recipients, pr.recipient_cap)});
            }
        }
        t.add(cells);
    }
    j.end_array();
    if (inv.json) o.out = j.str();
    else o.out = rows.empty() ? "no lines in table zorv\n" : t.render();
    return o;
}

}  // namespace zorvctl
