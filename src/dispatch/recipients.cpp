// Recipient queries per message type, and the provider prefix table.
#include "dispatch/recipients.h"

#include <algorithm>
#include <cstdlib>

#include "worker/worker.h"
#include "db/mysql.h"
#include "dispatch/queues.h"
#include "net/field_reader.h"

// Turns a picked message row into queued numbers. read_picked copies the row, load_prov_prefix
// builds the prefix table and the empty queues, and queue_recipients selects the recipients by
// message type and passes them to calloc_tel. The queues live in w.run.telhead, so
// load_prov_prefix has to run before queue_recipients.
picked_message read_picked(const db_row& row) {
    picked_message m;
    m.id = row.text(0);
    m.userid = row.text(1);
    for (unsigned level = 0; level < 3; ++level) {
        m.receiverid[level] = row.text(2 + level);
        m.groupid[level] = row.text(7 + level);
        m.recv[level] = row.text(11 + level);
    }
    m.msg = row.text(5);
    // A null crontime becomes 0, which open_run treats as already due.
    m.crontime = row.is_null(6) ? 0 : std::atol(row[6]);
    m.type = row.text(10);
    m.total = row.integer(16);
    return m;
}

prov_table load_prov_prefix(worker& w) {
    prov_table table;
    db_result r = db_query_store_result(w.db, "select id,inter,local from prov order by id");
    while (db_row row = db_fetch_row(r)) {
        int id = row.integer(0);
        // Ids start at 1 because the index is id - 1; an id of 0 would wrap to a huge index.
        if (id < 1) continue;
        // Gaps in the ids leave default entries: ids 1 and 3 give a table of three, with index 1
        // unfilled.
        if (table.size() < static_cast<size_t>(id)) table.resize(static_cast<size_t>(id));
        table[static_cast<size_t>(id) - 1] = prov_prefix{true, row.text(1), row.text(2)};
    }
    // Clearing first drops queues left from an earlier run, as resize alone would keep them. The
    // size must match the table, since a slot's queue index is its provider id - 1.
    w.run.telhead.clear();
    w.run.telhead.resize(table.size());
    return table;
}

std::string int_list(std::string_view list) {
    std::string out;
    for (std::string_view piece : split_numbers(list)) {
        auto id = scan_int(piece);
        if (!id) continue;
        if (!out.empty()) out += ',';
        out += std::to_string(*id);
    }
    // An empty list would turn the query into "in ()", a syntax error in MySQL.
    return out.empty() ? "0" : out;
}

namespace {

// The literal last column is the level, which keeps a receiver's three numbers apart in the union.
// Sorting by tel puts equal number fields next to each other, which matters because calloc_tel2
// only refuses a number that repeats its queue's head.
db_result select_by_ids(worker& w, const picked_message& m) {
    std::string l0 = int_list(m.receiverid[0]), l1 = int_list(m.receiverid[1]), l2 = int_list(m.receiverid[2]);
    return db_query_store_result(w.db,
                                 "select provider,tel,id,0 from receiver where id in (%s) "
                                 "union select provider1,tel1,id,1 from receiver where id in (%s) "
                                 "union select provider2,tel2,id,2 from receiver where id in (%s) order by tel",
                                 l0.c_str(), l1.c_str(), l2.c_str());
}

// A receiver in several of the chosen groups yields identical rows, which union reduces to one per
// level.
db_result select_by_groups(worker& w, const picked_message& m) {
    std::string l0 = int_list(m.groupid[0]), l1 = int_list(m.groupid[1]), l2 = int_list(m.groupid[2]);
    return db_query_store_result(
        w.db,
        "select receiver.provider,receiver.tel,receiver.id,0 from receiver,recvgroup "
        "where receiver.id=recvgroup.recvid and recvgroup.groupsid in (%s) "
        "union select receiver.provider1,receiver.tel1,receiver.id,1 from receiver,recvgroup "
        "where receiver.id=recvgroup.recvid and recvgroup.groupsid in (%s) "
        "union select receiver.provider2,receiver.tel2,receiver.id,2 from receiver,recvgroup "
        "where receiver.id=recvgroup.recvid and recvgroup.groupsid in (%s) order by tel",
        l0.c_str(), l1.c_str(), l2.c_str());
}

// The conditions are composed by the front end and go in as conditions; an
// empty one makes the whole selection fail.
db_result select_by_conditions(worker& w, const picked_message& m) {
    return db_query_store_result(w.db,
                                 "select provider,tel,id,0 from receiver where (%s) "
                                 "union select provider1,tel1,id,1 from receiver where (%s) "
                                 "union select provider2,tel2,id,2 from receiver where (%s) order by tel",
                                 m.recv[0].c_str(), m.recv[1].c_str(), m.recv[2].c_str());
}

}  // namespace

// Needs w.run.msg filled by load_run. Type 4 matches message.prov against prov.id, type 3 against
// prov.prov. Every type not named here falls through to the conditions.
int queue_recipients(worker& w, const picked_message& m, const prov_table& prefixes) {
    int sendid = w.run.msg.sendid, total = w.run.msg.sms_count, pin = 0;
    db_result rows;
    if (m.type == "4")
        rows = db_query_store_result(w.db,
                                     "select prov.id,message.tel,0,0,message.zorvid from message,prov "
                                     "where prov.id=message.prov and message.id=%d",
                                     sendid);
    else if (m.type == "3")
        rows = db_query_store_result(w.db,
                                     "select prov.id,message.tel,0,0 from message,prov "
                                     "where prov.prov=message.prov and message.id=%d",
                                     sendid);
    else if (m.type == "0")
        rows = select_by_ids(w, m);
    else if (m.type == "1")
        rows = select_by_groups(w, m);
    else
        rows = select_by_conditions(w, m);
    // Only the type 4 query has a fifth column. For other types pin stays 0, which takes_part
    // reads as no restriction on the gateway.
    calloc_tel(w, rows, prefixes, m.type == "4" ? &pin : nullptr, total);
    return pin;
}
