// The message scheduler: one pass picks at most one due message, sends it
// through every online gateway that can serve it, and closes it.
#include "dispatch/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <arpa/inet.h>

#include "worker/worker.h"
#include "gateway/gateway.h"
#include "db/mysql.h"
#include "db/record.h"
#include "dispatch/dispatch.h"
#include "dispatch/pacing.h"
#include "dispatch/protocol.h"
#include "dispatch/queues.h"
#include "dispatch/send_run.h"
#include "log/log.h"
#include "net/field_reader.h"

namespace {

constexpr int nothing_waiting = 3600;
constexpr int no_gateway_online = 60;
constexpr int facts_waiting = 5;
constexpr size_t text_limit = 3499;
constexpr size_t credential_limit = 64;
constexpr unsigned slot_stride = 65536;

// A slot's run id: its index * 65536 + the message id. From slot 32,768 on
// the product leaves the range of int; it wraps as a 32-bit value (the same
// ids as ever, without the undefined overflow).
int run_id_of(int index, int sendid) {
    return static_cast<int>(static_cast<unsigned>(index) * slot_stride + static_cast<unsigned>(sendid));
}

#define PICK_COLUMNS \
    "select id,userid,receiverid,receiverid1,receiverid2,msg,crontime,groupid,groupid1,groupid2,type,recv,recv1," \
    "recv2,tel,prov,total from message "

// Messages whose stop time has passed are closed; then the pick: the waiting
// message with the earliest stop time among the due ones, else the one
// scheduled first. The three statements go in one round trip.
db_result close_stopped_and_pick(worker& w, time_t now) {
    unsigned long at = static_cast<unsigned long>(now);
    std::vector<std::string> statements{
        strf("update message set `over`=2 where stoptime>0 and `over`=0 and stoptime<%lu", at),
        strf(PICK_COLUMNS "where stoptime>0 and `over`=0 and crontime<%lu order by stoptime limit 1", at),
        PICK_COLUMNS "where `over`=0 and crontime>0 order BY crontime LIMIT 1"};
    // The received SMS that asked for this pass are looked up in the same round trip.
    bool shared = w.policy.scheduler_pass == connection_use::shared;
    size_t lookups = shared ? ask_sms_lookups_ahead(w, statements) : 0;
    std::vector<db_result> r = db_query_store_results(w.db, statements);
    if (lookups > 0) keep_sms_lookups_ahead(w, std::span(r).subspan(3));
    if (db_num_rows(r[1]) > 0) return std::move(r[1]);
    return std::move(r[2]);
}

// For the metrics: the due messages this pass leaves waiting (all but
// `picked`, the one whose run opens now), and the crontime of the oldest.
// One statement over the index of state and crontime.
void count_due_messages(worker& w, time_t now, int picked) {
    db_result r = db_query_store_result(
        w.db, "select count(*),min(crontime) from message where `over`=0 and crontime>0 and crontime<=%lu and id<>%d",
        static_cast<unsigned long>(now), picked);
    db_row row = db_fetch_row(r);
    if (!row) return;   // not read: the numbers of the last pass stand
    w.metrics.messages_due = static_cast<uint64_t>(std::max(row.integer(0), 0));
    w.metrics.oldest_due = row.is_null(1) ? 0 : std::atol(row[1]);
}

// The pick found no due message: nothing waits, no statement needed.
void no_due_messages(worker& w) {
    w.metrics.messages_due = 0;
    w.metrics.oldest_due = 0;
}

void load_run(worker& w, const picked_message& m) {
    WriteToLog(w.log, strf("<do cron>id:%s userid:%s receiverid:%s receiverid1:%s receiverid2:%s message:%s",
                       m.id.c_str(), m.userid.c_str(), m.receiverid[0].c_str(), m.receiverid[1].c_str(),
                       m.receiverid[2].c_str(), m.msg.c_str()));
    run_message& run = w.run.msg;
    run.sendid = db_to_int(m.id.c_str());
    run.userid = db_to_int(m.userid.c_str());
    run.sendsmsg = sendable_text(m.msg);
    run.msglen = static_cast<int>(run.sendsmsg.size());
    run.sms_count = m.total;
}

bool per_gateway(const picked_message& m) { return m.type == "6" || m.type == "7"; }

// The gateway's address; none for a host that is not a usable IPv4 address.
std::optional<sockaddr_in> gateway_addr(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || a.sin_addr.s_addr == 0) return std::nullopt;
    return a;
}

// Whether a gateway of an ordinary message has numbers to send.
bool takes_part(worker& w, const zorv_slot& s, int pin) {
    if (s.queue < 0 || static_cast<size_t>(s.queue) >= w.run.telhead.size()) {
        trace(w.log, "provider %d of gateway %d has no queue\n", s.queue + 1, s.zorvid);
        return false;
    }
    return !w.run.telhead[static_cast<size_t>(s.queue)].empty() && (pin == 0 || pin == s.zorvid);
}

// One slot per online gateway, in the order of the rows.
void open_slots(worker& w, db_result& gateways, const picked_message& m, int pin) {
    const run_message& run = w.run.msg;
    std::vector<zorv_slot>& slots = w.run.slots;
    w.run.index.clear();
    slots.clear();
    slots.reserve(db_num_rows(gateways));
    const std::string* number = nullptr;
    if (w.run.auto_send) number = m.type == "6" ? &w.run.auto_send->all_send_num : &w.run.auto_send->auto_send_num;
    while (db_row row = db_fetch_row(gateways)) {
        int index = static_cast<int>(slots.size());
        zorv_slot& s = slots.emplace_back();
        s.zorvid = row.integer(4);
        int provider = row.integer(1);
        s.provider = provider;
        bool part = true;
        if (per_gateway(m)) {
            s.queue = index;
            if (number) calloc_tel2(w, *number, index, 0, s.zorvid, provider, run.sms_count);
        } else {
            s.queue = provider - 1;
            part = takes_part(w, s, pin);
        }
        s.name = cut(row.text(0), credential_limit);
        s.password = cut(row.text(5), credential_limit);
        auto addr = gateway_addr(row.text(2), row.integer(3));
        s.run_id = run_id_of(index, run.sendid);
        if (!part || !addr) continue;
        s.addr = *addr;
        s.sock = w.phpsock.fd;
        announce_message(w, s);
    }
    w.run.index.build(slots);
}

// Opens the pass's run, on `own` where the edition gives the pass a
// connection of its own; the pass's result when it ends before a run.
int scheduler_pass(worker& w, db_connection own) {
    auto run = std::make_unique<open_send_run>();
    run->own = std::move(own);
    if (run->own) run->on_own = std::make_unique<use_connection>(w.db, run->own.get());
    if (auto early = open_run(w, run->m)) return *early;
    w.run.open = std::move(run);
    // A run whose every slot is closed ends at once.
    if (end_run_if_over(w, w.run.slots)) return finish_send_run(w);
    return run_opened;
}

// A pass on a connection of its own tries again 5, 10, 20, 40 and 80 seconds
// after failed attempts to open it, then gives up for a minute. Between the
// attempts the loop goes on serving the gateways, as it always does.
constexpr unsigned own_connection_waits[] = {5, 10, 20, 40, 80};

int pass_on_own_connection(worker& w) {
    own_connection_retry& retry = w.run.retry;
    if (retry.failed == std::size(own_connection_waits)) {
        retry = {};
        return no_gateway_online;
    }
    if (db_connection own = open_own_connection(w, w.policy.scheduler_pass)) {
        retry = {};
        return scheduler_pass(w, std::move(own));
    }
    unsigned wait = own_connection_waits[retry.failed++];
    retry.at = w.now() + wait;
    return static_cast<int>(wait);
}

}  // namespace

std::string sendable_text(const std::string& msg) {
    std::string text = cut(msg, text_limit);
    return text.substr(0, text.find('\0'));
}

std::optional<int> open_run(worker& w, picked_message& m) {
    // Results of an earlier run are stored before anything new is sent.
    if (db_recording_blocked(w.db) && !db_flush_pending(w.db)) return facts_waiting;
    time_t now = w.now();
    db_result picked = close_stopped_and_pick(w, now);
    db_row row = db_fetch_row(picked);
    if (!row) {
        no_due_messages(w);
        return nothing_waiting;
    }
    m = read_picked(row);
    if (m.crontime > now) {
        no_due_messages(w);
        return static_cast<int>(m.crontime - now);
    }

    load_run(w, m);
    prov_table prefixes = load_prov_prefix(w);
    int pin = per_gateway(m) ? 0 : queue_recipients(w, m, prefixes);
    db_result gateways = db_query_store_result(
        w.db, "SELECT name,provider,host,port,id,password FROM zorv where alive=1 and gsm_status!='LOGOUT' ORDER BY id ");
    if (db_num_rows(gateways) == 0) {
        WriteToLog(w.log, "not find zorv");
        db_query(w.db, "delete from sends where messageid=%d", w.run.msg.sendid);
        release_all(w, nullptr);
        count_due_messages(w, now, 0);
        return no_gateway_online;
    }
    if (per_gateway(m)) {
        release_all(w, nullptr);
        w.run.telhead.clear();
        w.run.telhead.resize(db_num_rows(gateways));
    }
    open_slots(w, gateways, m, pin);
    pacing_start_run(w, per_gateway(m));
    db_record(w.db, "update message set `over`=1,time=NOW() where id=%d", w.run.msg.sendid);
    count_due_messages(w, now, w.run.msg.sendid);
    return std::nullopt;
}

int close_run(worker& w, const picked_message& m) {
    // "<=": a run ending in the second of the message's crontime still closes it.
    db_record(w.db, "update message set `over`=2 where id=%d and crontime<=%ld", w.run.msg.sendid,
             static_cast<long>(w.now()));
    if (m.type == "7") {
        change_auto(w);
    } else if (w.run.auto_send && w.run.auto_send->auto_send == 1) {
        db_result r = db_query_store_result(w.db, "select count(*) from message where `over`=0 and type=7");
        db_row row = db_fetch_row(r);
        if (row && row.integer(0) != 1) change_auto(w);
    }
    return 0;
}

int checkcron(worker& w) {
    return w.policy.scheduler_pass == connection_use::shared ? scheduler_pass(w, {}) : pass_on_own_connection(w);
}

int finish_send_run(worker& w) {
    std::unique_ptr<open_send_run> run = std::move(w.run.open);
    return close_run(w, run->m);
}
