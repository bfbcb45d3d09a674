// Reading a balance out of an answer: the input is the answer, 0x1F, the
// pattern. Never reads past either text; a pattern found in the answer always
// gives a balance; a number is never "not a number".
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ussd/ussd_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t sep = in.find('\x1f');
    std::string_view text = in.substr(0, sep);
    std::string_view pattern = sep == std::string_view::npos ? std::string_view("%") : in.substr(sep + 1);

    FUZZ_REQUIRE(!std::isnan(get_bal(text)));
    auto balance = balance_in(text, pattern);
    if (balance) FUZZ_REQUIRE(!std::isnan(*balance));
    if (!pattern.empty() && text.find(pattern) != std::string_view::npos) FUZZ_REQUIRE(balance.has_value());

    recharge_parts parts = split_recharge_text(text);
    FUZZ_REQUIRE(parts.prefix.size() + parts.suffix.size() + (parts.prefix.size() < text.size() ? 1 : 0) ==
                 text.size());
    FUZZ_REQUIRE(text.starts_with(parts.prefix) && text.ends_with(parts.suffix));
    return 0;
}
