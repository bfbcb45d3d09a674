#include <gtest/gtest.h>

#include "net/field_reader.h"
#include "net/router.h"

TEST(Router, HeadValueReply) {
    struct case_ { const char* in; const char* out; };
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
    EXPECT_EQ(head_value_reply(long_head + ":1;"), std::string(63, 'S') + " 1 OK");
}

TEST(Router, FallbackNumber) {
    struct case_ { const char* in; bool found; size_t sep; int number; };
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
    EXPECT_EQ(r.rest(), "pass:p");
    EXPECT_FALSE(r.field("num:"));
    EXPECT_EQ(scan_int("  -12abc"), -12);
    EXPECT_FALSE(scan_int("- 1"));
    EXPECT_FALSE(scan_int(""));
}
