// Received SMS: authenticate, drop repetitions, identify the sender, store the
// inbox row, hand the SMS on, acknowledge. An SMS is acknowledged only once its
// row is stored, so a gateway repeats what the database could not take.
#include <algorithm>
#include <optional>

#include "worker/worker.h"
#include "db/mysql.h"
#include "lines/fields.h"
#include "gateway/gateway.h"
#include "lines/registry.h"
#include "gateway/phone_book.h"
#include "lines/reply.h"
#include "log/log.h"
#include "net/datagram.h"
#include "notify/notify.h"
#include "ussd/reply.h"

namespace {

int insert_receive(worker& w, const ka_entry& gw, const receive_fields& f, const std::optional<phone_book_match>& m) {
    std::string common = strf("'%s','%s',%d,'%s',now(),'%s'", esc(w.db, f.srcnum).c_str(), esc(w.db, f.msg).c_str(), gw.id,
                              esc(w.db, gw.name).c_str(), esc(w.db, f.smscnum).c_str());
    if (!m)
        return db_query(w.db, "insert into receive (srcnum,msg,zorvid,zorvname,time,smscnum) values (%s)", common.c_str());
    return db_query(w.db,
                    "insert into receive (srcnum,msg,zorvid,zorvname,time,smscnum,provid,srcid,srcname,srclevel) "
                    "values (%s,%d,%d,'%s',%d)",
                    common.c_str(), m->provider, m->id, esc(w.db, m->name).c_str(), m->level);
}

constexpr size_t unsure_limit = 256;

unsure_sms unsure_key(const ka_entry& gw, const receive_fields& f) { return {gw.id, f.srcnum, f.smscnum, f.msg}; }

// Whether an insert of this SMS whose reply was lost did store its row: a row
// of the same line, sender and text after the last row known to be stored.
// Nothing is known (-1) while the database does not answer.
int stored_before(worker& w, const unsure_sms& k) {
    db_result r = db_query_store_result(w.db,
                                        "select id from receive where id>%llu and zorvid=%d and srcnum='%s' and "
                                        "smscnum='%s' and msg='%s' and time>now()-interval 1 day limit 1",
                                        w.inbox.last_id, k.zorvid, esc(w.db, k.srcnum).c_str(),
                                        esc(w.db, k.smscnum).c_str(), esc(w.db, k.msg).c_str());
    if (!r) return -1;
    return db_num_rows(r) > 0 ? 1 : 0;
}

// 0 once the inbox row is stored (now or by an earlier attempt).
int insert_once(worker& w, const ka_entry& gw, const receive_fields& f) {
    auto& unsure = w.inbox.unsure;
    unsure_sms key = unsure_key(gw, f);
    auto earlier = std::find(unsure.begin(), unsure.end(), key);
    if (earlier != unsure.end()) {
        int stored = stored_before(w, key);
        if (stored < 0) return -1;
        unsure.erase(earlier);
        if (stored) return 0;
    }
    if (insert_receive(w, gw, f, find_sender(w, f.srcnum)) == 0) {
        w.inbox.last_id = std::max(w.inbox.last_id, db_insert_id(w.db));
        return 0;
    }
    if (db_last_failure(w.db) == db_failure::connection) {
        if (unsure.size() == unsure_limit) unsure.erase(unsure.begin());
        unsure.push_back(std::move(key));
    }
    return -1;
}

// 0 once the inbox row is stored.
int store_sms(worker& w, const ka_entry& gw, const receive_fields& f) {
    db_connection own;
    std::optional<use_connection> through;
    if (w.policy.inbound_sms != connection_use::shared) {
        own = open_own_connection(w, w.policy.inbound_sms);
        if (!own) return -1;
        through.emplace(w.db, own.get());
    }
    return insert_once(w, gw, f);
}

void hand_on(worker& w, ka_entry& gw, const receive_fields& f) {
    // Cleared before the call, so that a balance check the call itself
    // queues by SMS keeps its mark for the next SMS.
    bool after_recharge = gw.bal_sms_pending;
    gw.bal_sms_pending = false;
    int id = gw.id;
    std::string name = gw.name;
    check_return_msg(w, f.msg, 1, id, gw.provider, name, gw.group_id, after_recharge ? 1 : 0);
    check_email_forward_sms(w, id, name, f.srcnum, f.msg);
}

}  // namespace

void do_recv(worker& w, datagram& d) {
    auto f = parse_receive(d.text());
    if (!f) {
        trace(w.log, "receive cut short, dropped\n");
        return;
    }
    int serial = f->serial.value_or(0);
    ka_entry* gw = find_gateway(w, f->id, f->password);
    if (!gw) {
        trace(w.log, "recvive error\n");
        answer(w, d, strf("RECEIVE %d ERROR not find this id:%s, or password error", serial, f->id.c_str()));
        return;
    }
    if (f->serial && serial_seen(*gw, *f->serial)) {
        trace_err(w.log, "a old recv msg!!!!!!\n\n\n");
        ++w.metrics.sms_repeated;
    } else {
        trace_err(w.log, "a new recv msg\n");
        if (store_sms(w, *gw, *f) != 0) {
            trace(w.log, "receive %d not stored: not acknowledged, the gateway repeats it\n", serial);
            return;
        }
        ++w.metrics.sms_stored;
        if (f->serial) record_serial(*gw, *f->serial);
        hand_on(w, *gw, *f);
    }
    trace(w.log, "recvive ok\n");
    answer(w, d, strf("RECEIVE %d OK", serial));
}
