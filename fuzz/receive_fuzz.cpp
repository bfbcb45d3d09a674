// The RECEIVE reader: the four required fields or nothing, every text within
// its limit and taken from the datagram, no character cut in two.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "lines/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto f = parse_receive(text);
    if (!f) return 0;
    size_t semicolons = 0;
    for (char c : text) semicolons += c == ';';
    FUZZ_REQUIRE(semicolons >= 4);
    bool utf8 = valid_utf8(text);
    for (const std::string* value : {&f->id, &f->password, &f->srcnum, &f->smscnum}) {
        FUZZ_REQUIRE(value->size() <= 64);
        FUZZ_REQUIRE(inside(text, *value));
        if (utf8) FUZZ_REQUIRE(valid_utf8(*value));
    }
    FUZZ_REQUIRE(f->msg.size() <= 3000);
    FUZZ_REQUIRE(inside(text, f->msg));
    if (utf8) FUZZ_REQUIRE(valid_utf8(f->msg));
    // The text runs to the end of the datagram: a short one is taken whole.
    if (!f->msg.empty() && f->msg.size() < 2997) FUZZ_REQUIRE(text.ends_with(f->msg));
    return 0;
}
