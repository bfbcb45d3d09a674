// The automatic send: the front end's settings of table auto, and the one
// waiting type-7 message that follows them.
#include "worker/worker.h"
#include "db/mysql.h"
#include "dispatch/dispatch.h"
#include "log/log.h"
#include "net/field_reader.h"

namespace {

constexpr size_t text_limit = 512;
constexpr size_t number_limit = 32;

// Finished type-7 messages (`over` not 0) stay in the table.
void delete_waiting(worker& w) { db_query(w.db, "delete from message where type=7 and `over`=0"); }

int load_settings(worker& w) {
    db_result r = db_query_store_result(w.db,
                                        "select auto_reply,reply_num_except,reply_msg, auto_send,auto_send_num,"
                                        "auto_send_msg,auto_send_timeout, all_send_num,all_send_msg from auto limit 1");
    // Comes before the row is looked at, so an empty table auto also removes the waiting message,
    // while the settings in memory stay as they were.
    delete_waiting(w);
    db_row row = db_fetch_row(r);
    if (!row) return 0;
    // Settings loaded before are kept and overwritten field by field, so that the old switch and
    // interval can be compared below.
    auto_cfg& a = w.run.auto_send ? *w.run.auto_send : w.run.auto_send.emplace();
    a.auto_reply = row.integer(0);
    a.reply_num_except = cut(row.text(1), text_limit);
    a.reply_msg = cut(row.text(2), text_limit);
    a.auto_send_num = cut(row.text(4), number_limit);
    a.auto_send_msg = cut(row.text(5), text_limit);
    int old_interval = a.auto_send_timeout;
    // The column's minutes become seconds: 5 is stored as 300.
    a.auto_send_timeout = row.integer(6) * 60;
    int on = row.integer(3);
    // A changed switch or a shorter interval re-arms: from 600 to 300 seconds does, from 300 to
    // 600 does not.
    if (a.auto_send != on || a.auto_send_timeout < old_interval) {
        // Set before the call, because change_auto reads the switch, number, text and interval
        // from w.run.
        a.auto_send = on;
        change_auto(w);
    }
    a.auto_send = on;
    a.all_send_num = cut(row.text(7), number_limit);
    a.all_send_msg = cut(row.text(8), text_limit);
    return 0;
}

}  // namespace

int auto_send_init(worker& w) {
    if (w.policy.auto_send_load == connection_use::shared) return load_settings(w);
    db_connection own = open_own_connection(w, w.policy.auto_send_load);
    if (!own) {
        // Without the connection nothing is loaded or deleted, and the caller still gets 0.
        if (w.policy.own_connection_refused) WriteToLog(w.log, w.policy.own_connection_refused);
        return 0;
    }
    // Declared after `own`, so the guard ends first, while the connection still exists.
    use_connection guard(w.db, own.get());
    return load_settings(w);
}

// Returns -1, with the table untouched, when no settings were ever loaded.
int change_auto(worker& w) {
    if (!w.run.auto_send) return -1;
    const auto_cfg& a = *w.run.auto_send;
    trace(w.log, "change_auto %d\n", a.auto_send);
    // Deleting first leaves one waiting message at most, and none when the switch is off.
    delete_waiting(w);
    if (a.auto_send != 0)
        db_query(w.db, "insert into message(type,msg,tel,crontime) values(7,'%s','%s',%ld)",
                 esc(w.db, a.auto_send_msg).c_str(), esc(w.db, a.auto_send_num).c_str(),
                 static_cast<long>(w.now() + a.auto_send_timeout));
    return 0;
}
