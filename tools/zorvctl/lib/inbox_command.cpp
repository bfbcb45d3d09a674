// zorvctl inbox: the last received SMS (table receive), oldest of them first.
#include "commands.h"
#include "database.h"
#include "json.h"
#include "table.h"

namespace zorvctl {

outcome inbox_command(const invocation& inv, const settings& s) {
    database db(s);
    // The inner select takes the newest rows and the outer one turns them back to ascending order:
    // with ids 1 to 5 and a count of 2 it picks 5 and 4, then returns 4 and 5.
    db_rows rows = db.query(
        "select id,time,zorvname,srcnum,srcname,msg from "
        "(select id,time,zorvname,srcnum,srcname,msg from receive order by id desc limit " +
        std::to_string(inv.count) + ") r order by id");
    outcome o;
    // JSON is handled before the empty check, so no messages gives an empty array, not the
    // sentence below.
    if (inv.json) {
        json_writer j;
        j.begin_array();
        for (const auto& r : rows) {
            // A NULL time or text is written as null, while the columns passed through text_or
            // become empty strings.
            j.begin_object().key("id").value(static_cast<int64_t>(integer_or(r[0], 0))).key("time").value(r[1]);
            j.key("line").value(text_or(r[2], "")).key("from").value(text_or(r[3], ""));
            j.key("from_name").value(text_or(r[4], "")).key("text").value(r[5]).end_object();
        }
        j.end_array();
        o.out = j.str();
        return o;
    }
    if (rows.empty()) {
        o.out = "no received SMS\n";
        return o;
    }
    table t({"ID>", "TIME", "LINE", "FROM", "TEXT"});
    for (const auto& r : rows) {
        std::string from = text_or(r[3], "");
        // A NULL name reads as empty in the test, so r[4] holds a value when it is dereferenced.
        if (!text_or(r[4], "").empty()) from += " (" + *r[4] + ")";
        t.add({text_or(r[0], ""), text_or(r[1], "-"), text_or(r[2], ""), from, text_or(r[5], "")});
    }
    o.out = t.render();
    return o;
}

}  // namespace zorvctl
