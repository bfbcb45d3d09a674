// Call records, call expiry and radio information of the gateways; call ends
// are only acknowledged.
#include <array>

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/fields.h"
#include "gateway/gateway.h"
#include "lines/registry.h"
#include "lines/reply.h"
#include "log/log.h"
#include "net/datagram.h"

namespace {

constexpr size_t credential_limit = 64;
constexpr size_t value_limit = 64;

// Radio information, stored in the zorv column of the report's name.
constexpr std::array<const char*, 3> line_info{"CELLINFO", "CGATT", "BCCH"};

const char* line_info_column(const std::string& keyword) {
    for (const char* column : line_info)
        if (keyword == column) return column;
    return nullptr;
}

void store_call(worker& w, const ka_entry& gw, report_reader& r) {
    auto dir = r.number("dir:");
    std::string num = r.word("num:", value_limit);
    int inserted;
    // Without a direction the record takes the table's default one.
    if (dir)
        inserted = db_query(w.db, "insert into record (zorvid,dir,num,time) values (%d,%d,'%s',now())", gw.id, *dir,
                            esc(w.db, num).c_str());
    else
        inserted = db_query(w.db, "insert into record (zorvid,num,time) values (%d,'%s',now())", gw.id,
                            esc(w.db, num).c_str());
    // A record that was not stored must not leave an older one as the gateway's last.
    int record_id = inserted == 0 ? static_cast<int>(db_insert_id(w.db)) : 0;
    db_query(w.db, "update zorv set last_call_record_id='%d' where id=%d", record_id, gw.id);
}

void store_expiry(worker& w, const ka_entry& gw, report_reader& r) {
    auto expiry = r.number("exp:", true);
    if (!expiry) return;   // nothing to store; the record keeps waiting for its expiry
    db_query(w.db,
             "update record set expiry='%d' where expiry=-1 and zorvid=%d and id=(select last_call_record_id from zorv "
             "where id=%d limit 1) limit 1",
             *expiry, gw.id, gw.id);
}

void store_line_info(worker& w, const ka_entry& gw, const char* column, report_reader& r) {
    std::string value = r.any_word(value_limit);
    db_query(w.db, "update zorv set %s='%s' where id=%d", column, esc(w.db, value).c_str(), gw.id);
}

}  // namespace

void do_record(worker& w, datagram& d) {
    report_reader r(d.text());
    const std::string& keyword = r.keyword();
    int serial = r.serial().value_or(0);
    const char* column = line_info_column(keyword);
    bool call = keyword == "RECORD", expiry = keyword == "EXPIRY";
    if (!call && !expiry && !column) {
        trace(w.log, "recvive ok\n");
        answer(w, d, strf("%s %d OK", keyword.c_str(), serial));
        return;
    }
    std::string name = r.text("id:", credential_limit);
    std::string password = r.text("password:", credential_limit);
    ka_entry* gw = find_gateway(w, name, password);
    if (!gw) {
        trace(w.log, "recvive error\n");
        answer(w, d, strf("%s %d ERROR not find this id:%s, or password error", keyword.c_str(), serial, name.c_str()));
        return;
    }
    // A repeated report is acknowledged and not applied again.
    if (r.serial() && serial_seen(*gw, serial)) {
        trace(w.log, "a old %s report\n", keyword.c_str());
    } else {
        if (r.serial()) record_serial(*gw, serial);
        if (call) store_call(w, *gw, r);
        else if (expiry) store_expiry(w, *gw, r);
        else store_line_info(w, *gw, column, r);
    }
    trace(w.log, "recvive ok\n");
    answer(w, d, strf("%s %d OK", keyword.c_str(), serial));
}
