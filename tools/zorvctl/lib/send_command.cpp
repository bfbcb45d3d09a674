// zorvctl send: queue a message for explicit numbers as the front end does,
// then have the daemon run its scheduler.
//
// The message is of type 4: the numbers in `tel`, the provider's id in
// `prov` (the daemon reads the provider's prefixes from its prov row and
// queues the numbers for that provider's online lines), and `zorvid` pinning
// it to one line (0: any line of the provider). `total` is the SMS per
// number for the text's length; `crontime` now, so the message is due at once.
#include <ctime>

#include "commands.h"
#include "daemon_link.h"
#include "database.h"
#include "json.h"
#include "numbers.h"
#include "sms_parts.h"

namespace zorvctl {

namespace {

constexpr int explicit_numbers = 4;
constexpr size_t longest_text = 3499;   // the daemon sends no more of a text

struct target {
    int provider = 0;
    int line_id = 0;   // 0: any line of the provider
};

target choose_target(const invocation& inv, database& db) {
    target t;
    if (inv.line) {
        db_rows r = db.query("select id,provider from zorv where name='" + db.esc(*inv.line) +
                             "' order by id desc limit 1");
        if (r.empty()) throw failure(failed, "no line named " + *inv.line + " in table zorv");
        t.line_id = static_cast<int>(integer_or(r[0][0], 0));
        t.provider = static_cast<int>(integer_or(r[0][1], 0));
    } else if (inv.provider) {
        t.provider = *inv.provider;
    } else {
        db_rows r = db.query("select id from prov order by id limit 2");
        if (r.empty()) throw failure(failed, "table prov is empty: the daemon sends only to numbers of a known provider");
        if (r.size() > 1) throw failure(usage, "several providers in table prov: give --provider ID or --line NAME");
        t.provider = static_cast<int>(integer_or(r[0][0], 0));
    }
    if (db.query("select id from prov where id=" + std::to_string(t.provider)).empty())
        throw failure(failed, "provider " + std::to_string(t.provider) +
                                  " has no row in table prov: the daemon would not queue its numbers");
    return t;
}

}  // namespace

outcome send_command(const invocation& inv, const settings& s) {
    std::vector<std::string> numbers = parse_numbers(inv.args[0]);
    const std::string& text = inv.args[1];
    if (text.empty()) throw failure(usage, "the text is empty");
    if (text.size() > longest_text)
        throw failure(usage, "the text has " + std::to_string(text.size()) + " bytes; the daemon sends at most " +
                                 std::to_string(longest_text));
    database db(s);
    target t = choose_target(inv, db);
    int total = sms_per_number(text);
    std::string tel = join_numbers(numbers);
    unsigned long long id = db.execute(
        "insert into message(userid,type,msg,tel,prov,zorvid,total,crontime) values(0," +
        std::to_string(explicit_numbers) + ",'" + db.esc(text) + "','" + db.esc(tel) + "','" +
        std::to_string(t.provider) + "'," + std::to_string(t.line_id) + "," + std::to_string(total) + "," +
        std::to_string(static_cast<long long>(std::time(nullptr))) + ")");

    auto answer = ask_daemon(s.phpport, "CRON");
    bool started = answer && *answer == "OK";
    outcome o;
    if (!started) {
        o.status = failed;
        o.error = not_answering(s.phpport, "CRON") + "; the message waits for its next scheduler run";
    }
    if (inv.json) {
        json_writer j;
        j.begin_object().key("id").value(static_cast<int64_t>(id));
        j.key("numbers").value(static_cast<int64_t>(numbers.size())).key("sms_per_number").value(total);
        j.key("provider").value(t.provider);
        if (inv.line) j.key("line").value(*inv.line);
        else j.key("line").null();
        j.key("scheduler_started").value(started).end_object();
        o.out = j.str();
        return o;
    }
    o.out = "message " + std::to_string(id) + " queued: " + std::to_string(numbers.size()) + " number" +
            (numbers.size() == 1 ? "" : "s") + ", " + std::to_string(total) + " SMS each, provider " +
            std::to_string(t.provider) + (inv.line ? ", line " + *inv.line : std::string()) + "\n";
    if (started) o.out += "the daemon is running its scheduler; see it with: zorvctl sends " + std::to_string(id) + "\n";
    return o;
}

}  // namespace zorvctl
