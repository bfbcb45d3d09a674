// Received SMS: storage exactly once, phone-book matching, acknowledgements.
#include <gtest/gtest.h>

#include "gateway_env.h"
#include "wire.h"
#include "ussd/plans.h"

namespace {

std::string receive(int serial, const std::string& srcnum, const std::string& text, const char* password = "pw1") {
    return wire::receive(serial, "gw1", password, srcnum, text);
}

std::string ok(int serial) { return "RECEIVE " + std::to_string(serial) + " OK"; }

// srcnum, provid, srcid, srcname, srclevel, smscnum of every inbox row.
std::vector<std::vector<std::string>> inbox(worker& w) {
    return rows(w, "select srcnum,provid,srcid,srcname,srclevel,smscnum,zorvid,zorvname from receive order by id");
}

// The worker t is declared first, so it exists before the body adds the line to its database.
// zorvka_init follows add_zorv, so that gw1 is known when the first datagram arrives. The balance
// test at the end relies on the 2, as its plan is stored under prov_id=2.
struct sms_fixture {
    test_worker t;
    udp_peer gw;
    int id;
    explicit sms_fixture(edition ed = edition::main) : t(ed) {
        id = add_zorv(*t, "gw1", "pw1", 2, 4);
        zorvka_init(*t);
    }
};

}  // namespace

// Has no state of its own: each test builds an sms_fixture from GetParam(). The tests run only
// through the instantiation at the end of the file.
class InboundSmsInEachEdition : public testing::TestWithParam<edition> {};

TEST_P(InboundSmsInEachEdition, StoredOnceTextUnchangedRepetitionOnlyAcknowledged) {
    const edition ed = GetParam();
    sms_fixture f(ed);
    auto& t = f.t;
    // The "msg:x;" inside the text must not be taken for a field; the text runs from the first
    // msg: to the end of the datagram.
    const std::string text = "it's a \\back\\slash; msg:x; \"quoted\" caf\xc3\xa9 \xe2\x82\xac;";
    EXPECT_EQ(exchange(t, f.gw, receive(41, "5550001", text)), ok(41));
    EXPECT_EQ(exchange(t, f.gw, receive(41, "5550001", text)), ok(41));
    EXPECT_EQ(value(*t, "select count(*) from receive"), "1");
    EXPECT_EQ(value(*t, "select msg from receive"), text);
    EXPECT_EQ(value(*t, "select time > now() - interval 1 minute from receive"), "1");
    EXPECT_EQ(inbox(*t)[0], (std::vector<std::string>{"5550001", "0", "0", "", "0", "",
                                                      std::to_string(f.id), "gw1"}));
    std::string err = t.err.text();
    EXPECT_NE(err.find("a new recv msg"), std::string::npos);
    EXPECT_NE(err.find("a old recv msg!!!!!!\n\n\n"), std::string::npos);

    // The SMS centre's number, and a text cut at 3000 bytes without
    // splitting a character.
    std::string long_text = "a";
    // One byte plus 1500 times two makes 3001. Byte 3000 is the first half of the last é, so that
    // character is dropped whole and 2999 bytes remain; length() counts bytes, not characters.
    for (int i = 0; i < 1500; ++i) long_text += "\xc3\xa9";
    EXPECT_EQ(exchange(t, f.gw,
                       wire::receive(42, "gw1", "pw1", "5550002", "+4917", long_text)),
              ok(42));
    EXPECT_EQ(value(*t, "select concat(smscnum,' ',length(msg)) from receive where id=2"), "+4917 2999");
    // A serial seen among the five recent ones of any report.
    EXPECT_EQ(exchange(t, f.gw, receive(41, "5550003", "other")), ok(41));
    // Sender and text differ from the first report, but the serial alone decides: 41 is
    // acknowledged and nothing is added.
    EXPECT_EQ(value(*t, "select count(*) from receive"), "2");
}

TEST_P(InboundSmsInEachEdition, NotAcknowledgedUntilStoredThenStoredOnceOnRepetition) {
    const edition ed = GetParam();
    sms_fixture f(ed);
    auto& t = f.t;
    // Without its table the insert fails. The serial must then not be remembered, or the
    // repetition would be acknowledged with no row behind it and the SMS would be lost.
    sql(*t, "rename table receive to receive_away");
    std::string reply = exchange(t, f.gw, receive(7, "5550001", "hello"));
    sql(*t, "rename table receive_away to receive");
    EXPECT_EQ(reply, "<none>");
    EXPECT_EQ(exchange(t, f.gw, receive(7, "5550001", "hello")), ok(7));
    EXPECT_EQ(exchange(t, f.gw, receive(7, "5550001", "hello")), ok(7));
    EXPECT_EQ(value(*t, "select group_concat(msg) from receive"), "hello");
}

TEST(InboundSms, SecondEditionUsesItsOwnConnectionInTheConfiguredCharacterSet) {
    sms_fixture f(edition::alt);
    auto& t = f.t;
    // The worker's own connection is already open, so the wrong password hits only the one this
    // edition opens to store the SMS; the count below still gets its answer.
    t->cfg.password = "wrong";
    EXPECT_EQ(exchange(t, f.gw, receive(8, "5550001", "hello")), "<none>");
    EXPECT_NE(t.err.text().find("Error connecting to database:"), std::string::npos);
    EXPECT_EQ(value(*t, "select count(*) from receive"), "0");
    t->cfg.password = test_db_settings().password;

    t->cfg.charset = "latin1";
    // Serial 8 is still new, since its first try stored nothing. Byte e9 is é in latin1; the
    // server converts it, and reading it back gives the two UTF-8 bytes c3 a9.
    EXPECT_EQ(exchange(t, f.gw, receive(8, "5550001", "caf\xe9")), ok(8));
    EXPECT_EQ(value(*t, "select msg from receive"), "caf\xc3\xa9");

    // A name the server does not know is reported and the SMS still stored.
    t->cfg.charset = "utf-8";
    // MySQL has no character set called "utf-8", so SET NAMES fails. The text is plain ASCII,
    // which does not depend on the setting.
    EXPECT_EQ(exchange(t, f.gw, receive(9, "5550001", "plain")), ok(9));
    EXPECT_EQ(value(*t, "select msg from receive where id=2"), "plain");
    EXPECT_NE(t.err.text().find("set code error:SET NAMES 'utf-8'["), std::string::npos) << t.err.text();
}

TEST_P(InboundSmsInEachEdition, FourByteCharactersAreStored) {
    // "utf8", the front end's usual setting, means all of UTF-8 here too.
    const edition ed = GetParam();
    // MySQL's utf8 traditionally holds at most three bytes per character and the emoji takes four,
    // so passing the name on unchanged could lose it. A new fixture in each round makes serial 8
    // new again.
    for (const char* charset : {"utf8", "UTF8", "utf8mb4"}) {
        SCOPED_TRACE(charset);
        sms_fixture f(ed);
        auto& t = f.t;
        t->cfg.charset = charset;
        const std::string emoji = "smile \xf0\x9f\x98\x80";
        EXPECT_EQ(exchange(t, f.gw, receive(8, "5550001", emoji)), ok(8));
        EXPECT_EQ(value(*t, "select msg from receive"), emoji);
    }
}

TEST(InboundSms, WrongCredentialsOrCutShortStoreNothing) {
    sms_fixture f;
    auto& t = f.t;
    EXPECT_EQ(exchange(t, f.gw, receive(5, "5550001", "x", "PW1")),
              "RECEIVE 5 ERROR not find this id:gw1, or password error");
    EXPECT_NE(t.out.text().find("recvive error"), std::string::npos);
    for (const char* cut : {"RECEIVE:6;id:gw1;password:pw1;srcnum:5550001", "RECEIVE:6;id:gw1;password:pw1",
                            "RECEIVE:6;id:gw1;password:pw1;srcnum:1;smscnum:2"})
        EXPECT_EQ(exchange(t, f.gw, cut), "<none>") << cut;
    // Serial 6 is still new, because the dropped datagrams did not record it. The last field is
    // not called msg, so the row is stored with an empty text, the "[]" below.
    EXPECT_EQ(exchange(t, f.gw, "RECEIVE:6;id:gw1;password:pw1;srcnum:1;text:x"), ok(6));
    // "x" is no number and reads as 0. Both y and z are stored, so a second serial 0 is not taken
    // for a repetition.
    EXPECT_EQ(exchange(t, f.gw, "RECEIVE:x;id:gw1;password:pw1;srcnum:1;msg:y"), ok(0));
    EXPECT_EQ(exchange(t, f.gw, "RECEIVE:x;id:gw1;password:pw1;srcnum:1;msg:z"), ok(0));
    EXPECT_EQ(value(*t, "select group_concat(concat('[',msg,']') order by id) from receive"), "[],[y],[z]");
    EXPECT_EQ(t.out.text().find("pw1"), std::string::npos);
}

TEST(InboundSms, SerialsAfterARebuildAreNotTakenForRepetitions) {
    sms_fixture f;
    auto& t = f.t;
    EXPECT_EQ(exchange(t, f.gw, receive(1000, "5550001", "first after start")), ok(1000));
    EXPECT_EQ(exchange(t, f.gw, receive(0, "5550001", "serial zero")), ok(0));
    EXPECT_EQ(value(*t, "select count(*) from receive"), "2");
    // Five newer reports push a serial out of the recent ones.
    for (int s = 1; s <= 5; ++s) exchange(t, f.gw, receive(s, "1", "n"));
    EXPECT_EQ(exchange(t, f.gw, receive(1000, "5550001", "again")), ok(1000));
    // Serial 1000 was forgotten and gives a second row: 2 from the start, 5 from the loop and this
    // one make 8.
    EXPECT_EQ(value(*t, "select count(*) from receive"), "8");
}

namespace {

// Providers 1..3: "+49", none, "+35191" (longer than five characters).
void fill_phone_book(worker& w) {
    sql(w, "insert into prov (id,prov,inter) values (1,'a','+49'),(2,'b',NULL),(3,'c','+35191')");
    sql(w, "insert into receiver (id,tel,provider,name,tel1,provider1,name1,tel2,provider2,name2) values "
           "(11,'5550001',1,'Ann','5550002',2,'Ann mobile',NULL,0,''),"
           "(12,'999',1,'Bob',NULL,0,'','1701234567',1,'Bob national'),"
           "(13,'+441234567',2,'Cy full',NULL,0,'',NULL,0,''),"
           "(14,'2345678',3,'Dee',NULL,0,'',NULL,0,''),"
           "(15,'+3312345',7,'Eve unknown provider',NULL,0,'',NULL,0,'')");
}

struct sender_case {
    std::string srcnum;
    std::vector<std::string> match;   // provid, srcid, srcname, srclevel
};

// srclevel tells which number matched: 0 for tel, 1 for tel1, 2 for tel2. "+491701234567" without
// provider 1's "+49" is "1701234567", Bob's tel2. "+351912345678" without "+35191" would be Dee's
// number, but a prefix longer than five characters is not taken off, so nothing matches. "555000"
// shows that the start of a number is not enough, and Eve's provider 7 is stored though prov has
// no such row.
const sender_case sender_cases[] = {
    {"5550001", {"1", "11", "Ann", "0"}},
    {"5550002", {"2", "11", "Ann mobile", "1"}},
    {"555000", {"0", "0", "", "0"}},
    {"+491701234567", {"1", "12", "Bob national", "2"}},
    {"+441234567", {"2", "13", "Cy full", "0"}},
    {"+351912345678", {"0", "0", "", "0"}},
    {"+3312345", {"7", "15", "Eve unknown provider", "0"}},
    {"+491709999999", {"0", "0", "", "0"}},
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(InboundSms, SenderFoundInThePhoneBook) {
    sms_fixture f;
    auto& t = f.t;
    fill_phone_book(*t);
    // Every case needs a new serial: a repeated one would only be acknowledged, and the newest row
    // read below would still be that of the case before.
    int serial = 100;
    for (const auto& c : sender_cases) {
        ++serial;
        EXPECT_EQ(exchange(t, f.gw, receive(serial, c.srcnum, "hi")), ok(serial)) << c.srcnum;
        auto row = rows(*t, "select provid,srcid,srcname,srclevel,srcnum from receive order by id desc limit 1")[0];
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 4), c.match) << c.srcnum;
        EXPECT_EQ(row[4], c.srcnum);
    }
}

// The SMS of one pass: their senders asked in one round trip, their rows
// written in one transaction, and each acknowledged only after it; one
// repeated while it is being stored is stored and acknowledged once.
TEST(InboundSms, SmsOfOnePassAreStoredTogetherAndAcknowledgedAfterTheCommit) {
    sms_fixture f;
    auto& t = f.t;
    fill_phone_book(*t);
    t.err.clear();
    int serial = 200;
    for (const auto& c : sender_cases) f.gw.send(t.port(), receive(++serial, c.srcnum, "hi"));
    f.gw.send(t.port(), receive(201, sender_cases[0].srcnum, "hi"));
    // Eight cases with serials 201 to 208 and the repeated 201 make nine datagrams. While the
    // first eight are served others are still waiting, so no acknowledgement may go out; serving
    // the ninth empties the socket and ends the pass.
    const size_t datagrams = std::size(sender_cases) + 1;
    for (size_t i = 0; i + 1 < datagrams; ++i) ASSERT_TRUE(serve_one(*t));
    EXPECT_TRUE(f.gw.drain(0).empty()) << "acknowledged before the pass's end";
    ASSERT_TRUE(serve_one(*t));

    std::vector<std::string> acks = f.gw.drain(200);
    std::vector<std::string> expected;
    for (int s = 201; s <= serial; ++s) expected.push_back(ok(s));
    EXPECT_EQ(acks, expected);
    auto stored = rows(*t, "select provid,srcid,srcname,srclevel,srcnum from receive order by id");
    ASSERT_EQ(stored.size(), std::size(sender_cases));
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(std::vector<std::string>(stored[i].begin(), stored[i].begin() + 4), sender_cases[i].match);
        EXPECT_EQ(stored[i][4], sender_cases[i].srcnum);
    }
    std::string err = t.err.text();
    EXPECT_EQ(count_of(err, "select inter from prov"), 1u) << "the senders asked in more than one round trip";
    EXPECT_EQ(count_of(err, "start transaction;insert into receive"), 1u) << "the rows written in more than one";
}

TEST(InboundSms, BalanceCheckMarkIsHandedToTheNextSmsOnly) {
    sms_fixture f;
    auto& t = f.t;
    // A balance read by SMS: at most 5 is low, at most 20 right after a recharge.
    sql(*t, "insert into auto_ussd set prov_id=2, bal_sms_r='Balance:', bal_limit='5', recharge_limit=20, "
            "send_sms='111'");
    auto_ussd_init(*t);
    auto low_reports = [&] { return value(*t, "select count(*) from message where tel='111'"); };

    // Set by hand in place of a real recharge. The balance 10 lies between the limits 5 and 20, so
    // it is low only while this mark is set: the first SMS makes a report and clears the mark, and
    // serial 2 with the same text makes none.
    entry_of(*t, f.id).bal_sms_pending = true;   // a balance check after a recharge went out by SMS
    EXPECT_EQ(exchange(t, f.gw, receive(1, "100", "Balance: 10")), ok(1));
    EXPECT_EQ(low_reports(), "1");               // read against the recharge limit
    EXPECT_FALSE(entry_of(*t, f.id).bal_sms_pending);
    EXPECT_EQ(exchange(t, f.gw, receive(1, "100", "Balance: 10")), ok(1));   // a repetition hands nothing on
    EXPECT_EQ(exchange(t, f.gw, receive(2, "100", "Balance: 10")), ok(2));
    EXPECT_EQ(low_reports(), "1");               // the ordinary limit again
}

ZORV_BOTH_EDITIONS(InboundSmsInEachEdition);
