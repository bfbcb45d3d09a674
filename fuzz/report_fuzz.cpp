// The report reader under every report layout: DELIVER, STATE, USSN, RECORD,
// EXPIRY and the line information reports. Every text within its limit and
// taken from the datagram; nothing read once the reading has stopped.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lines/fields.h"

namespace {

std::string_view input;

void check_text(const std::string& value, size_t limit) {
    FUZZ_REQUIRE(value.size() <= limit);
    FUZZ_REQUIRE(inside(input, value));
    if (valid_utf8(input)) FUZZ_REQUIRE(valid_utf8(value));
}

struct credentials {
    report_reader r;
    explicit credentials(std::string_view text) : r(text) {
        FUZZ_REQUIRE(r.keyword().size() <= 63);
        check_text(r.text("id:", 64), 64);
        check_text(r.text("password:", 64), 64);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input = std::string_view(reinterpret_cast<const char*>(data), size);
    {   // DELIVER
        credentials c(input);
        c.r.number("sms_no:");
        c.r.number("state:", true);
        // The last field ends the reading.
        FUZZ_REQUIRE(c.r.text("id:", 64).empty());
    }
    {   // STATE
        credentials c(input);
        std::string v = c.r.word("gsm_remain_state:", 64);
        check_text(v, 64);
        FUZZ_REQUIRE(v.find_first_of(" \t\n\v\f\r") == std::string::npos);
    }
    {   // USSN
        credentials c(input);
        std::string msg = c.r.rest("msg:", 1500);
        check_text(msg, 1500);
        if (!msg.empty() && msg.size() < 1497) FUZZ_REQUIRE(input.ends_with(msg));
    }
    {   // RECORD
        credentials c(input);
        c.r.number("dir:");
        check_text(c.r.word("num:", 64), 64);
    }
    {   // EXPIRY
        credentials c(input);
        c.r.number("exp:", true);
    }
    {   // CELLINFO, CGATT, BCCH
        credentials c(input);
        check_text(c.r.any_word(64), 64);
        FUZZ_REQUIRE(c.r.any_word(64).empty());
    }
    return 0;
}
