// Balance reading, recharge text split, number cutting, reply parsing, fixed times.
#include <gtest/gtest.h>

#include "ussd/ussd_text.h"

namespace {

// No balance means that the pattern did not fit the text; 0 means that it did, but no number stood
// there.
struct balance_case {
    const char* pattern;
    const char* text;
    std::optional<float> balance;   // balances are single precision
};

TEST(UssdText, BalanceReading) {
    // Without '%' the number is read right behind the pattern. With it, the rest of the pattern is
    // a suffix and the number is the run of digits and points before it: "% EUR" finds 3.20 in
    // "You have 3.20 EUR left". A lone '%' reads the number at the start of the text, so "Balance
    // 25" has none.
    const balance_case cases[] = {
        {"balance is", "Your balance is 12.50 EUR", 12.5},
        {"balance is", "Bal: 3", std::nullopt},
        {"Bal:", "Bal: 3", 3},
        {"% EUR", "You have 3.20 EUR left", 3.2f},
        {"%EUR", "You have 3.20 EUR left", 3.2f},   // blank before EUR skipped
        {"% EUR", "12.50 EUR left", 12.5},         // number at the very start
        {"%", "25.00 left", 25},
        {"%", "Balance 25", std::nullopt},
        {"balance is", "Your balance is low", 0},
        {"balance:", "balance: -1.5", -1.5},
        {"%EUR", "-1.5EUR", 1.5},                  // the sign is not part of the run
        {"%EUR", "EUR 5", 0},                      // nothing before the suffix
        {"%EUR", "no money", std::nullopt},
        {"Bal:", "Bal:100EUR", 100},               // a dangling exponent mark is not read
        {"Bal:", "Bal: 2.5e2 units", 250},
        {"Bal:", "Bal: .75", 0.75f},
        {"Bal:", "Bal: 123.45", 123.45f},          // a float: 123.449997
        {"Bal:", "Bal:", 0},                       // nothing after the pattern
    };
    for (const auto& c : cases) {
        auto got = balance_in(c.text, c.pattern);
        // The test must end here on a mismatch, because reading an empty optional below would be
        // undefined.
        ASSERT_EQ(got.has_value(), c.balance.has_value()) << c.pattern << " / " << c.text;
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.balance) << c.pattern << " / " << c.text;
        }
    }
}

TEST(UssdText, NumbersNeverReadPastTheText) {
    // More digits follow directly behind the views cut from this buffer. A reader that looked for
    // a terminating zero instead of the view's length would return 12345 and not 12.
    std::string buffer = "Bal: 12345";
    std::string_view cut(buffer.data(), 7);   // "Bal: 12"
    EXPECT_FLOAT_EQ(*balance_in(cut, "Bal:"), 12);
    EXPECT_FLOAT_EQ(get_bal(std::string_view(buffer.data() + 5, 2)), 12);
    // Without a number get_bal returns 0, which cannot be told from a balance of 0.
    EXPECT_FLOAT_EQ(get_bal("abc"), 0);
    EXPECT_FLOAT_EQ(get_bal("  +7"), 7);
}

TEST(UssdText, RechargeTextSplit) {
    // The first '?' or '!' splits the text and is dropped; later ones stay in the suffix, as in
    // "2?3#". Without a mark everything is prefix.
    struct { const char* text; const char* prefix; const char* suffix; } cases[] = {
        {"555?77", "555", "77"}, {"555!77", "555", "77"}, {"555", "555", ""},
        {"555?77?8", "555", "77?8"}, {"*1!2?3#", "*1", "2?3#"}, {"", "", ""},
    };
    for (const auto& c : cases) {
        auto parts = split_recharge_text(c.text);
        EXPECT_EQ(parts.prefix, c.prefix) << c.text;
        EXPECT_EQ(parts.suffix, c.suffix) << c.text;
    }
}

TEST(UssdText, NumberCutting) {
    // An empty prefix starts at the beginning of the text. A prefix that is not found gives no
    // number, while one with nothing behind it gives an empty number.
    struct { const char* text; const char* prefix; const char* postfix; std::optional<std::string> number; } cases[] = {
        {"Your number is 5550100. Thanks", "number is ", ".", "5550100"},
        {"5550100 is your number", "", " ", "5550100"},
        {"Your number is 5550100", "number is ", ".", "5550100"},     // no postfix: to the end
        {".5550100.", "", ".", ".5550100"},                           // postfix at the start is skipped
        {"Your number is ", "number is ", ".", ""},                   // prefix at the very end
        {"unknown", "number is ", ".", std::nullopt},
        {"number is 555 0100 ok", "number is ", " ok", "555 0100"},   // blanks kept
    };
    for (const auto& c : cases) EXPECT_EQ(cut_number(c.text, c.prefix, c.postfix), c.number) << c.text;
    // An empty postfix does not end the number at once: it runs on to the end of the text or to 63
    // characters.
    EXPECT_EQ(cut_number(std::string(100, '7'), "", "")->size(), 63u);
}

TEST(UssdText, ReplyParsing) {
    auto r = parse_ussd_reply("USSD 77 Your balance is 3.00@@@");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->send_id, 77);
    // The '@' characters at the end are dropped from the text.
    EXPECT_EQ(r->text, "Your balance is 3.00");
    auto failed = parse_ussd_reply("USSD  12   USSD send failed!");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->send_id, 12);
    EXPECT_TRUE(is_error_reply(failed->text));
    EXPECT_TRUE(is_error_reply("USSDERROR 3"));
    // The error mark counts only at the start of the text, so a message that merely mentions it is
    // no error.
    EXPECT_FALSE(is_error_reply("Balance USSDERROR"));
    EXPECT_EQ(parse_ussd_reply("USSD 5 " + std::string(400, 'x'))->text.size(), 320u);
    // The single "x" shifts the two-byte letters so that the limit of 320 bytes falls inside one:
    // 1 + 159 * 2 = 319, and the next letter would end at 321.
    std::string letters = "x";
    for (int i = 0; i < 200; ++i) letters += "\xC3\xA9";
    EXPECT_EQ(parse_ussd_reply("USSD 5 " + letters)->text, letters.substr(0, 319));   // no letter cut in two
    EXPECT_FALSE(parse_ussd_reply("USSD"));
    EXPECT_FALSE(parse_ussd_reply("USSD abc text"));
    // A reply needs its id but not its text: without a number there is no result, with one the
    // text may be empty.
    EXPECT_EQ(parse_ussd_reply("USSD 9")->text, "");
}

// Gives the time in the zone of the running process. tm counts years from 1900 and months from 0,
// and tm_isdst = -1 lets mktime find out whether summer time applies.
time_t local(int year, int month, int day, int hour, int min, int sec) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(UssdText, MonthlyFixedTime) {
    // The fixed time is day, hour, minute and second with two digits each: "15083000" is the 15th
    // at 08:30:00. On January 31 the 30th has passed, so the month moves on to February 30, which
    // in 2026 is March 2. On April 20, April 31 is already May 1 and still ahead, so no month is
    // added.
    struct { time_t now; const char* fixed; time_t next; } cases[] = {
        {local(2026, 3, 20, 12, 0, 0), "15083000", local(2026, 4, 15, 8, 30, 0)},   // passed: next month
        {local(2026, 3, 10, 12, 0, 0), "15083000", local(2026, 3, 15, 8, 30, 0)},
        {local(2026, 4, 20, 12, 0, 0), "31083000", local(2026, 5, 1, 8, 30, 0)},    // April 31 runs over
        {local(2026, 1, 31, 12, 0, 0), "30083000", local(2026, 3, 2, 8, 30, 0)},    // February 30 runs over
        {local(2026, 12, 20, 12, 0, 0), "01000000", local(2027, 1, 1, 0, 0, 0)},    // year change
        {local(2026, 3, 15, 8, 30, 0), "15083000", local(2026, 4, 15, 8, 30, 0)},   // now itself is not later
        // Day 00 is March 31; a month after the converted time is April 31, that is May 1.
        {local(2026, 4, 15, 12, 0, 0), "00083000", local(2026, 5, 1, 8, 30, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(next_monthly_time(c.now, c.fixed), c.next) << c.fixed;
    // Both texts have the eight characters needed, but any character other than a digit makes the
    // time invalid.
    EXPECT_FALSE(next_monthly_time(local(2026, 3, 1, 0, 0, 0), "08:30:00"));
    EXPECT_FALSE(next_monthly_time(local(2026, 3, 1, 0, 0, 0), "15x83000"));
}

TEST(UssdText, DailyFixedTime) {
    // The daily time is given in seconds after midnight, here 30600.
    const long at_0830 = 8 * 3600 + 30 * 60;
    EXPECT_EQ(next_daily_time(local(2026, 3, 10, 9, 0, 0), at_0830), local(2026, 3, 11, 8, 30, 0));
    EXPECT_EQ(next_daily_time(local(2026, 3, 10, 7, 0, 0), at_0830), local(2026, 3, 10, 8, 30, 0));
    // As with the monthly time, the result must be later than now, so at exactly 08:30 the next
    // day is chosen. Otherwise a job run at its time would be due again at once.
    EXPECT_EQ(next_daily_time(local(2026, 3, 10, 8, 30, 0), at_0830), local(2026, 3, 11, 8, 30, 0));
    EXPECT_EQ(next_daily_time(local(2026, 12, 31, 23, 0, 0), at_0830), local(2027, 1, 1, 8, 30, 0));
}

}  // namespace
