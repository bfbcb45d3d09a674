// Received SMS: authenticate, drop repetitions, identify the sender, store the
// inbox row, hand the SMS on, acknowledge. An SMS is acknowledged only once its
// row is committed, so a gateway repeats what the database could not take.
// Where the shared connection stores them, the SMS of a pass wait for its end:
// their senders are asked in one round trip and their rows written in the
// pass's one transaction.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <utility>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "worker/worker.h"
#include "db/later.h"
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

// SMS of one pass stored together at most; more are stored at once.
constexpr size_t arrived_limit = 256;

std::string insert_text(worker& w, const arrived_sms& s, const std::optional<phone_book_match>& m) {
    std::string common = strf("'%s','%s',%d,'%s',now(),'%s'", esc(w.db, s.srcnum).c_str(), esc(w.db, s.msg).c_str(),
                              s.zorvid, esc(w.db, s.name).c_str(), esc(w.db, s.smscnum).c_str());
    if (!m) return strf("insert into receive (srcnum,msg,zorvid,zorvname,time,smscnum) values (%s)", common.c_str());
    return strf("insert into receive (srcnum,msg,zorvid,zorvname,time,smscnum,provid,srcid,srcname,srclevel) "
                "values (%s,%d,%d,'%s',%d)",
                common.c_str(), m->provider, m->id, esc(w.db, m->name).c_str(), m->level);
}

constexpr size_t unsure_limit = 256;

unsure_sms unsure_key(const arrived_sms& s) { return {s.zorvid, s.srcnum, s.smscnum, s.msg}; }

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

// For an SMS whose earlier insert is unsure: 1 when that insert stored it,
// 0 when it is to be inserted, -1 when nothing is known yet.
int earlier_insert(worker& w, const arrived_sms& s) {
    auto& unsure = w.inbox.unsure;
    unsure_sms key = unsure_key(s);
    auto earlier = std::find(unsure.begin(), unsure.end(), key);
    if (earlier == unsure.end()) return 0;
    int stored = stored_before(w, key);
    if (stored >= 0) unsure.erase(std::find(unsure.begin(), unsure.end(), key));
    return stored;
}

// The insert failed; whether its row is there is unknown after a lost connection.
void insert_failed(worker& w, const arrived_sms& s) {
    if (db_last_failure(w.db) != db_failure::connection) return;
    auto& unsure = w.inbox.unsure;
    if (unsure.size() == unsure_limit) unsure.erase(unsure.begin());
    unsure.push_back(unsure_key(s));
}

// 0 once the inbox row is stored (now or by an earlier attempt).
int insert_once(worker& w, const arrived_sms& s) {
    int earlier = earlier_insert(w, s);
    if (earlier != 0) return earlier > 0 ? 0 : -1;
    if (db_query(w.db, "%s", insert_text(w, s, find_sender(w, s.srcnum)).c_str()) == 0) {
        w.inbox.last_id = std::max(w.inbox.last_id, db_insert_id(w.db));
        return 0;
    }
    insert_failed(w, s);
    return -1;
}

// 0 once the inbox row is stored, through the connection the edition uses.
int store_now(worker& w, const arrived_sms& s) {
    db_connection own;
    std::optional<use_connection> through;
    if (w.policy.inbound_sms != connection_use::shared) {
        own = open_own_connection(w, w.policy.inbound_sms);
        if (!own) return -1;
        through.emplace(w.db, own.get());
    }
    return insert_once(w, s);
}

// How the line forwards its SMS: none when it has no row.
using forwarding = std::optional<sms_forwarding>;

void hand_on(worker& w, ka_entry* gw, const arrived_sms& s, const forwarding& f) {
    // Cleared before the call, so that a balance check the call itself
    // queues by SMS keeps its mark for the next SMS.
    bool after_recharge = gw && gw->bal_sms_pending;
    if (gw) gw->bal_sms_pending = false;
    check_return_msg(w, s.msg, 1, s.zorvid, s.provider, s.name, s.group_id, after_recharge ? 1 : 0);
    if (f) forward_sms(w, *f, s.name, s.srcnum, s.msg);
}

void acknowledge(worker& w, const arrived_sms& s) {
    trace(w.log, "recvive ok\n");
    answer_to(w, s.from, strf("RECEIVE %d OK", s.serial.value_or(0)));
}

// The SMS's row is stored, or could not be: handed on and acknowledged, or
// left for the gateway to repeat.
void settle(worker& w, const arrived_sms& s, bool stored, const forwarding& f) {
    ka_entry* gw = find_gateway_by_id(w, s.zorvid);
    if (gw && s.serial) std::erase(gw->serials_in_flight, *s.serial);
    if (!stored) {
        trace(w.log, "receive %d not stored: not acknowledged, the gateway repeats it\n", s.serial.value_or(0));
        return;
    }
    ++w.metrics.sms_stored;
    if (gw && s.serial) record_serial(*gw, *s.serial);
    hand_on(w, gw, s, f);
    acknowledge(w, s);
}

void keep_for_pass(worker& w, ka_entry& gw, arrived_sms s) {
    if (s.serial) gw.serials_in_flight.push_back(*s.serial);
    w.inbox.arrived.push_back(std::move(s));
    if (w.inbox.arrived.size() >= arrived_limit) store_arrived_sms(w);
}

bool in_flight(const ka_entry& gw, int serial) {
    return std::find(gw.serials_in_flight.begin(), gw.serials_in_flight.end(), serial) != gw.serials_in_flight.end();
}

arrived_sms arrival_of(const ka_entry& gw, receive_fields& f, const datagram& d) {
    return {gw.id, gw.name, gw.provider, gw.group_id, f.serial, std::move(f.srcnum), std::move(f.smscnum),
            std::move(f.msg), d.from};
}

// What the pass's SMS need to know, asked in one round trip: their senders
// in the phone book, and how their lines forward them. The statements that
// ask for what `sms` need, and the senders and lines they ask for.
struct lookup_request {
    std::vector<std::string> queries, srcnums;
    std::vector<int> lines;
};

lookup_request lookups_for(worker& w, const std::vector<arrived_sms>& sms) {
    lookup_request req;
    std::set<int> lines;
    for (const arrived_sms& s : sms) {
        req.srcnums.push_back(s.srcnum);
        lines.insert(s.zorvid);
    }
    req.lines.assign(lines.begin(), lines.end());
    req.queries = sender_queries(w, req.srcnums);
    req.queries.push_back(forwarding_query(id_list(req.lines)));
    return req;
}

// What the rows of those statements say, by sender and by line.
struct pass_lookups {
    std::unordered_map<std::string, std::optional<phone_book_match>> senders;
    std::unordered_map<int, sms_forwarding> forwarding;
};

pass_lookups read_lookups(std::span<db_result> rows, const std::vector<std::string>& srcnums) {
    pass_lookups found;
    if (rows.empty()) return found;
    std::vector<std::optional<phone_book_match>> senders = senders_in(rows.first(rows.size() - 1), srcnums);
    for (size_t i = 0; i < srcnums.size(); ++i) found.senders.emplace(srcnums[i], std::move(senders[i]));
    while (db_row row = db_fetch_row(rows.back())) found.forwarding.insert(forwarding_of(row));
    return found;
}

// Whether the lookups read ahead, less than a second ago, cover every SMS of `sms`.
bool ahead_covers(const worker& w, const std::vector<arrived_sms>& sms) {
    const sms_lookups_ahead& a = w.inbox.ahead;
    if (a.rows.empty() || std::chrono::steady_clock::now() - a.at >= std::chrono::seconds(1)) return false;
    std::set<std::string_view> srcnums(a.srcnums.begin(), a.srcnums.end());
    std::set<int> lines(a.lines.begin(), a.lines.end());
    return std::all_of(sms.begin(), sms.end(),
                       [&](const arrived_sms& s) { return srcnums.count(s.srcnum) && lines.count(s.zorvid); });
}

// The pass's lookups: those read ahead when they cover its SMS, else asked
// now in one round trip.
pass_lookups look_up(worker& w, const std::vector<arrived_sms>& sms) {
    bool covered = ahead_covers(w, sms);
    sms_lookups_ahead ahead = std::exchange(w.inbox.ahead, {});
    if (covered) return read_lookups(ahead.rows, ahead.srcnums);
    lookup_request req = lookups_for(w, sms);
    std::vector<db_result> rows = db_query_store_results(w.db, req.queries);
    return read_lookups(rows, req.srcnums);
}

forwarding forwarding_in(const pass_lookups& found, int zorvid) {
    auto f = found.forwarding.find(zorvid);
    if (f == found.forwarding.end()) return std::nullopt;
    return f->second;
}

std::optional<phone_book_match> sender_in(const pass_lookups& found, const std::string& srcnum) {
    auto m = found.senders.find(srcnum);
    if (m == found.senders.end()) return std::nullopt;
    return m->second;
}

}  // namespace

void store_arrived_sms(worker& w) {
    std::vector<arrived_sms> batch = std::move(w.inbox.arrived);
    w.inbox.arrived.clear();
    std::vector<arrived_sms> to_insert;
    for (arrived_sms& s : batch) {
        int earlier = earlier_insert(w, s);
        if (earlier == 0) to_insert.push_back(std::move(s));
        else settle(w, s, earlier > 0, earlier > 0 ? read_forwarding(w, s.zorvid) : std::nullopt);
    }
    if (to_insert.empty()) return;
    pass_lookups found = look_up(w, to_insert);
    for (size_t i = 0; i < to_insert.size(); ++i) {
        std::string sql = insert_text(w, to_insert[i], sender_in(found, to_insert[i].srcnum));
        forwarding f = forwarding_in(found, to_insert[i].zorvid);
        auto inserted = [&w, s = std::move(to_insert[i]), f = std::move(f)](long matched, unsigned long long id) {
            if (matched >= 0) w.inbox.last_id = std::max(w.inbox.last_id, id);
            else insert_failed(w, s);
            settle(w, s, matched >= 0, f);
        };
        db_write_later(w.db, std::move(sql), std::move(inserted));
    }
}

size_t ask_sms_lookups_ahead(worker& w, std::vector<std::string>& queries) {
    w.inbox.ahead = {};
    if (w.inbox.arrived.empty()) return 0;
    lookup_request req = lookups_for(w, w.inbox.arrived);
    w.inbox.ahead.srcnums = std::move(req.srcnums);
    w.inbox.ahead.lines = std::move(req.lines);
    queries.insert(queries.end(), req.queries.begin(), req.queries.end());
    return req.queries.size();
}

void keep_sms_lookups_ahead(worker& w, std::span<db_result> rows) {
    sms_lookups_ahead& a = w.inbox.ahead;
    if (rows.empty() || a.srcnums.empty()) return;
    a.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    a.at = std::chrono::steady_clock::now();
}

bool receive_needs_no_statement(const worker& w) {
    return w.policy.inbound_sms == connection_use::shared && w.inbox.arrived.size() + 1 < arrived_limit &&
           db_later_has_room(w.db);
}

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
    if (f->serial && (serial_seen(*gw, *f->serial) || in_flight(*gw, *f->serial))) {
        trace_err(w.log, "a old recv msg!!!!!!\n\n\n");
        ++w.metrics.sms_repeated;
        // One still being stored is acknowledged once it is.
        if (!in_flight(*gw, *f->serial)) acknowledge(w, arrival_of(*gw, *f, d));
        return;
    }
    trace_err(w.log, "a new recv msg\n");
    arrived_sms s = arrival_of(*gw, *f, d);
    if (w.policy.inbound_sms == connection_use::shared) keep_for_pass(w, *gw, std::move(s));
    else if (store_now(w, s) == 0) settle(w, s, true, read_forwarding(w, s.zorvid));
    else settle(w, s, false, std::nullopt);
}
