#include "loop/router.h"

#include <array>

#include "worker/worker.h"
#include "db/mysql.h"
#include "dispatch/dispatch.h"
#include "dispatch/protocol.h"
#include "lines/background_cmd.h"
#include "gateway/gateway.h"
#include "lines/registry.h"
#include "log/log.h"
#include "log/mask.h"
#include "metrics/report.h"
#include "net/datagram.h"
#include "net/datagram_kinds.h"
#include "net/field_reader.h"
#include "loop/relay.h"
#include "net/trust.h"
#include "net/udp.h"
#include "notify/notify.h"
#include "ussd/plans.h"
#include "ussd/ussd_queue.h"

namespace {

enum class reply_kind {
    none,          // the handler answers, if at all
    ok_after,      // "OK" after the action
    head_value,    // "%s %s OK" before the action
};

using handler_fn = void (*)(worker&, datagram&);

enum class wake {
    none,
    now,           // the scheduler runs in this pass
    after_burst,   // ... or once the datagrams already waiting are served
};

struct route {
    std::string_view prefix;   // compared case-sensitively
    size_t length;             // characters compared (HANGUP compares 5)
    reply_kind reply;
    bool front_end;            // a front-end command: trusted senders only
    wake wakes;                // received by the main loop, it runs the scheduler until the next datagram
    handler_fn handle;         // nullptr: nothing besides the reply
};

void write_numrecord(worker& w, datagram& d) {
    std::string_view t = d.text();
    size_t colon = t.find(':');
    std::string head(t.substr(0, colon));
    std::string value;
    if (colon != std::string_view::npos) {
        std::string_view v = t.substr(colon + 1);
        value = std::string(v.substr(0, v.find(';')));
    }
    trace_err(w.log, "%s:%s", head.c_str(), value.c_str());
}

void reload_auto_send(worker& w, datagram&) { auto_send_init(w); }
void reload_registry(worker& w, datagram&) { zorvka_init(w); }
void reload_reports(worker& w, datagram&) { report_init(w); }
void reload_disable_flag(worker& w, datagram&) { set_disable_status(w); }
// The worker's metrics in the Prometheus text format, in one datagram.
void answer_status(worker& w, datagram& d) { send_to(w.phpsock, d.from, metrics_text(w)); }

void reload_plans(worker& w, datagram&) {
    trace(w.log, "recharge!\n");
    auto_ussd_update(w);
}

// "START <messageid> <address> <port>": a relay, when the fields can be read.
// In the main loop the edition may refuse zero values: nothing is registered
// or answered then.
void register_relay(worker& w, datagram& d) {
    start_command s = parse_start(d.text());
    if (d.main_loop && w.policy.refuse_start_with_zero && s.zero_values) {
        d.refused = true;
        return;
    }
    if (s.messageid) start_phplist(w, d.from, *s.messageid, s.address.c_str(), static_cast<uint16_t>(*s.port));
}

// One route for each datagram kind but "other", in the order of their list.
constexpr std::array<route, datagram_kind_other> routes{{
    {"RECEIVE", 7, reply_kind::none, false, wake::after_burst, do_recv},
    {"DELIVER", 7, reply_kind::none, false, wake::none, do_deliver},
    {"STATE", 5, reply_kind::head_value, false, wake::none, do_state},
    {"REMAIN", 6, reply_kind::head_value, false, wake::none, nullptr},
    {"RECORD", 6, reply_kind::none, false, wake::none, do_record},
    {"USSN", 4, reply_kind::none, false, wake::none, do_ussn},
    {"EXPIRY", 6, reply_kind::none, false, wake::none, do_record},
    {"NUMRECORD", 9, reply_kind::head_value, false, wake::none, write_numrecord},
    {"CRON", 4, reply_kind::ok_after, true, wake::now, nullptr},
    {"AUTO_SEND", 9, reply_kind::ok_after, true, wake::none, reload_auto_send},
    {"req", 3, reply_kind::none, false, wake::none, keepalive_sendto},
    {"zorv", 4, reply_kind::ok_after, true, wake::none, reload_registry},
    {"report_init", 11, reply_kind::ok_after, true, wake::none, reload_reports},
    {"CELLINFO", 8, reply_kind::none, false, wake::none, do_record},
    {"CGATT", 5, reply_kind::none, false, wake::none, do_record},
    {"BCCH", 4, reply_kind::none, false, wake::none, do_record},
    {"HANGUP", 5, reply_kind::none, false, wake::none, do_record},
    {"recharge", 8, reply_kind::ok_after, true, wake::none, reload_plans},
    {"START", 5, reply_kind::ok_after, true, wake::none, register_relay},
    {"SYSTEM_SAVE", 11, reply_kind::ok_after, true, wake::none, reload_disable_flag},
    {"STATUS", 6, reply_kind::none, true, wake::none, answer_status},
}};

// Each route's prefix is the kind at its place: a datagram is counted under
// the name of the route that matched it, and the fallback under "other".
constexpr bool routes_follow_kinds() {
    for (size_t i = 0; i < routes.size(); ++i)
        if (routes[i].prefix != datagram_kind_names[i]) return false;
    return true;
}
static_assert(routes_follow_kinds(), "the route table and net/datagram_kinds.h differ");

const route* match_route(std::string_view text) {
    for (const route& r : routes)
        if (text.substr(0, r.length) == r.prefix.substr(0, r.length)) return &r;
    return nullptr;
}

void reply(worker& w, const datagram& d, std::string_view bytes) { send_to(w.phpsock, d.from, bytes); }

route_outcome run_route(worker& w, const route& r, datagram& d) {
    if (r.front_end && !d.trusted) {
        trace(w.log, "drop front-end command from untrusted %s\n", dotted(d.from).c_str());
        d.bytes.clear();   // dropped: nothing after the router sees it
        return route_outcome::handled;
    }
    if (r.wakes != wake::none && d.main_loop) {
        w.loop.scheduler_wanted = true;
        w.loop.wanted_after_burst = r.wakes == wake::after_burst;
    }
    if (r.reply == reply_kind::head_value) reply(w, d, head_value_reply(d.text()));
    if (r.handle) r.handle(w, d);
    if (d.refused) return route_outcome::skip_pass;
    if (r.reply == reply_kind::ok_after) reply(w, d, "OK");
    return route_outcome::handled;
}

// The first open slot with this run id, through the run's index.
zorv_slot* find_slot(worker& w, std::span<zorv_slot> slots, int run_id) {
    if (slots.empty()) return nullptr;
    return w.run.index_of(slots).find(slots, run_id);
}

route_outcome route_fallback(worker& w, datagram& d, std::span<zorv_slot> slots) {
    std::string_view text = d.text();
    if (text.substr(0, 4) == "USSD") ussd_return_check(w, text);
    else background_msg_check(w, text);

    auto n = read_fallback_number(text);
    if (!n) return route_outcome::handled;
    if (n->number == 0 && w.policy.ignore_number_zero && d.main_loop) return route_outcome::skip_pass;

    if (zorv_slot* slot = find_slot(w, slots, n->number)) {
        std::string_view event = text.substr(0, n->separator);
        std::string reply(text.substr(n->separator + 1));
        trace(w.log, "recv:%s\n", reply.c_str());
        zorv_handleEvent(w, *slot, event, reply);
        slot->last = w.now();
        return route_outcome::handled;
    }
    do_phplist(w, d.from, n->number, d.bytes);
    return route_outcome::handled;
}

}  // namespace

std::string head_value_reply(std::string_view text) {
    constexpr size_t part_limit = 63;
    size_t colon = text.find(':');
    std::string_view head = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        value = value.substr(0, value.find(';'));
    }
    return cut(head, part_limit) + " " + cut(value, part_limit) + " OK";
}

std::optional<fallback_number> read_fallback_number(std::string_view text) {
    size_t sep = text.find_first_of(" :");
    if (sep == std::string_view::npos) return std::nullopt;
    auto n = scan_int(text.substr(sep + 1));
    if (!n) return std::nullopt;
    return fallback_number{sep, *n};
}

route_outcome route_datagram(worker& w, datagram& d, route_context c) {
    d.trusted = is_trusted(w.cfg.trusted, d.from);
    d.main_loop = !c.in_run;
    trace(w.log, "**** %s ****\n", mask_passwords(d.text()).c_str());
    const route* r = match_route(d.text());
    ++w.metrics.datagrams[r ? static_cast<size_t>(r - routes.data()) : routes.size()];
    if (r) return run_route(w, *r, d);
    return route_fallback(w, d, c.slots);
}

namespace {

// Whether the route's handler runs no statement of its own for `d` now.
bool needs_no_statement(worker& w, const route& r, const datagram& d) {
    if (r.handle == keepalive_sendto) return keepalive_needs_no_statement(w, d);
    if (r.handle == do_recv) return receive_needs_no_statement(w);
    return false;
}

// Whether a datagram without a route is a send run's reply whose handling
// runs no statement now (route_fallback: the slot of its run id).
bool reply_needs_no_statement(worker& w, const datagram& d) {
    if (w.run.zorvhead.empty()) return false;
    std::string_view text = d.text();
    auto n = read_fallback_number(text);
    zorv_slot* slot = n ? find_slot(w, w.run.slots, n->number) : nullptr;
    return slot && confirmation_needs_no_statement(w, *slot, text.substr(0, n->separator), text.substr(n->separator + 1));
}

// A RECEIVE's scheduler pass is put off as for a burst: it runs once the
// socket is empty, whatever the loop reads first.
void put_pass_off(worker& w) {
    loop_state& l = w.loop;
    if (l.pass_put_off) return;
    l.pass_put_off = true;
    l.put_off_since = w.clock.now_tv();
    l.put_off_datagrams = 1;
}

}  // namespace

bool serve_between_passes(worker& w, datagram& d) {
    const route* r = match_route(d.text());
    if (r ? !needs_no_statement(w, *r, d) : !reply_needs_no_statement(w, d)) return false;
    bool in_run = !w.run.zorvhead.empty();
    // A keep-alive needs nothing from the writes under way: it is answered
    // at once from what the registry knows, and its state written with the
    // next pass's writes; a line whose row does not say so yet is answered
    // once that write is done.
    if (r && r->handle == keepalive_sendto && keepalive_answered_at_once(w, d)) answer_keepalive_from_memory(w, d);
    route_datagram(w, d, in_run ? route_context::send_run(w.run.slots) : route_context::main_loop());
    if (!in_run && r && r->wakes != wake::none) put_pass_off(w);
    w.loop.served_between_passes = true;
    return true;
}

route_outcome phpsock_callback(worker& w, route_context c) {
    // The main loop's scheduler follows the latest datagram it received.
    if (!c.in_run) w.loop.scheduler_wanted = w.loop.wanted_after_burst = false;
    datagram d;
    if (!receive_datagram(w.phpsock, d)) return route_outcome::receive_failed;
    return route_datagram(w, d, c);
}
