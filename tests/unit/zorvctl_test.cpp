// The pieces of zorvctl that need neither database nor daemon.
#include <gtest/gtest.h>

#include "cli.h"
#include "exposition_reader.h"
#include "failure.h"
#include "json.h"
#include "numbers.h"
#include "settings_file.h"
#include "sms_parts.h"
#include "table.h"

using namespace zorvctl;

TEST(ZorvctlJson, StringsAreEscapedAndAlwaysValidUtf8) {
    struct case_ { std::string in; const char* out; };
    const case_ cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
        {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"Grüße 😀", "\"Grüße 😀\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xc3", R"("cut \ufffd")"},
        {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(ZorvctlJson, NestingAndCommas) {
    json_writer j;
    j.begin_object().key("a").value(1).key("b").begin_array().value("x").value(true).null().value(2.5);
    j.begin_object().end_object().end_array().key("c").value(std::optional<int64_t>()).key("d");
    // An empty optional is written as null, a filled one as its value. The division gives minus
    // infinity, for which JSON has no number, so it has to come out as null too.
    j.value(std::optional<std::string>("y")).key("e").value(-7.0 / 0.0).end_object();
    // The finished text ends with a newline, and the empty object inside the array must still get
    // its comma before it.
    EXPECT_EQ(j.str(), R"({"a":1,"b":["x",true,null,2.5,{}],"c":null,"d":"y","e":null})"
                       "\n");
}

TEST(ZorvctlTable, ColumnsAlignByCharactersNotBytes) {
    // A trailing > in a heading asks for right alignment and is not printed itself.
    table t({"NAME", "N>", "TEXT"});
    t.add({"gw1", "5", "hello"});
    // "Zürich-1" is 8 characters but 9 bytes. A width taken in bytes would push the other rows one
    // blank too far to the right. The line break in the last cell has to be shown as a backslash
    // and an n, or one record would take two rows.
    t.add({"Zürich-1", "120", "two\nlines"});
    EXPECT_EQ(t.render(),
              "NAME        N  TEXT\n"
              "gw1         5  hello\n"
              "Zürich-1  120  two\\nlines\n");
    EXPECT_EQ(printable("a\x01z"), "a\\x01z");
    // An entry with an empty value acts as a heading and does not widen the key column: the values
    // start at column 9, which is the 7 characters of "  sends" plus 2 blanks, although "since
    // start:" is 12 long.
    EXPECT_EQ(key_values({{"daemon", "up"}, {"since start:", ""}, {"  sends", "3"}}),
              "daemon   up\nsince start:\n  sends  3\n");
}

TEST(ZorvctlSmsParts, SmsPerNumberFollowsTheAlphabetAndLength) {
    struct case_ { std::string text; int parts; };
    // The limits come from the SMS standard: 160 septets or 70 UTF-16 units in a single SMS, but
    // 153 or 67 in each part of a longer one, as the parts carry a header. So 306 letters (2 *
    // 153) fit in 2 parts and 307 need 3, and 135 Cyrillic letters need 3 because 2 * 67 is 134.
    // An empty text still counts as one SMS.
    const case_ cases[] = {
        {"", 1},
        {"Dinner at 8", 1},
        {std::string(160, 'a'), 1},
        {std::string(161, 'a'), 2},
        {std::string(306, 'a'), 2},
        {std::string(307, 'a'), 3},
        {std::string(80, '[') , 1},               // extension characters count twice: 160 septets
        {std::string(81, '['), 2},                // 162 septets
        {"Grüße aus Köln, äöü ÄÖÜ ß é", 1},         // all of the GSM alphabet
        {"€" + std::string(158, 'a'), 1},         // the euro sign is in the extension table: 160 septets
        {"€" + std::string(159, 'a'), 2},
        {"Привет", 1},                             // UCS-2
        {std::string(70 * 2, '\xd0') , 3},         // invalid bytes: one unit each, 140 units
        {[] { std::string s; for (int i = 0; i < 70; ++i) s += "ж"; return s; }(), 1},
        {[] { std::string s; for (int i = 0; i < 71; ++i) s += "ж"; return s; }(), 2},
        {[] { std::string s; for (int i = 0; i < 35; ++i) s += "😀"; return s; }(), 1},   // two UTF-16 units each
        {[] { std::string s; for (int i = 0; i < 36; ++i) s += "😀"; return s; }(), 2},
        {[] { std::string s; for (int i = 0; i < 135; ++i) s += "ж"; return s; }(), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(sms_per_number(c.text), c.parts) << c.text.size() << " bytes: " << c.text;
}

TEST(ZorvctlNumbers, ListsAreCheckedAndTrimmed) {
    EXPECT_EQ(parse_numbers("301"), (std::vector<std::string>{"301"}));
    EXPECT_EQ(parse_numbers("301, +49302 ,303"), (std::vector<std::string>{"301", "+49302", "303"}));
    EXPECT_EQ(join_numbers(parse_numbers(" 1 , 2")), "1,2");
    // An empty list and an empty entry after a comma are mistakes, not lists to be shortened. The
    // last case is a run of 33 digits, refused for its length alone.
    for (const char* bad : {"", ",", "301,", "30 1", "abc", "+", "1+2", "301;drop", "'1'",
                            "123456789012345678901234567890123"}) {
        try {
            parse_numbers(bad);
            // ADD_FAILURE records the failure without leaving the loop, so one run shows every
            // list that was wrongly accepted.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const failure& f) {
            EXPECT_EQ(f.status(), usage) << bad;
        }
    }
}

TEST(ZorvctlCommandLine, CommandsOptionsAndMistakes) {
    invocation inv = parse_command_line({"-c", "run/config.inc.php", "send", "--line", "gw1", "301,302", "hi there"});
    EXPECT_EQ(inv.config, "run/config.inc.php");
    EXPECT_EQ(inv.command, "send");
    // The number list stays one argument here; splitting it is left to parse_numbers.
    EXPECT_EQ(inv.args, (std::vector<std::string>{"301,302", "hi there"}));
    EXPECT_EQ(inv.line, "gw1");
    EXPECT_FALSE(inv.provider);

    inv = parse_command_line({"inbox", "--json", "-n", "3"});
    EXPECT_EQ(inv.config, default_config);
    EXPECT_TRUE(inv.json);
    EXPECT_EQ(inv.count, 3);
    // After "--" a word that starts with a dash is text, not an option.
    EXPECT_EQ(parse_command_line({"send", "--provider", "2", "--", "301", "-dash text"}).args[1], "-dash text");
    EXPECT_TRUE(parse_command_line({"--help"}).help);
    EXPECT_EQ(parse_command_line({"sends", "17"}).args[0], "17");

    // Apart from unknown words and wrong argument counts, these cover options that are known but
    // do not belong to the command (lines --provider, status -n), two options that exclude each
    // other (--provider with --line), and numbers out of range, such as a provider or a send of 0.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate"},
        {"status", "extra"},
        {"send", "301"},
        {"send", "301", "a", "b"},
        {"send", "--provider", "1", "--line", "gw", "301", "x"},
        {"send", "--provider", "0", "301", "x"},
        {"send", "--provider", "x", "301", "x"},
        {"lines", "--provider", "1"},
        {"status", "-n", "3"},
        {"inbox", "-n", "-1"},
        {"inbox", "-n"},
        {"sends"},
        {"sends", "abc"},
        {"sends", "0"},
        {"status", "--verbose"},
    };
    for (const auto& words : wrong) {
        std::string shown;
        for (const auto& w : words) shown += w + " ";
        try {
            parse_command_line(words);
            ADD_FAILURE() << "accepted: " << shown;
        } catch (const failure& f) {
            EXPECT_EQ(f.status(), usage) << shown;
        }
    }
}

TEST(ZorvctlSettings, DatabaseHostLists) {
    struct case_ { const char* in; std::vector<std::pair<std::string, int>> out; };
    // An entry without a port gets the default passed in below, and blank entries are dropped.
    // "db:x" has no number after its colon, so the whole of it is taken as the host name.
    const case_ cases[] = {
        {"localhost", {{"localhost", 3306}}},
        {"10.0.0.1,10.0.0.2", {{"10.0.0.1", 3306}, {"10.0.0.2", 3306}}},
        {" db1 , db2:3307 ,, ", {{"db1", 3306}, {"db2", 3307}}},
        {"db:x", {{"db:x", 3306}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, int>> got;
        // Turned into pairs because these can be compared and printed by EXPECT_EQ as they are.
        for (const db_host& h : db_hosts(c.in, 3306)) got.emplace_back(h.host, h.port);
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(ZorvctlExposition, SamplesAndLabels) {
    auto s = read_exposition(
        "# HELP x_total A counter.\n# TYPE x_total counter\nx_total 5\n"
        "y{kind=\"req\"} 2\ny{kind=\"a \\\"q\\\" }\"} 3 1700000000000\n"
        "z_sum 0.25\nbroken\nw{unclosed=\"x} 1\n");
    // The four are x_total, both y samples and z_sum; comments, the line without a value and the
    // one with the unclosed label are left out without an error. It is an ASSERT because s[2] is
    // read below.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(find_sample(s, "x_total"), 5);
    EXPECT_EQ(find_sample(s, "y", "kind=\"req\""), 2);
    EXPECT_EQ(find_sample(s, "z_sum"), 0.25);
    // A search without labels must not settle for a labelled sample of that name.
    EXPECT_FALSE(find_sample(s, "y"));
    // The brace inside the quotes does not end the label set, and the escaped quotes come back
    // unescaped.
    EXPECT_EQ(label_value(s[2].labels, "kind"), "a \"q\" }");
    EXPECT_EQ(label_value("a=\"1\",b=\"2\"", "b"), "2");
    EXPECT_FALSE(label_value("a=\"1\"", "b"));
}
