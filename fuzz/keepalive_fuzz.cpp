// The keep-alive reader: every field within its limit, taken from the
// datagram, and never a character cut in two.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lines/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    keepalive_fields f = parse_keepalive(text);
    const std::pair<const std::string*, size_t> texts[] = {
        {&f.id, 63},        {&f.pass, 63},  {&f.num, 31},   {&f.gsm_status, 63}, {&f.voip_status, 63},
        {&f.voip_state, 63}, {&f.imei, 127}, {&f.imsi, 127}, {&f.iccid, 127},     {&f.pro, 127},
    };
    bool utf8 = valid_utf8(text);
    for (auto [value, limit] : texts) {
        FUZZ_REQUIRE(value->size() <= limit);
        FUZZ_REQUIRE(inside(text, *value));
        if (utf8) FUZZ_REQUIRE(valid_utf8(*value));
    }
    // A serial is read only from a datagram that begins with its key.
    if (f.serial) FUZZ_REQUIRE(text.substr(0, 4) == "req:");
    return 0;
}
