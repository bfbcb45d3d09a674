// Keep-alive: authenticate, note the line's state in the registry and table
// zorv, follow SIM changes, answer "reg:%d;status:%d;".
#include <arpa/inet.h>
#include <optional>
#include <string_view>

#include "worker/worker.h"
#include "db/later.h"
#include "db/mysql.h"
#include "lines/background_cmd.h"
#include "lines/fields.h"
#include "gateway/gateway.h"
#include "lines/registry.h"
#include "lines/reply.h"
#include "log/log.h"
#include "log/mask.h"
#include "net/datagram.h"
#include "net/udp.h"
#include "ussd/sim_number.h"

namespace {

enum status { accepted = 200, row_missing = 304, unknown = 404 };

std::string status_text(int serial, status s) { return strf("reg:%d;status:%d;", serial, static_cast<int>(s)); }

// A keep-alive answered from memory while the worker waited for the database
// is not answered again.
void answer_status(worker& w, const datagram& d, int serial, status s) {
    if (!d.answered) answer(w, d, status_text(serial, s));
}

void trace_keepalive(worker& w, const datagram& d, const keepalive_fields& f) {
    trace(w.log,
          "keepalive:%s req:%d id:%s pass:**** num:%s signal:%d gsm_status:%s voip_status:%s voip_state:%s "
          "remain_time:%d imei:%s imsi:%s iccid:%s pro:%s disable_status:%d\n",
          mask_passwords(d.text()).c_str(), f.serial.value_or(0), f.id.c_str(), f.num.c_str(), f.signal,
          f.gsm_status.c_str(), f.voip_status.c_str(), f.voip_state.c_str(), f.remain_time.value_or(-1),
          f.imei.c_str(), f.imsi.c_str(), f.iccid.c_str(), f.pro.c_str(), f.disable_status.value_or(-1));
}

enum class stored_row { missing, same_sim, new_sim };

// Keep-alives of a line with the same key write the same columns of its row.
std::string write_key(const keepalive_fields& f) {
    return strf("%d%d", f.remain_time ? 1 : 0, f.gsm_status == "LOGIN" ? 1 : 0) + f.id;
}

// Whether the gateway's row (the newest of its name) still stands, and whether
// its stored SIM differs from the reported one; from the registry, which the
// rebuild reads and the daemon's own writes keep.
stored_row stored_sim(worker& w, const ka_entry* row, const keepalive_fields& f) {
    if (!row || row->row_gone) return stored_row::missing;
    if (!row->stored_imsi) return w.policy.unknown_sim_is_new ? stored_row::new_sim : stored_row::same_sim;
    return *row->stored_imsi == f.imsi ? stored_row::same_sim : stored_row::new_sim;
}

// Whether the keep-alive's row is checked: always in the first edition, only
// with a reported number in the second.
bool checks_row(const worker& w, const keepalive_fields& f) {
    return w.policy.sim_checked_without_number || !f.num.empty();
}

// The stored SIM as far as this keep-alive looks at it.
stored_row sim_of(worker& w, const keepalive_fields& f) {
    return checks_row(w, f) ? stored_sim(w, w.kahead.newest_named(f.id), f) : stored_row::same_sim;
}

// Whether the line's disable flag differs from the system's: a command is queued.
bool flag_differs(const worker& w, const keepalive_fields& f) {
    return f.disable_status && *f.disable_status != w.disable_status;
}

// Whether the line, logged in without a number, starts the number detection.
bool detects_number(const keepalive_fields& f, const std::string& num) {
    return num.empty() && f.gsm_status == "LOGIN";
}

void remember_address(ka_entry& gw, const datagram& d) {
    gw.addr = d.from;
    gw.addr_len = d.from_len;
    gw.host = cut_text(dotted(d.from), 63);
    gw.port = ntohs(d.from.sin_port);
}

// The number the keep-alive writes into the row.
std::string row_num_of(const keepalive_fields& f, const std::string& num) {
    return f.gsm_status == "LOGOUT" ? std::string() : num;
}

// What the keep-alive's write stores in the row, its times left out.
uint64_t written_state_of(const datagram& d, const keepalive_fields& f, const std::string& row_num) {
    std::string values;
    for (const std::string& v : {dotted(d.from), std::to_string(ntohs(d.from.sin_port)), row_num,
                                 std::to_string(f.signal), f.gsm_status, f.voip_status, f.voip_state, f.imei, f.imsi,
                                 f.iccid, f.pro, f.remain_time ? std::to_string(*f.remain_time) : std::string("-")})
        values.append(v).push_back('\0');
    return std::hash<std::string>{}(values) | 1;   // 0 stands for nothing written
}

// Whether the line's row still says it is online, as its keep-alive comes:
// lines silent for 92 s are marked offline in their rows; two seconds spare.
bool still_online(const ka_entry& gw, time_t now) {
    constexpr time_t spare = 2;
    return line_online(gw, now + spare);
}

// Whether the row says already what a write of `state` stores but the times:
// a reader of it sees no difference before the write. A line coming online,
// from a new address or with a new state does not.
bool row_says(const ka_entry* row, uint64_t state) { return row && row->written_state == state; }

// "update zorv set host=…,keepalive_time_t='…'[,remain_time=…][,gsm_login_time=…]
// where name='…'": the keep-alive's state in its line's row.
row_update state_write(worker& w, const datagram& d, const keepalive_fields& f, const std::string& row_num,
                       time_t now) {
    auto quoted = [&](std::string_view text) { return strf("'%s'", esc(w.db, text).c_str()); };
    std::string at = strf("'%ld'", static_cast<long>(now));
    row_update u{"zorv", "name", quoted(f.id),
                 {{"host", strf("'%s'", dotted(d.from).c_str())},
                  {"port", std::to_string(ntohs(d.from.sin_port))},
                  {"alive", "1"},
                  {"num", quoted(row_num)},
                  {"`signal`", strf("'%d'", f.signal)},
                  {"gsm_status", quoted(f.gsm_status)},
                  {"voip_status", quoted(f.voip_status)},
                  {"voip_state", quoted(f.voip_state)},
                  {"imei", quoted(f.imei)},
                  {"imsi", quoted(f.imsi)},
                  {"iccid", quoted(f.iccid)},
                  {"carrier", quoted(f.pro)},
                  {"keepalive_time", "now()"},
                  {"keepalive_time_t", at}}};
    if (f.remain_time) u.columns.emplace_back("remain_time", strf("'%d'", *f.remain_time));
    if (f.gsm_status == "LOGIN") {
        u.columns.emplace_back("gsm_login_time", "now()");
        u.columns.emplace_back("gsm_login_time_t", at);
    }
    return u;
}

// The row written with the keep-alive's state. The answer leaves once the
// write has gone to the database, so that whoever sees it sees the row: 304
// when the write found no row of this name and the row was to be checked (it
// is gone since the rebuild; the next keep-alives that check it are answered
// so at once), else 200, stored or not. A keep-alive of a line online with
// its SIM (`online_same_sim`) whose write changes nothing in the row but the
// times may be answered before, under load (loop/db_wait.h); one that came
// while the writes before it were under way may have been answered from
// memory already.
void update_row(worker& w, ka_entry* row, const datagram& d, const keepalive_fields& f, const std::string& row_num,
                time_t now, int serial, bool row_checked, bool online_same_sim) {
    row_update u = state_write(w, d, f, row_num, now);
    uint64_t state = written_state_of(d, f, row_num);
    bool early = online_same_sim && row_says(row, state);
    if (row) row->stored_imsi = f.imsi;
    auto answered = std::make_shared<bool>(d.answered);
    if (!d.answered)
        w.loop.awaiting_writes.push_back({answered, d.from, status_text(serial, accepted),
                                          std::chrono::steady_clock::now() + keepalive_answer_bound, early});
    auto written = [&w, name = f.id, to = d.from, serial, row_checked, answered, state](long matched,
                                                                                        unsigned long long) {
        bool gone = matched == 0;
        if (ka_entry* row = w.kahead.newest_named(name)) {
            row->row_gone = row->row_gone || gone;
            // What the row says is known only from a write that found it.
            row->written_state = matched > 0 ? state : 0;
        }
        if (*answered) return;
        *answered = true;
        answer_to(w, to, status_text(serial, gone && row_checked ? row_missing : accepted));
    };
    // Another keep-alive of the line in the same pass that writes the same
    // columns takes this one's place.
    db_update_later(w.db, std::move(u), std::move(written), write_key(f));
}

// What the line is told, as far as the registry knows: whether the line is
// known, then whether its row stands. The row found gone by the write is told
// at its next keep-alive.
status status_from_memory(worker& w, const keepalive_fields& f) {
    if (!w.kahead.find(f.id, f.pass)) return unknown;
    if (sim_of(w, f) == stored_row::missing) return row_missing;
    return accepted;
}

// The answer memory gives the keep-alive of `gw` (none: an unknown line or
// password) before its write, where it may have one (gateway.h,
// keepalive_answered_at_once); none when it waits for its write.
std::optional<status> answer_before_write(worker& w, const datagram& d, const keepalive_fields& f,
                                          const ka_entry* gw) {
    if (!gw) return unknown;
    if (sim_of(w, f) == stored_row::missing) return row_missing;
    if (still_online(*gw, w.now()) && row_says(w.kahead.newest_named(f.id), written_state_of(d, f, row_num_of(f, f.num))))
        return accepted;
    return std::nullopt;
}

void update_entry(ka_entry& gw, const keepalive_fields& f, time_t now) {
    if (f.remain_time) {
        gw.remain_time = *f.remain_time;
        // Time left again: a later exhaustion is reported anew.
        if (*f.remain_time > 0) gw.remain_timeout_reported = false;
    }
    if (f.gsm_status == "LOGIN") {
        gw.gsm_login_time = now;
        gw.gsm_logout_reported = false;
    }
    gw.reg_logout_reported = false;
}

}  // namespace

bool keepalive_needs_no_statement(worker& w, const datagram& d) {
    keepalive_fields f = parse_keepalive(d.text());
    if (!w.kahead.find(f.id, f.pass)) return true;
    stored_row sim = sim_of(w, f);
    if (sim == stored_row::missing) return true;
    return sim == stored_row::same_sim && !flag_differs(w, f) && !detects_number(f, f.num) &&
           db_later_has_room(w.db);
}

bool keepalive_answered_at_once(worker& w, const datagram& d) {
    keepalive_fields f = parse_keepalive(d.text());
    return answer_before_write(w, d, f, w.kahead.find(f.id, f.pass)).has_value();
}

void answer_keepalive_from_memory(worker& w, datagram& d) {
    keepalive_fields f = parse_keepalive(d.text());
    answer_status(w, d, f.serial.value_or(0), status_from_memory(w, f));
    d.answered = true;
}

std::string hold_keepalive(worker& w, datagram& d) {
    keepalive_fields f = parse_keepalive(d.text());
    const ka_entry* gw = w.kahead.find(f.id, f.pass);
    if (std::optional<status> s = answer_before_write(w, d, f, gw)) {
        answer_status(w, d, f.serial.value_or(0), *s);
        d.answered = true;
    }
    return gw ? write_key(f) : std::string();
}

void keepalive_sendto(worker& w, datagram& d) {
    time_t now = w.now();
    keepalive_fields f = parse_keepalive(d.text());
    trace_keepalive(w, d, f);
    int serial = f.serial.value_or(0);

    ka_entry* gw = find_gateway(w, f.id, f.pass);
    if (!gw) {
        answer_status(w, d, serial, unknown);
        return;
    }
    bool was_online = still_online(*gw, now);
    gw->keepalive_time = now;
    w.metrics.last_keepalive = now;

    // The entry of the row the statements below reach: the newest of the name.
    ka_entry* row = w.kahead.newest_named(f.id);
    stored_row sim = stored_row::same_sim;
    bool row_checked = checks_row(w, f);
    if (row_checked) sim = stored_sim(w, row, f);
    if (sim == stored_row::missing) {
        answer_status(w, d, serial, row_missing);
        return;
    }
    // The address first, so that the commands queued below reach the gateway
    // where it speaks from now.
    remember_address(*gw, d);

    std::string num = f.num;
    if (sim == stored_row::new_sim) {
        trace(w.log, "imsi different\n");
        if (w.policy.new_sim_resets_number) {
            // The old SIM's number is forgotten, and the gateway resets it.
            num.clear();
            background_cmd_calloc(w, gw->id, "reset_num", nullptr, 0);
        } else {
            db_write_later(w.db, strf("update zorv set auto_num_c=0 where name='%s'", esc(w.db, f.id).c_str()));
        }
    }
    if (flag_differs(w, f))
        background_cmd_calloc(w, gw->id, "status_flag", w.disable_status == 0 ? "1" : "0", 0);

    gw->num = num;
    update_row(w, row, d, f, row_num_of(f, num), now, serial, row_checked, was_online && sim == stored_row::same_sim);
    update_entry(*gw, f, now);

    if (detects_number(f, num)) {
        trace(w.log, "number detection for %s\n", f.id.c_str());
        auto_get_num_start_check(w, f.id);
    }
}
