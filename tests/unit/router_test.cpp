/*
 * Runs the parsers for incoming datagrams over tables of texts: the reply built from a head and
 * its value, the number behind a head, keyed fields, and the START command. Where a parser returns
 * an optional, the tests first assert whether it holds a value and read it only then. The last
 * test has no expected values of its own but compares parse_start with sscanf on the same inputs.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "net/field_reader.h"
#include "loop/relay.h"
#include "loop/router.h"

TEST(RouterText, HeadValueReply) {
    struct case_ { const char* in; const char* out; };
    // The reply repeats the head and the value up to ';' or the end. A missing value leaves its
    // place empty, hence the two blanks in "STATE  OK".
    const case_ cases[] = {
        {"STATE:3;id:gw;password:x;", "STATE 3 OK"},
        {"REMAIN:3;", "REMAIN 3 OK"},
        {"NUMRECORD:12;x", "NUMRECORD 12 OK"},
        {"NUMRECORD:12", "NUMRECORD 12 OK"},
        {"STATE:;", "STATE  OK"},
        {"STATE", "STATE  OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(head_value_reply(c.in), c.out) << c.in;
    std::string long_head(100, 'S');
    // Only the repeated head is cut, to 63 characters; the value is still found behind the full
    // 100.
    EXPECT_EQ(head_value_reply(long_head + ":1;"), std::string(63, 'S') + " 1 OK");
}

TEST(RouterText, FallbackNumber) {
    struct case_ { const char* in; bool found; size_t sep; int number; };
    // sep is the index of the first blank or colon, and the number may follow after more blanks
    // and a sign. A number too large for an int becomes the largest one, 2147483647. Anything else
    // before the digits, as in "OK x5", means no number.
    const case_ cases[] = {
        {"OK 131078 5 77", true, 2, 131078},
        {"USSD:12 text", true, 4, 12},
        {"SEND  -4", true, 4, -4},
        {"WAIT +9", true, 4, 9},
        {"cron", false, 0, 0},
        {"OK x5", false, 0, 0},
        {"OK ", false, 0, 0},
        {"a 99999999999", true, 1, 2147483647},
    };
    for (const auto& c : cases) {
        auto n = read_fallback_number(c.in);
        ASSERT_EQ(n.has_value(), c.found) << c.in;
        if (!c.found) continue;
        EXPECT_EQ(n->separator, c.sep) << c.in;
        EXPECT_EQ(n->number, c.number) << c.in;
    }
}

TEST(FieldReader, ReadsKeyedFieldsWithoutPassingTheEnd) {
    field_reader r("req:12;id:gw;pass:p");
    EXPECT_EQ(r.field("req:"), "12");
    EXPECT_EQ(r.field("id:"), "gw");
    EXPECT_FALSE(r.field("pass:"));     // no ending ';'
    // A field that fails does not move the reader, so the text from its key on is still there.
    EXPECT_EQ(r.rest(), "pass:p");
    EXPECT_FALSE(r.field("num:"));
    EXPECT_EQ(scan_int("  -12abc"), -12);
    // A sign must stand directly before its digit, while blanks in front of the sign are skipped.
    EXPECT_FALSE(scan_int("- 1"));
    EXPECT_FALSE(scan_int(""));
}

TEST(StartCommand, RelayFieldsAreSeparatedByOneBlankEach) {
    struct case_ { const char* in; bool registrable; int id; const char* address; int port; };
    // Trailing letters do not spoil a number, so "5x" is 5 and "9x" is 9, and the address is taken
    // as text without being checked.
    const case_ cases[] = {
        {"START 77 127.0.0.2 9000", true, 77, "127.0.0.2", 9000},
        {"START 77 127.0.0.2 9000 more", true, 77, "127.0.0.2", 9000},
        {"START 5x not-an-address 9x", true, 5, "not-an-address", 9},
        {"STARTX 5 a 9", true, 5, "a", 9},          // the first blank may come late
        {"START  5 a 9", false, 0, "", 0},          // two blanks: the port field is "a 9"
        {"START 5 127.0.0.2", false, 0, "", 0},     // three blanks needed
        {"START 5 127.0.0.2 ", false, 0, "", 0},
        {"START x 127.0.0.2 9", false, 0, "", 0},
        {"START", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        start_command s = parse_start(c.in);
        ASSERT_EQ(s.messageid.has_value(), c.registrable) << c.in;
        ASSERT_EQ(s.port.has_value(), c.registrable) << c.in;
        if (!c.registrable) continue;
        EXPECT_EQ(*s.messageid, c.id) << c.in;
        EXPECT_EQ(s.address, c.address) << c.in;
        EXPECT_EQ(*s.port, c.port) << c.in;
    }
}

// The zero values are read as the C library's sscanf reads "START %d %*[^ ] %d".
TEST(StartCommand, ZeroValuesAsScanfReadsThem) {
    // Values beyond an int are included because glibc reads %d as a long and keeps the low 32
    // bits: 4294967296 is 2^32 and turns into 0, while 9223372036854775807 turns into -1.
    const char* const inputs[] = {
        "START 77 127.0.0.2 9000", "START 0 127.0.0.2 9000", "START 77 127.0.0.2 0", "START 77 127.0.0.2",
        "START 77 127.0.0.2 ", "START", "START ", "START x a 9", "START -x a 9", "START 5x a 9", "START 5 a\t9",
        "START  5   a   9", "START\t5\na\r9", "STARTX 5 a 9", "START5 a 9", "START +5 a +9", "START -5 a -9",
        "START 4294967296 a 9", "START 5 a 4294967296", "START -9223372036854775808 a 9",
        "START 99999999999999999999 a 9", "START -99999999999999999999 a 9", "START 2147483648 a 9",
        "START 9223372036854775807 a 9", "START -9223372036854775809 a 9", "START 18446744073709551616 a 5",
        "START 5 a -4294967296", "START 5 a 00", "START 5 a x9", "START 0x10 a 9", "START 5 a- 9", "START 5  ", "START 5 a b 9",
    };
    for (const char* in : inputs) {
        // Both start at 0, so a number that sscanf never reaches counts as zero. In "START 5 a\t9"
        // the skipped run takes the tab and the 9 with it, and port stays 0.
        int id = 0, port = 0;
        std::sscanf(in, "START %d %*[^ ] %d", &id, &port);
        EXPECT_EQ(parse_start(in).zero_values, id == 0 || port == 0) << in;
    }
}
