// zorvctl sends ID: one message and its send log.
#include <cstdlib>

#include "commands.h"
#include "database.h"
#include "json.h"
#include "table.h"

namespace zorvctl {

namespace {

// A send-log row's state: confirmed by a line (`over`=1), an error code
// reported by a line, or neither yet.
const char* send_state(long long over, long long error) {
    // Confirmation wins over an error code: a row with `over` 1 and a nonzero error is
    // "confirmed".
    if (over == 1) return "confirmed";
    if (error != 0) return "error";
    return "unsent";
}

// The message's `over` has its own scale: 1 means sending here, but confirmed in a send-log row.
const char* message_state(long long over) {
    switch (over) {
        case 0: return "waiting";
        case 1: return "sending";
        case 2: return "finished";
        default: return "unknown";
    }
}

}  // namespace

outcome sends_command(const invocation& inv, const settings& s) {
    // Going through a number means only digits and a sign can reach the SQL below; text without
    // leading digits becomes 0.
    long long id = std::atoll(inv.args[0].c_str());
    database db(s);
    db_rows message = db.query("select `over`,total,msg,type from message where id=" + std::to_string(id));
    if (message.empty()) throw failure(failed, "no message " + std::to_string(id));
    // The left join keeps log rows whose zorvid matches no line; their name is NULL and shows as
    // "-" in the table and null in JSON.
    db_rows rows = db.query(
        "select s.telnum,z.name,s.`over`,s.sms_no,s.error_no,s.time from sends s left join zorv z on z.id=s.zorvid "
        "where s.messageid=" + std::to_string(id) + " order by s.id");

    // A NULL `over` becomes -1, which message_state reports as "unknown" instead of passing it off
    // as waiting.
    const char* state = message_state(integer_or(message[0][0], -1));
    long long total = integer_or(message[0][1], 0);
    int confirmed = 0, errors = 0, unsent = 0;
    outcome o;
    // The JSON and the table are filled in the same loop, which also makes the counts; only one of
    // the two is printed.
    json_writer j;
    table t({"NUMBER", "LINE", "STATE", "SMS NO>", "ERROR>", "TIME"});
    j.begin_object().key("message").begin_object();
    j.key("id").value(static_cast<int64_t>(id)).key("state").value(state);
    j.key("type").value(static_cast<int64_t>(integer_or(message[0][3], 0)));
    j.key("sms_per_number").value(static_cast<int64_t>(total)).key("text").value(message[0][2]);
    j.end_object().key("sends").begin_array();
    for (const auto& r : rows) {
        long long over = integer_or(r[2], 0), error = integer_or(r[4], 0), sms_no = integer_or(r[3], 0);
        // The counter in the next statement repeats send_state's tests in the same order. Change
        // them together, or the totals will disagree with the states listed.
        const char* st = send_state(over, error);
        (over == 1 ? confirmed : error != 0 ? errors : unsent)++;
        j.begin_object().key("number").value(text_or(r[0], "")).key("line").value(r[1]).key("state").value(st);
        // The number is given only for a confirmed row, so a stored value on an unconfirmed one
        // shows as null here and "-" in the table.
        j.key("sms_no").value(over == 1 ? std::optional<int64_t>(sms_no) : std::nullopt);
        // This depends on the code alone, so a confirmed row with a nonzero error still shows it.
        j.key("error").value(error != 0 ? std::optional<int64_t>(error) : std::nullopt);
        j.key("time").value(r[5]).end_object();
        t.add({text_or(r[0], ""), text_or(r[1], "-"), st, over == 1 ? std::to_string(sms_no) : "-",
               error != 0 ? std::to_string(error) : "-", text_or(r[5], "-")});
    }
    j.end_array().end_object();
    if (inv.json) {
        o.out = j.str();
        return o;
    }
    // Each row falls in exactly one of the three counts, so they add up to the number of rows: 5
    // rows might read 3 confirmed, 1 error, 1 unsent.
    o.out = "message " + std::to_string(id) + ": " + state + ", " + std::to_string(rows.size()) + " numbers (" +
            std::to_string(confirmed) + " confirmed, " + std::to_string(errors) + " error, " +
            std::to_string(unsent) + " unsent), " + std::to_string(total) + " SMS per number\n";
    // A message without log rows is no failure; it prints the summary with zero counts and no
    // table.
    if (!rows.empty()) o.out += t.render();
    return o;
}

}  // namespace zorvctl
