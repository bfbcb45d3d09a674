// The scheduler pass a received SMS asks for: at once for a lone SMS, once
// after a burst whose datagrams are already waiting in the socket, at the
// latest after 1,000 datagrams or one second of the worker's clock. A CRON
// from the front end is never put off.
#include <gtest/gtest.h>

#include <sstream>

#include "gateway_env.h"
#include "loop/main_loop.h"
#include "wire.h"

namespace {

std::string receive(int serial) { return wire::receive(serial, "gw1", "pw1", "5550001", "sms " + std::to_string(serial)); }
std::string ok(int serial) { return "RECEIVE " + std::to_string(serial) + " OK"; }

struct loop_fixture {
    test_worker t;
    udp_peer gw;
    explicit loop_fixture(edition ed = edition::main) : t(ed) {
        add_zorv(*t, "gw1", "pw1");
        zorvka_init(*t);
        // The first pass's scheduler run is behind; none is due by the interval.
        t->loop.last = t->now();
        t->loop.interval = 30;
        t->loop.timeout = 0;
    }
    // A message past its stop time: the first statement of a scheduler pass
    // closes it, so it tells whether a pass ran since it was armed.
    void arm() {
        sql(*t, "delete from message");
        sql(*t, "insert into message (msg,crontime,stoptime) values ('x',0," + std::to_string(t->now() - 10) + ")");
    }
    bool pass_ran() { return value(*t, "select `over` from message") == "2"; }
    std::string inbox() { return value(*t, "select count(*) from receive"); }
    void pass() { ASSERT_EQ(main_loop_pass(*t), 0); }
};

}  // namespace

class ReceiveBurst : public testing::TestWithParam<edition> {};

TEST_P(ReceiveBurst, LoneSmsRunsThePassAtOnceABurstOnceAfterItsLastDatagram) {
    loop_fixture f(GetParam());
    f.arm();
    f.gw.send(f.t.port(), receive(1));
    f.pass();
    EXPECT_TRUE(f.pass_ran());
    EXPECT_EQ(f.gw.recv(), ok(1));

    constexpr int burst = 20;
    f.arm();
    for (int i = 0; i < burst; ++i) f.gw.send(f.t.port(), receive(2 + i));
    for (int i = 1; i <= burst; ++i) {
        f.pass();
        EXPECT_EQ(f.pass_ran(), i == burst) << "after datagram " << i;
        EXPECT_EQ(f.inbox(), std::to_string(1 + i));
    }
    std::vector<std::string> acks = f.gw.drain(200);
    ASSERT_EQ(acks.size(), size_t{burst});
    for (int i = 0; i < burst; ++i) EXPECT_EQ(acks[static_cast<size_t>(i)], ok(2 + i));

    // A burst ending in another kind of datagram: the pass follows that one.
    f.arm();
    f.gw.send(f.t.port(), receive(30));
    f.gw.send(f.t.port(), wire::keepalive(1, "gw1", "pw1"));
    f.pass();
    EXPECT_FALSE(f.pass_ran());
    f.pass();
    EXPECT_TRUE(f.pass_ran());
    EXPECT_EQ(f.inbox(), std::to_string(2 + burst));
}

ZORV_BOTH_EDITIONS(ReceiveBurst);

// The burst's pass asks for its SMS's senders with the scheduler's statements,
// in one text: the only one that reads the phone book.
TEST(ReceiveBurstLookups, SendersAreAskedWithTheSchedulersStatements) {
    loop_fixture f;
    sql(*f.t, "insert into prov (id,prov,inter) values (1,'a','+49')");
    sql(*f.t, "insert into receiver (id,tel,provider,name) values (11,'5550001',1,'Ann'),(12,'1701234567',1,'Bob')");
    f.arm();
    const std::vector<std::string> senders{"5550001", "+491701234567", "5550001", "777"};
    for (size_t i = 0; i < senders.size(); ++i)
        f.gw.send(f.t.port(), wire::receive(static_cast<int>(i + 1), "gw1", "pw1", senders[i], "m" + std::to_string(i)));
    f.t.err.clear();
    for (size_t i = 0; i < senders.size(); ++i) f.pass();
    EXPECT_TRUE(f.pass_ran());
    std::vector<std::string> phone_book_texts;
    std::istringstream log(f.t.err.text());
    for (std::string line; std::getline(log, line);)
        if (line.find("cost:") != std::string::npos && line.find("from receiver") != std::string::npos)
            phone_book_texts.push_back(line);
    ASSERT_EQ(phone_book_texts.size(), 1u) << f.t.err.text();
    EXPECT_NE(phone_book_texts[0].find("order BY crontime LIMIT 1;"), std::string::npos) << phone_book_texts[0];
    EXPECT_EQ(rows(*f.t, "select srcnum,srcid,srcname from receive order by id"),
              (std::vector<std::vector<std::string>>{{"5550001", "11", "Ann"},
                                                     {"+491701234567", "12", "Bob"},
                                                     {"5550001", "11", "Ann"},
                                                     {"777", "0", ""}}));
    EXPECT_EQ(f.gw.drain(200), (std::vector<std::string>{ok(1), ok(2), ok(3), ok(4)}));
}

TEST(ReceiveBurstBounds, PassRunsAfter1000DatagramsOrOneSecondThoughTheSocketNeverEmpties) {
    loop_fixture f;
    int serial = 1;
    f.arm();
    f.gw.send(f.t.port(), receive(serial));
    for (int i = 1; i <= 1000; ++i) {
        f.gw.send(f.t.port(), receive(++serial));
        f.pass();
        if (f.pass_ran() != (i == 1000)) FAIL() << "pass ran: " << f.pass_ran() << " after datagram " << i;
    }
    EXPECT_EQ(f.inbox(), "1000");
    f.pass();   // the last one waiting: its pass runs at once
    f.gw.drain(50);

    const time_t start = f.t->now();
    f.arm();
    f.gw.send(f.t.port(), receive(++serial));
    f.gw.send(f.t.port(), receive(++serial));
    f.pass();
    f.t->clock.set(start, 999999);
    f.gw.send(f.t.port(), receive(++serial));
    f.pass();
    EXPECT_FALSE(f.pass_ran());
    f.t->clock.set(start + 1, 0);
    f.gw.send(f.t.port(), receive(++serial));
    f.pass();
    EXPECT_TRUE(f.pass_ran());
    EXPECT_EQ(f.inbox(), "1004");
}

TEST(ReceiveBurstBounds, CronInABurstIsNotPutOff) {
    loop_fixture f;
    f.arm();
    f.gw.send(f.t.port(), receive(1));
    f.gw.send(f.t.port(), "CRON");
    f.gw.send(f.t.port(), receive(2));
    f.pass();
    EXPECT_FALSE(f.pass_ran());
    f.pass();
    EXPECT_TRUE(f.pass_ran());
    EXPECT_EQ(f.gw.drain(200), (std::vector<std::string>{ok(1), "OK"}));
}

TEST(ReceiveBurstBounds, PassPutOffBeforeARefusedDatagramRunsWhenTheSocketIsEmpty) {
    // The second edition refuses a START with zero values and ends the pass
    // before its periodic work.
    loop_fixture f(edition::alt);
    f.arm();
    f.gw.send(f.t.port(), receive(1));
    f.gw.send(f.t.port(), "START 0 127.0.0.1 0");
    f.pass();
    f.pass();
    EXPECT_FALSE(f.pass_ran());
    f.pass();   // nothing waiting: no wait either
    EXPECT_TRUE(f.pass_ran());
    EXPECT_EQ(f.gw.drain(200), (std::vector<std::string>{ok(1)}));
}
