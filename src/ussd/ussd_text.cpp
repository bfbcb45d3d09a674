/*
 * Picks balances, phone numbers and reply ids out of operator texts, and works out when a monthly
 * or daily job is next due. The functions keep no state between calls; the time functions take the
 * current time as an argument and work in local time. An empty optional means that the text or
 * pattern did not fit, which callers must keep apart from a value of zero. Balances go from
 * balance_in, which finds the place, through get_bal to number_length, which decides how many
 * characters belong to the number.
 */
#include "ussd/ussd_text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace {

// The cast matters for bytes above 127: std::isdigit is undefined for negative values.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_digits(std::string_view t, size_t i) {
    while (i < t.size() && is_digit(t[i])) ++i;
    return i;
}

// Length of the decimal number at the start of `t` (after its sign), 0 when none.
size_t number_length(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t int_end = skip_digits(t, i);
    size_t end = int_end;
    bool digits = int_end > i;
    if (end < t.size() && t[end] == '.') {
        size_t frac_end = skip_digits(t, end + 1);
        digits = digits || frac_end > end + 1;
        end = frac_end;
    }
    // A lone sign or dot is no number.
    if (!digits) return 0;
    if (end < t.size() && (t[end] == 'e' || t[end] == 'E')) {
        size_t e = end + 1;
        if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
        size_t exp_end = skip_digits(t, e);
        // The exponent counts only with digits behind it, so "12EUR" has length 2 and "12e3"
        // length 4.
        if (exp_end > e) end = exp_end;
    }
    return end;
}

std::string_view trim_front(std::string_view t) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    return t;
}

// Converts and normalises `fields` in place, as the calendar conversion does.
time_t local_time(tm& fields) {
    // Lets mktime decide whether summer time applies on the target date, instead of keeping the
    // flag of the current date.
    fields.tm_isdst = -1;
    return mktime(&fields);
}

}  // namespace

float get_bal(std::string_view text) {
    text = trim_front(text);
    size_t n = number_length(text);
    if (n == 0) return 0;
    // Only the measured part is passed on, which keeps strtof from reading forms such as hex or
    // "inf": "0x1F" gives 0.
    return std::strtof(std::string(text.substr(0, n)).c_str(), nullptr);
}

std::optional<float> balance_in(std::string_view text, std::string_view pattern) {
    if (!text.empty() && is_digit(text.front()) && pattern == "%") return get_bal(text);
    // The pattern as literal text, with the number behind it: "Balance:" in "Balance: 12.50 USD"
    // gives 12.5.
    size_t at = text.find(pattern);
    if (at != std::string_view::npos) return get_bal(text.substr(at + pattern.size()));
    if (pattern.size() < 2 || pattern.front() != '%') return std::nullopt;
    // A pattern of '%' and a suffix takes the number in front of the suffix. For "% USD" in "12.50
    // USD left", " USD" is found at 5 and the walk back over digits and dots reaches 0, giving
    // 12.5.
    size_t suffix = text.find(pattern.substr(1));
    if (suffix == std::string_view::npos) return std::nullopt;
    size_t end = suffix;
    while (end > 0 && is_blank(text[end - 1])) --end;
    size_t start = end;
    while (start > 0 && (is_digit(text[start - 1]) || text[start - 1] == '.')) --start;
    // The suffix matched but no number precedes it: a balance of zero, not a mismatch.
    if (start == end) return 0.0f;
    return get_bal(text.substr(start));
}

recharge_parts split_recharge_text(std::string_view text) {
    // The mark itself belongs to neither part: "*100*?#" gives "*100*" and "#".
    size_t mark = text.find_first_of("?!");
    if (mark == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, mark)), std::string(text.substr(mark + 1))};
}

std::optional<std::string> cut_number(std::string_view text, std::string_view prefix, std::string_view postfix) {
    size_t start = 0;
    if (!prefix.empty()) {
        size_t at = text.find(prefix);
        if (at == std::string_view::npos) return std::nullopt;
        start = at + prefix.size();
    }
    size_t end = text.size();
    if (!postfix.empty()) {
        // Searching from start + 1 keeps at least one character of the number. A postfix that is
        // not found leaves everything up to the end.
        size_t at = text.find(postfix, start + 1);
        if (at != std::string_view::npos) end = at;
    }
    return cut_text(text.substr(start, end - start), 63);
}

std::optional<ussd_reply> parse_ussd_reply(std::string_view datagram) {
    size_t blank = datagram.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view t = trim_front(datagram.substr(blank));
    bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    size_t digits = skip_digits(t, 0);
    if (digits == 0) return std::nullopt;
    long long id = 0;
    // Capping at each step keeps a long digit run from overflowing; INT_MAX + 1 is the cap so that
    // INT_MIN can still be reached after the sign.
    for (size_t i = 0; i < digits; ++i) id = std::min<long long>(id * 10 + (t[i] - '0'), INT_MAX + 1LL);
    if (negative) id = -id;
    ussd_reply r;
    r.send_id = static_cast<int>(std::clamp<long long>(id, INT_MIN, INT_MAX));
    r.text = cut_text(trim_front(t.substr(digits)), 320);
    while (!r.text.empty() && r.text.back() == '@') r.text.pop_back();
    return r;
}

bool is_error_reply(std::string_view text) {
    return text.starts_with("USSD send failed!") || text.starts_with("USSDERROR");
}

std::optional<time_t> next_monthly_time(time_t now, std::string_view fixed_time) {
    if (fixed_time.size() != 8) return std::nullopt;
    int part[4];
    for (int i = 0; i < 4; ++i) {
        char a = fixed_time[2 * i], b = fixed_time[2 * i + 1];
        if (!is_digit(a) || !is_digit(b)) return std::nullopt;
        // The text is day, hour, minute, second: "05093000" is day 5 at 09:30:00. Ranges are not
        // checked; mktime carries any excess over.
        part[i] = (a - '0') * 10 + (b - '0');
    }
    tm fields{};
    localtime_r(&now, &fields);
    fields.tm_mday = part[0];
    fields.tm_hour = part[1];
    fields.tm_min = part[2];
    fields.tm_sec = part[3];
    time_t t = local_time(fields);
    if (t > now) return t;
    // The month is added to the converted time: a day that ran back into the
    // previous month (day 00) counts from there.
    fields.tm_mon += 1;
    // A day the next month lacks also carries over: from 31 January the result falls on 3 March
    // when February has 28 days.
    return local_time(fields);
}

time_t next_daily_time(time_t now, long seconds_of_day) {
    tm fields{};
    localtime_r(&now, &fields);
    fields.tm_hour = 0;
    fields.tm_min = 0;
    // The whole count goes into the seconds and mktime carries it into hours and minutes, so 34200
    // normally becomes 09:30:00.
    fields.tm_sec = static_cast<int>(seconds_of_day);
    time_t t = local_time(fields);
    // A time equal to now counts as past and moves to the next day.
    if (t > now) return t;
    fields.tm_mday += 1;
    return local_time(fields);
}
