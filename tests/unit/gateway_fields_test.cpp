// Readers of the gateways' datagrams.
#include <gtest/gtest.h>

#include "lines/fields.h"

TEST(GatewayFields, CutNeverSplitsACharacter) {
    EXPECT_EQ(cut_text("abc", 3), "abc");
    EXPECT_EQ(cut_text("abcd", 3), "abc");
    EXPECT_EQ(cut_text("ab\xe2\x82\xac", 4), "ab");                  // euro sign cut after two of three bytes
    // The limit counts bytes: 2 + 3 = 5 ends exactly behind the euro sign, so the sign stays whole
    // and only "d" goes.
    EXPECT_EQ(cut_text("ab\xe2\x82\xac" "d", 5), "ab\xe2\x82\xac");
    // With continuation bytes only, stepping back to the start of a character would leave nothing,
    // so the cut stays at the limit.
    EXPECT_EQ(cut_text("\x80\x80\x80\x80\x80", 2), "\x80\x80");      // not UTF-8: plain bytes
}

TEST(GatewayFields, KeepaliveFieldsByPosition) {
    // The position between "pro" and "disable_status" is skipped whatever it holds, and fields
    // after the last known one do no harm.
    auto f = parse_keepalive("req:12;id:gw;pass:p;num:1;signal:-3;gsm_status:LOGIN;voip_status:a;voip_state:b;"
                             "remain_time:x;imei:1;imsi:2;iccid:3;pro:c d;whatever;disable_status:1;extra:1;");
    EXPECT_EQ(f.serial, 12);
    EXPECT_EQ(f.signal, -3);
    EXPECT_FALSE(f.remain_time);   // no number: not reported
    EXPECT_EQ(f.pro, "c d");
    EXPECT_EQ(f.disable_status, 1);

    // "id" and "req" have changed places and the ignored field is left out. A wrong key costs only
    // its own position, so "pass" and the fields behind it are still read.
    auto g = parse_keepalive("id:gw;req:1;pass:p;num:1;signal:1;gsm_status:x;voip_status:a;voip_state:b;"
                             "remain_time:7;imei:1;imsi:2;iccid:3;pro:c;disable_status:1;");
    EXPECT_FALSE(g.serial);        // keys out of place are absent
    EXPECT_EQ(g.id, "");
    EXPECT_EQ(g.pass, "p");
    EXPECT_EQ(g.remain_time, 7);
    EXPECT_FALSE(g.disable_status);   // the ignored position took "disable_status"
}

TEST(GatewayFields, ReportsStopAtTheFirstFieldThatDoesNotFit) {
    // The name is 70 bytes long against a limit of 64. Its first 64 bytes are returned, but the
    // reader does not get past the field, so everything behind it reads as empty or absent.
    const std::string long_text = "DELIVER:3;id:" + std::string(70, 'n') + ";password:p;sms_no:1;state:0";
    report_reader long_name(long_text);
    EXPECT_EQ(long_name.text("id:", 64), std::string(64, 'n'));
    EXPECT_EQ(long_name.text("password:", 64), "");
    EXPECT_FALSE(long_name.number("sms_no:"));

    report_reader no_end("DELIVER:4;id:a;password:b;sms_no:9 state:0");
    EXPECT_EQ(no_end.serial(), 4);
    EXPECT_EQ(no_end.text("id:", 64), "a");
    EXPECT_EQ(no_end.text("password:", 64), "b");
    // A number is still delivered when no ';' follows it, but the reader goes no further and
    // "state:" is not found.
    EXPECT_EQ(no_end.number("sms_no:"), 9);
    EXPECT_FALSE(no_end.number("state:", true));

    // Without a number in the head the keyword can still be read, but the fields are not.
    report_reader unnumbered("RECORD:x;id:a;password:b");
    EXPECT_EQ(unnumbered.keyword(), "RECORD");
    EXPECT_FALSE(unnumbered.serial());
    EXPECT_EQ(unnumbered.text("id:", 64), "");

    const std::string state = "STATE:1;id:a;password:b;gsm_remain_state:  " + std::string(70, 'w') + " tail";
    report_reader words(state);
    // Fields are read in order. These two results are dropped because the calls only move the
    // reader on to the word behind them.
    words.text("id:", 64);
    words.text("password:", 64);
    // A word begins after the blanks and would end at the next one; here the limit of 64 ends it
    // first.
    EXPECT_EQ(words.word("gsm_remain_state:", 64), std::string(64, 'w'));
}

TEST(GatewayFields, ReceiveFieldsWithAndWithoutSmsCentre) {
    auto f = parse_receive("RECEIVE:5;id:gw;password:p;srcnum:+49;smscnum:+4917;msg:a;b;msg:c");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->serial, 5);
    EXPECT_EQ(f->smscnum, "+4917");
    // The message runs from the first "msg:" to the end of the datagram, so a ';' or a second
    // "msg:" belongs to it.
    EXPECT_EQ(f->msg, "a;b;msg:c");
    auto g = parse_receive("RECEIVE:6;ID:gw;password:p;srcnum:1;smscnumber:2;msg:x");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, "");          // key of another case: empty
    // "smscnumber:" is not the key "smscnum:", so the field is empty, yet the message behind it is
    // found.
    EXPECT_EQ(g->smscnum, "");
    EXPECT_EQ(g->msg, "x");
    // A missing message is the one gap here that leaves no result at all.
    EXPECT_FALSE(parse_receive("RECEIVE:6;id:gw;password:p;srcnum:1;smscnum:2"));
}

TEST(GatewayFields, WordsLongerThanTheirLimitAreCutBetweenCharacters) {
    // 63 bytes, then a two-byte character straddling the 64-byte limit.
    const std::string word = std::string(63, 'w') + "\xc3\xa9" + "tail";
    const std::string cred = "1;id:a;password:b;";
    const std::string state_text = "STATE:" + cred + "gsm_remain_state:" + word;
    const std::string record_text = "RECORD:" + cred + "dir:1;num:" + word + " x";
    const std::string info_text = "CELLINFO:" + cred + "cell:" + word;
    report_reader state(state_text);
    state.text("id:", 64);
    state.text("password:", 64);
    EXPECT_EQ(state.word("gsm_remain_state:", 64), std::string(63, 'w'));
    report_reader record(record_text);
    record.text("id:", 64);
    record.text("password:", 64);
    record.number("dir:");
    EXPECT_EQ(record.word("num:", 64), std::string(63, 'w'));
    report_reader info(info_text);
    info.text("id:", 64);
    info.text("password:", 64);
    // The caller names no key to any_word, and the "cell:" in front is not part of the word
    // returned.
    EXPECT_EQ(info.any_word(64), std::string(63, 'w'));
}
