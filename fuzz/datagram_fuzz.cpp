// Every datagram kind through the real router and handlers, without a database
// (statements fail and are reported; parsing and replies run for real).
#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "worker/worker.h"
#include "fuzz_support.h"
#include "worker/registry_types.h"
#include "net/datagram.h"
#include "loop/router.h"
#include "net/udp.h"

namespace {

worker& fuzz_worker() {
    static worker w;
    static bool ready = false;
    if (!ready) {
        ready = true;
        make_offline_worker(w);
        for (int id = 1; id <= 2; ++id) {
            ka_entry e;
            e.id = id;
            e.name = "gw" + std::to_string(id);
            e.password = "pw";
            e.addr = make_addr("127.0.0.1", 9);
            e.addr_len = sizeof e.addr;
            w.kahead.push_front(e);
        }
    }
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    worker& w = fuzz_worker();
    datagram d;
    d.bytes.assign(reinterpret_cast<const char*>(data), size < datagram::max_bytes ? size : datagram::max_bytes);
    d.from = make_addr("127.0.0.1", 9);   // the discard port: replies go nowhere
    route_datagram(w, d, {});
    w.phphead.clear();
    w.background_cmd_head.clear();
    return 0;
}
