// The router's classification and number reading: the head-value reply, the
// number of the fallback, and any datagram through the second edition's
// router (the first edition's is datagram_fuzz), without a database.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "worker/worker.h"
#include "fuzz_support.h"
#include "net/datagram.h"
#include "loop/router.h"
#include "net/udp.h"

namespace {

worker& alt_worker() {
    static worker w;
    static bool ready = false;
    if (!ready) {
        ready = true;
        make_offline_worker(w, alt_edition);
    }
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string reply = head_value_reply(text);
    FUZZ_REQUIRE(reply.size() <= 63 + 1 + 63 + 3 && reply.ends_with(" OK"));
    FUZZ_REQUIRE(reply.starts_with(std::string(text.substr(0, text.find(':')).substr(0, 63)) + " "));

    if (auto n = read_fallback_number(text)) {
        FUZZ_REQUIRE(n->separator < text.size());
        FUZZ_REQUIRE(n->separator == text.find_first_of(" :"));
        // The number reads as "%d" would: a digit follows the blanks and the sign.
        std::string_view after = text.substr(n->separator + 1);
        size_t i = after.find_first_not_of(" \t\n\v\f\r");
        FUZZ_REQUIRE(i != std::string_view::npos);
        if (after[i] == '+' || after[i] == '-') ++i;
        FUZZ_REQUIRE(i < after.size() && after[i] >= '0' && after[i] <= '9');
    } else {
        size_t sep = text.find_first_of(" :");
        if (sep != std::string_view::npos && sep + 1 < text.size())
            FUZZ_REQUIRE(!(text[sep + 1] >= '0' && text[sep + 1] <= '9'));
    }

    worker& w = alt_worker();
    datagram d;
    d.bytes.assign(text.substr(0, datagram::max_bytes));
    d.from = make_addr("127.0.0.1", 9);   // the discard port: replies go nowhere
    route_datagram(w, d, {});
    w.phphead.clear();
    w.background_cmd_head.clear();
    return 0;
}
