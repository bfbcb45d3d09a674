// zorvctl lines: one row per line of table zorv.
#include <cstdio>
#include <ctime>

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

}  // namespace

outcome lines_command(const invocation& inv, const settings& s) {
    database db(s);
    db_rows rows = db.query(lines_query);
    const long long now = static_cast<long long>(std::time(nullptr));
    outcome o;
    json_writer j;
    j.begin_array();
    table t({"NAME", "ONLINE", "SIGNAL", "GSM", "NUMBER", "KEEPALIVE>", "SMS TODAY>", "BALANCE>", "BALANCE AT"});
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
            j.end_object();
            continue;
        }
        char bal[64] = "-";
        if (has_balance) std::snprintf(bal, sizeof bal, "%.2f", balance);
        t.add({name, online ? "yes" : "no", or_dash(signal), or_dash(gsm), or_dash(number),
               age >= 0 ? std::to_string(age) + "s ago" : "never",
               std::to_string(today) + "/" + (limit >= 0 ? std::to_string(limit) : "-"), bal, text_or(r[9], "-")});
    }
    j.end_array();
    if (inv.json) o.out = j.str();
    else o.out = rows.empty() ? "no lines in table zorv\n" : t.render();
    return o;
}

}  // namespace zorvctl
