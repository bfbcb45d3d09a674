// Delivery reports, line state and USSD notifications of the gateways.
#include "worker/worker.h"
#include "db/mysql.h"
#include "db/record.h"
#include "lines/fields.h"
#include "gateway/gateway.h"
#include "lines/registry.h"
#include "lines/reply.h"
#include "log/log.h"
#include "net/datagram.h"
#include "ussd/reply.h"

namespace {

constexpr size_t credential_limit = 64;
constexpr size_t ussn_text_limit = 1500;
constexpr size_t value_limit = 64;

struct credentials {
    std::string name, password;
};

// The reader works by position, so id has to be taken before password and both before a handler's
// own fields. Where one does not fit, it and the later ones come back empty and the lookup runs
// with that.
credentials read_credentials(report_reader& r) {
    credentials c;
    c.name = r.text("id:", credential_limit);
    c.password = r.text("password:", credential_limit);
    return c;
}

}  // namespace

// Marks the newest SMS with this number as received if it was sent less than an hour ago and the
// state is 0. The OK goes out whatever the lookup gave, with serial 0 when none could be read.
void do_deliver(worker& w, datagram& d) {
    report_reader r(d.text());
    credentials c = read_credentials(r);
    auto sms_no = r.number("sms_no:");
    // A missing or unreadable state counts as 1, so a report cut off before it marks nothing.
    int state = r.number("state:", true).value_or(1);
    ka_entry* gw = find_gateway(w, c.name, c.password);
    if (!gw) {
        trace(w.log, "do_deliver error\n");
    } else if (state == 0 && sms_no) {
        db_record(w.db,
                  "update sends set received='1' where zorvid='%d' and sms_no=%d and now()<TIMESTAMP(time, '01:00:00') "
                  "order by id desc limit 1",
                  gw->id, *sms_no);
    }
    trace(w.log, "deliver ok\n");
    answer(w, d, strf("DELIVER %d OK", r.serial().value_or(0)), "sendto error");
}

// Stores the reported word as the line's voip_state; the gateway gets no answer, whether it is
// known or not.
void do_state(worker& w, datagram& d) {
    report_reader r(d.text());
    credentials c = read_credentials(r);
    std::string value = r.word("gsm_remain_state:", value_limit);
    if (!find_gateway(w, c.name, c.password)) {
        trace(w.log, "state error\n");
        return;
    }
    db_query(w.db, "update zorv set voip_state='%s' where name='%s'", esc(w.db, value).c_str(), esc(w.db, c.name).c_str());
}

void do_ussn(worker& w, datagram& d) {
    report_reader r(d.text());
    credentials c = read_credentials(r);
    std::string text = r.rest("msg:", ussn_text_limit);
    int serial = r.serial().value_or(0);
    ka_entry* gw = find_gateway(w, c.name, c.password);
    if (!gw) {
        trace(w.log, "recvive error\n");
        answer(w, d, strf("USSN %d ERROR not find this id:%s, or password error", serial, c.name.c_str()));
        return;
    }
    trace(w.log, "recv ussd:%s\n", text.c_str());
    // Without a serial a repetition cannot be recognised, so such a report is stored each time. A
    // repeated serial skips this block alone: the text still goes to check_return_msg and is
    // answered OK.
    if (!r.serial() || !serial_seen(*gw, serial)) {
        if (r.serial()) record_serial(*gw, serial);
        // Holds for the connection from here on, so it has to come before the insert of the text.
        db_query(w.db, "SET NAMES '%s'", shared_charset);
        db_query(w.db, "insert into USSD (TERMID,USSD_RETURN,INSERTTIME) values ('%s','%s',now())", esc(w.db, c.name).c_str(),
                 esc(w.db, text).c_str());
    }
    int id = gw->id;
    check_return_msg(w, text, 0, id, gw->provider, gw->name, gw->group_id, 0);
    trace(w.log, "recvive ok\n");
    answer(w, d, strf("USSN %d OK", serial), "sendto error");
}
