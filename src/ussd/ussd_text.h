#pragma once
// Pure text and time logic of the USSD automation: no database, no worker.
#include <optional>
#include <string>
#include <string_view>
#include <ctime>

#include "lines/fields.h"   // cut_text

// The decimal number at the start of `text` (leading white space, sign, digits
// with an optional point, an exponent only when digits follow it) as a
// single-precision float; 0 when none. Never reads past the text.
float get_bal(std::string_view text);

// The balance that `pattern` reads out of `text`, or none when it does not match:
// "%" alone takes a number at the very start; a pattern found in the text takes
// the number after it; "%S" takes the number that ends just before S.
std::optional<float> balance_in(std::string_view text, std::string_view pattern);

// The recharge text split at its first '?' or '!' (the mark is dropped).
struct recharge_parts {
    std::string prefix, suffix;
};
recharge_parts split_recharge_text(std::string_view text);

// The SIM number between `prefix` and `postfix` in an answer; none when the
// answer lacks the prefix. At most 63 bytes.
std::optional<std::string> cut_number(std::string_view text, std::string_view prefix, std::string_view postfix);

// A "USSD <send id> <text>" answer: the id and the text (at most 320 bytes,
// trailing '@' removed); none without a send id.
struct ussd_reply {
    int send_id = 0;
    std::string text;
};
std::optional<ussd_reply> parse_ussd_reply(std::string_view datagram);

// Whether an answer text reports a failure of the gateway.
bool is_error_reply(std::string_view text);

// Monthly fixed time "DDhhmmss": the next such local time after `now`; none for
// a text of another form. An impossible day runs over into the next month.
std::optional<time_t> next_monthly_time(time_t now, std::string_view fixed_time);

// Daily fixed time, given as seconds after local midnight: today's moment when it
// is later than `now`, else tomorrow's.
time_t next_daily_time(time_t now, long seconds_of_day);

// Whether `text` contains `part`; an empty part is contained in every text.
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
