// Cutting the SIM number out of an answer: the input is the answer, 0x1F, the
// prefix, 0x1F, the postfix. The number is a piece of the answer of at most 63
// bytes, found after the prefix; none only when the answer lacks the prefix.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ussd/ussd_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto parts = split_input(in, '\x1f');
    std::string_view text = parts[0];
    std::string_view prefix = parts.size() > 1 ? parts[1] : std::string_view();
    std::string_view postfix = parts.size() > 2 ? parts[2] : std::string_view();

    auto number = cut_number(text, prefix, postfix);
    bool has_prefix = prefix.empty() || text.find(prefix) != std::string_view::npos;
    FUZZ_REQUIRE(number.has_value() == has_prefix);
    if (!number) return 0;
    FUZZ_REQUIRE(number->size() <= 63);
    size_t start = prefix.empty() ? 0 : text.find(prefix) + prefix.size();
    FUZZ_REQUIRE(text.substr(start).starts_with(*number));
    // The number stops at the first postfix that begins after its first character.
    if (!postfix.empty() && number->size() > 1)
        FUZZ_REQUIRE(std::string_view(*number).substr(1).find(postfix) == std::string_view::npos);
    // Markers are column texts, so whole characters: the number is made of whole characters too.
    if (valid_utf8(text) && valid_utf8(prefix) && valid_utf8(postfix)) FUZZ_REQUIRE(valid_utf8(*number));
    return 0;
}
