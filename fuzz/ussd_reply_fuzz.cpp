// The USSD reply: its reader, and the reply taken by a queued command of every
// kind, then read for a balance by the plans of its provider. No database:
// statements fail harmlessly. The plans' limits are set so that no report mail
// is started; PATH is emptied so that a script could not start either.
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "worker/worker.h"
#include "fuzz_support.h"
#include "net/udp.h"
#include "ussd/recharge.h"
#include "ussd/reply.h"
#include "ussd/sim_number.h"
#include "ussd/ussd_queue.h"
#include "ussd/ussd_text.h"

namespace {

constexpr int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13};

worker& fuzz_worker() {
    static worker w;
    static bool ready = false;
    if (!ready) {
        ready = true;
        setenv("PATH", "/nonexistent", 1);
        make_offline_worker(w);
        ka_entry e;
        e.id = 1;
        e.name = "gw1";
        e.password = "pw";
        e.provider = 1;
        e.addr = make_addr("127.0.0.1", 9);   // the discard port
        e.addr_len = sizeof e.addr;
        e.host = "127.0.0.1";
        e.port = 9;
        w.kahead.push_front(e);
        for (int type : {0, 1}) {
            recharge_plan p;
            p.plan_type = type;
            p.prov_id = 1;
            p.match_chars = "balance is|Bal:|% EUR|%";
            p.bal_limit = -DBL_MAX;
            p.recharge_limit = INT_MIN;
            p.ussd2 = "*102#";
            p.ussd22 = "*103#";
            p.recharge_ok_r = "recharged";
            p.re_step2_cmd = type == 0 ? "*1#" : "";
            p.re_step2_ok_r = "confirm";
            p.disable_callout_when_bal = 1;
            w.ussd.auto_recharge_head.push_back(p);
        }
    }
    return w;
}

// What becomes of the answer of a command of `kind`, as the side that queues it chooses.
ussd_completion completion_of(int kind) {
    switch (kind) {
        case kind_balance: case kind_balance_after: case kind_balance_step2: case kind_balance_step3:
        case kind_balance_step4: return {.answered = balance_answer};
        case kind_recharge_card: case kind_recharge_relay: case kind_card_step2: case kind_relay_step2:
            return recharge_completion(kind, add_bal_cmd);
        case kind_secondary1: case kind_secondary2: return {.answered = secondary_answer};
        case kind_number: return {.answered = number_answer};
        default: return {};
    }
}

void queue_every_kind(worker& w) {
    w.ussd.auto_ussd_head.clear();
    for (int kind : kinds) {
        ussd_cmd c;
        c.kind = kind;
        c.send_id = 1000 + kind;
        c.zorvid = 1;
        c.target_zorvid = 1;
        c.provider = 1;
        c.card_id = kind == 2 || kind == 9 ? 5 : 0;
        c.card = "12345";
        c.cmd = "*100#";
        c.name = "gw1";
        c.addr = make_addr("127.0.0.1", 9);
        c.sent = w.now();
        c.done = completion_of(kind);
        w.ussd.auto_ussd_head.push_front(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = parse_ussd_reply(text)) {
        FUZZ_REQUIRE(r->text.size() <= 320);
        FUZZ_REQUIRE(r->text.empty() || r->text.back() != '@');
        FUZZ_REQUIRE(inside(text, r->text));
        if (valid_utf8(text)) FUZZ_REQUIRE(valid_utf8(r->text));
    }
    worker& w = fuzz_worker();
    queue_every_kind(w);
    ussd_return_check(w, text);
    check_return_msg(w, text, size % 2, 1, 1, "gw1", 0, static_cast<int>(size % 3 == 0));
    w.ussd.auto_ussd_head.clear();
    w.background_cmd_head.clear();
    for (recharge_plan& p : w.ussd.auto_recharge_head) p.tries = 0;
    return 0;
}
