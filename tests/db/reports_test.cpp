// Delivery, line state, USSD notifications, call records and line information.
#include <gtest/gtest.h>

#include "gateway_env.h"
#include "wire.h"

namespace {

// The numeric ids from add_zorv are kept because the tables refer to a gateway by number, while
// the datagrams carry just its name and password.
struct report_fixture {
    test_worker t;
    udp_peer gw;
    int id, other;
    explicit report_fixture(edition ed = edition::main) : t(ed) {
        id = add_zorv(*t, "gw1", "pw1");
        other = add_zorv(*t, "gw2", "pw2");
        zorvka_init(*t);
    }
    // Both gateways speak through this one peer, so a sender is told apart by the id and password
    // in its text, not by its socket.
    std::string send(const std::string& text) { return exchange(t, gw, text); }
};

}  // namespace

TEST(Reports, DeliveryMarksTheNewestRowOfTheGatewayWithinTheHour) {
    report_fixture f;
    auto& t = f.t;
    // The age is pasted into the SQL as an interval, so it must read like "10 minute". Backdating
    // against the database's own now() tests the one-hour window without waiting or moving the
    // worker's clock.
    auto add_send = [&](int zorvid, int sms_no, const char* age) {
        sql(*t, "insert into sends (zorvid,sms_no,time) values (" + std::to_string(zorvid) + "," +
                    std::to_string(sms_no) + ",now() - interval " + age + ")");
    };
    add_send(f.id, 5, "10 minute");    // 1: older of two
    add_send(f.id, 5, "5 minute");     // 2: the newest: marked
    add_send(f.other, 5, "1 minute");  // 3: another gateway
    add_send(f.id, 6, "61 minute");    // 4: more than an hour old
    // One digit per row in insertion order, so a mark on the wrong row shows as well as a missing
    // one.
    auto received = [&] { return value(*t, "select group_concat(received order by id) from sends"); };

    // Each of these is acknowledged but must mark nothing: a state other than 0, no state at all,
    // a wrong password, a number whose one row is 61 minutes old, and a number sent under the key
    // sms instead of sms_no.
    const std::string unmarked[] = {
        wire::deliver(1, "gw1", "pw1", 5, 1),
        "DELIVER:2;id:gw1;password:pw1;sms_no:5",
        wire::deliver(3, "gw1", "bad", 5, 0),
        wire::deliver(4, "gw1", "pw1", 6, 0),
        "DELIVER:5;id:gw1;password:pw1;sms:5;state:0",
    };
    int serial = 0;
    // The answer is the same OK for a refused report, so the table has to tell the difference. The
    // serials in the list must run from 1 without gaps to match the counter.
    for (const std::string& d : unmarked) EXPECT_EQ(f.send(d), "DELIVER " + std::to_string(++serial) + " OK") << d;
    EXPECT_EQ(received(), "0,0,0,0");
    EXPECT_NE(t.out.text().find("do_deliver error"), std::string::npos);

    // Rows 1 and 2 both fit, and the newer one is marked. Row 3 is newer still with the same
    // sms_no, but belongs to gw2.
    EXPECT_EQ(f.send(wire::deliver(6, "gw1", "pw1", 5, 0)), "DELIVER 6 OK");
    EXPECT_EQ(received(), "0,1,0,0");
}

TEST(Reports, LineStateIsStoredAfterTheRouterAnswered) {
    report_fixture f;
    auto& t = f.t;
    // The value ends at the first blank: "BUSY now" is stored as BUSY.
    EXPECT_EQ(f.send(wire::state(3, "gw1", "pw1", "BUSY now")), "STATE 3 OK");
    EXPECT_EQ(value(*t, "select voip_state from zorv where name='gw1'"), "BUSY");
    // A wrong password still gets OK. The refusal shows in the unchanged column and in the trace.
    EXPECT_EQ(f.send(wire::state(4, "gw1", "nope", "IDLE")), "STATE 4 OK");
    EXPECT_EQ(value(*t, "select voip_state from zorv where name='gw1'"), "BUSY");
    EXPECT_NE(t.out.text().find("state error"), std::string::npos);
    EXPECT_EQ(f.send("STATE:5;id:gw1;password:pw1;"), "STATE 5 OK");
    // A report without a state field overwrites BUSY with empty text. The brackets tell that from
    // NULL, since concat with a NULL argument gives NULL.
    EXPECT_EQ(value(*t, "select concat('[',voip_state,']') from zorv where name='gw1'"), "[]");
    // No second answer may follow the one that each exchange has already taken.
    EXPECT_TRUE(f.gw.drain().empty());
}

TEST(Reports, UssdNotificationStoredOncePerSerial) {
    report_fixture f;
    auto& t = f.t;
    // The text holds what could break on the way: the field separator, both kinds of quote, a
    // three-byte and a four-byte UTF-8 character. It must come back from the table unchanged, so
    // this value, unlike a line state, is not cut at a blank or semicolon.
    const std::string text = "Balance: 5.00; it's \"ok\" \xe2\x82\xac \xf0\x9f\x98\x80";
    EXPECT_EQ(f.send(wire::ussn(9, "gw1", "pw1", text)), "USSN 9 OK");
    EXPECT_EQ(f.send(wire::ussn(9, "gw1", "pw1", text)), "USSN 9 OK");
    EXPECT_EQ(rows(*t, "select TERMID,USSD_RETURN,INSERTTIME is not null from USSD"),
              (std::vector<std::vector<std::string>>{{"gw1", text, "1"}}));
    // Unlike DELIVER and STATE, USSN answers a wrong password with an error, and no row is added.
    EXPECT_EQ(f.send(wire::ussn(10, "gw1", "x", "y")), "USSN 10 ERROR not find this id:gw1, or password error");
    EXPECT_EQ(value(*t, "select count(*) from USSD"), "1");
    // The serial is one of the gateway's recent ones: a RECEIVE with it is a repetition.
    EXPECT_EQ(f.send(wire::receive(9, "gw1", "pw1", "1", "x")), "RECEIVE 9 OK");
    EXPECT_EQ(value(*t, "select count(*) from receive"), "0");
}

class ReportsInEachEdition : public testing::TestWithParam<edition> {};

TEST_P(ReportsInEachEdition, CallRecordsAndTheirExpiryAreLinkedThroughTheGateway) {
    const edition ed = GetParam();
    report_fixture f(ed);
    auto& t = f.t;
    // The gateway's row points to its latest call record. EXPIRY carries no record number and
    // finds its record through this link.
    auto last_record = [&](int zorvid) {
        return value(*t, "select last_call_record_id from zorv where id=" + std::to_string(zorvid));
    };
    EXPECT_EQ(f.send(wire::record(1, "gw1", "pw1", 1, "5550001 x")), "RECORD 1 OK");
    EXPECT_EQ(f.send(wire::record(2, "gw2", "pw2", 0, "5550002")), "RECORD 2 OK");
    EXPECT_EQ(f.send(wire::record(1, "gw1", "pw1", 1, "5550001")), "RECORD 1 OK");   // repeated
    // The repeated serial 1 added no third row, and the number was cut at its blank. An expiry of
    // -1 stands for none received yet.
    EXPECT_EQ(rows(*t, "select id,zorvid,dir,num,expiry,time is not null from record order by id"),
              (std::vector<std::vector<std::string>>{{"1", std::to_string(f.id), "1", "5550001", "-1", "1"},
                                                     {"2", std::to_string(f.other), "0", "5550002", "-1", "1"}}));
    EXPECT_EQ(last_record(f.id), "1");
    EXPECT_EQ(last_record(f.other), "2");

    EXPECT_EQ(f.send("EXPIRY:3;id:gw1;password:pw1;exp"), "EXPIRY 3 OK");   // no value: nothing stored
    // The 42 goes to record 1, the last one of gw1, although record 2 of gw2 is newer.
    EXPECT_EQ(f.send(wire::expiry(4, "gw1", "pw1", 42)), "EXPIRY 4 OK");
    // It is acknowledged, but 77 does not replace 42, because a record takes an expiry just while
    // it still holds -1.
    EXPECT_EQ(f.send(wire::expiry(5, "gw1", "pw1", 77)), "EXPIRY 5 OK");   // already has one
    EXPECT_EQ(value(*t, "select group_concat(expiry order by id) from record"), "42,-1");

    // A record without a direction takes the table's default; the next
    // expiry belongs to it.
    EXPECT_EQ(f.send("RECORD:6;id:gw1;password:pw1;num:5550003"), "RECORD 6 OK");
    EXPECT_EQ(f.send(wire::expiry(7, "gw1", "pw1", 8)), "EXPIRY 7 OK");
    // Without a direction the number is not stored either, so num stays empty. The 8 lands here
    // and not in record 1, because the link has moved on to record 3.
    EXPECT_EQ(rows(*t, "select dir,num,expiry from record where id=3"),
              (std::vector<std::vector<std::string>>{{"0", "", "8"}}));
    EXPECT_EQ(last_record(f.id), "3");

    EXPECT_EQ(f.send(wire::record(8, "gw1", "bad", 1, "1")),
              "RECORD 8 ERROR not find this id:gw1, or password error");
    // An unknown gateway and a wrong password give the same wording, with the id as it was sent.
    EXPECT_EQ(f.send(wire::expiry(9, "gw9", "pw1", 1)), "EXPIRY 9 ERROR not find this id:gw9, or password error");
    EXPECT_EQ(value(*t, "select count(*) from record"), "3");
}

TEST(Reports, LineInformationAndCallEnds) {
    report_fixture f;
    auto& t = f.t;
    EXPECT_EQ(f.send("CELLINFO:1;id:gw1;password:pw1;cell:262-01 LAC 5"), "CELLINFO 1 OK");
    EXPECT_EQ(f.send("CGATT:2;id:gw1;password:pw1;cgatt:1"), "CGATT 2 OK");
    // The value is stored although its field is called x, and its quote reaches the table intact.
    EXPECT_EQ(f.send("BCCH:3;id:gw1;password:pw1;x:it's"), "BCCH 3 OK");
    // The password is a valid one, but of gw2: it has to belong to the gateway named in the same
    // datagram.
    EXPECT_EQ(f.send("BCCH:4;id:gw1;password:pw2;x:9"), "BCCH 4 ERROR not find this id:gw1, or password error");
    EXPECT_EQ(rows(*t, "select CELLINFO,CGATT,BCCH from zorv where id=" + std::to_string(f.id)),
              (std::vector<std::vector<std::string>>{{"262-01", "1", "it's"}}));
    // Call ends are acknowledged without a login, even for a gateway that does not exist.
    EXPECT_EQ(f.send("HANGUP:12;id:nobody;password:none"), "HANGUP 12 OK");
    EXPECT_EQ(f.send("HANGUX:13;"), "HANGUX 13 OK");
    // With no serial and no fields the answer still has its full form, with serial 0 and an empty
    // id.
    EXPECT_EQ(f.send("RECORD"), "RECORD 0 ERROR not find this id:, or password error");
}

ZORV_BOTH_EDITIONS(ReportsInEachEdition);
