// The send protocol's replies: a run of message 6 with four slots (two on one
// provider's queue, one on another, one closed) in states chosen by the first
// byte; the rest of the input is a sequence of datagrams separated by 0xFF,
// each routed with the run's slots, or, when it begins with 0xFE, a TIMEOUT
// for the slot its next byte names. No database: statements fail harmlessly.
// After every event: no number is held twice or lost, a slot sending holds
// its number, and no slot is left in a passing state.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "worker/worker.h"
#include "dispatch/dispatch.h"
#include "dispatch/protocol.h"
#include "dispatch/queues.h"
#include "fuzz_support.h"
#include "net/datagram.h"
#include "loop/router.h"
#include "net/udp.h"

namespace {

constexpr int message_id = 6;
constexpr int first_sends_id = 100;
constexpr int numbers_per_queue = 3;

worker& fuzz_worker() {
    static worker w;
    static bool ready = false;
    if (!ready) {
        ready = true;
        make_offline_worker(w);
    }
    return w;
}

void fill_queues(worker& w) {
    w.run.telhead.clear();
    w.run.telhead.resize(2);
    int id = first_sends_id;
    for (tel_queue& q : w.run.telhead)
        for (int i = 0; i < numbers_per_queue; ++i) {
            auto node = std::make_unique<telstr>();
            node->sends_id = id;
            node->text = "49170" + std::to_string(id++);
            q.push_front(std::move(node));
        }
}

void open_slots(worker& w, uint8_t states) {
    w.run.msg = run_message{message_id, 1, "Dinner at 8", 11, 1};
    w.run.slots.clear();
    w.run.slots.resize(4);
    const int queue_of[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        zorv_slot& s = w.run.slots[static_cast<size_t>(i)];
        s.zorvid = i + 1;
        s.name = "gw" + std::to_string(i);
        s.password = "pw";
        s.run_id = i * 65536 + message_id;
        s.addr = make_addr("127.0.0.1", 9);   // the discard port
        s.queue = queue_of[i];
        if (i == 3) continue;                  // closed: takes no part
        s.sock = w.phpsock.fd;
        announce_message(w, s);
        switch ((states >> (2 * i)) & 3) {
            case 1: zorv_handleEvent(w, s, "SEND"); break;       // sending its first number
            case 2: zorv_handleEvent(w, s, "PASSWORD"); break;
            case 3: for (int k = 0; k < 4; ++k) zorv_handleEvent(w, s, "TIMEOUT"); break;   // resting
            default: break;
        }
    }
    w.run.zorvhead = w.run.slots;
}

void check_run(const worker& w) {
    std::multiset<int> held;
    for (const tel_queue& q : w.run.telhead)
        for (const auto& n : q) held.insert(n->sends_id);
    for (const zorv_slot& s : w.run.slots) {
        FUZZ_REQUIRE(s.state == slot_state::msg || s.state == slot_state::password || s.state == slot_state::send ||
                     s.state == slot_state::ok || s.state == slot_state::rmsg || s.state == slot_state::none);
        if (s.state == slot_state::send) FUZZ_REQUIRE(s.node != nullptr);
        if (s.node) {
            FUZZ_REQUIRE(s.sends_id == s.node->sends_id);
            held.insert(s.node->sends_id);
        }
    }
    for (int id : held) {
        FUZZ_REQUIRE(held.count(id) == 1);
        FUZZ_REQUIRE(id >= first_sends_id && id < first_sends_id + 2 * numbers_per_queue);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    worker& w = fuzz_worker();
    fill_queues(w);
    open_slots(w, data[0]);
    check_run(w);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::string_view part : split_input(rest, '\xff')) {
        if (!part.empty() && part[0] == '\xfe') {
            size_t i = part.size() > 1 ? static_cast<uint8_t>(part[1]) % 4 : 0;
            zorv_slot& s = w.run.slots[i];
            if (!s.closed()) zorv_handleEvent(w, s, "TIMEOUT");
        } else {
            datagram d;
            d.bytes.assign(part.substr(0, datagram::max_bytes));
            d.from = make_addr("127.0.0.1", 9);
            route_datagram(w, d, route_context::send_run(w.run.slots));
        }
        check_run(w);
    }
    release_all(w, &w.run.slots);
    w.phphead.clear();
    w.background_cmd_head.clear();
    w.ussd.auto_ussd_head.clear();
    return 0;
}
