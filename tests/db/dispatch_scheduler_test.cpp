// The scheduler pass: picking, due test, stop times, recipients per message
// type, gateways online, closing, the per-gateway types, the automatic send,
// and the second edition's own connection.
#include "dispatch_fixture.h"

#include <cstdio>

#include "dispatch/dispatch.h"
#include "dispatch/queues.h"
#include "e2e.h"

namespace {

using table = std::vector<std::vector<std::string>>;

std::string num(long n) { return std::to_string(n); }

// Every queue from head to tail.
table queues(worker& w) {
    table out;
    for (const tel_queue& q : w.run.telhead) {
        std::vector<std::string> texts;
        for (const auto& n : q) texts.push_back(n->text);
        out.push_back(texts);
    }
    return out;
}

// Queued numbers whose sends id does not name a row with that number.
std::vector<std::string> misnumbered(worker& w) {
    std::vector<std::string> out;
    for (const tel_queue& q : w.run.telhead)
        for (const auto& n : q)
            if (value(w, "select telnum from sends where id=" + num(n->sends_id)) != n->text)
                out.push_back(n->text + " as " + num(n->sends_id));
    return out;
}

}  // namespace

TEST(Scheduler, PickDueTestAndStopTimes) {
    test_worker t;
    long now = t->now();
    EXPECT_EQ(checkcron(*t), 3600);
    sql(*t, "insert into message(msg,crontime,stoptime) values('never',0,0)");
    EXPECT_EQ(checkcron(*t), 3600);
    sql(*t, "insert into message(msg,crontime) values('later'," + num(now + 40) + ")");
    EXPECT_EQ(checkcron(*t), 40);
    EXPECT_EQ(value(*t, "select count(*) from sends"), "0");

    // Stop time passed while it waited: given up, no send-log rows.
    int stale = add_message(*t, "type,tel,prov,crontime,stoptime", "3,'1','p1'," + num(now - 10) + "," + num(now - 1));
    sql(*t, "insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    EXPECT_EQ(checkcron(*t), 40);
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(stale)), "2");
    EXPECT_EQ(value(*t, "select count(*) from sends"), "0");

    // A due message with a stop time goes first, whatever its crontime; one
    // with crontime 0 and a stop time is due at once. No gateway: 60.
    add_message(*t, "type,tel,prov,crontime", "3,'1','p1'," + num(now - 100));
    int stopping = add_message(*t, "type,tel,prov,crontime,stoptime", "3,'1','p1',0," + num(now + 1000));
    EXPECT_EQ(checkcron(*t), 60);
    EXPECT_EQ(t->run.msg.sendid, stopping);
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(stopping)), "0");
}

TEST(Scheduler, NoGatewayOnlineDeletesTheRowsAndAsksAgainInAMinute) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 1);
    sql(*t, "update zorv set alive=0 where id=1");
    sql(*t, "update zorv set gsm_status='LOGOUT' where id=2");
    int id = add_message(*t, "type,tel,prov,crontime", "3,'0301,0302','p1',1");
    EXPECT_EQ(checkcron(*t), 60);
    EXPECT_EQ(value(*t, "select count(*) from sends"), "0");
    EXPECT_NE(t.err.text().find("delete from sends where messageid=" + num(id)), std::string::npos);
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(id)), "0");
    EXPECT_NE(read_file(t->log.file).find("not find zorv"), std::string::npos);
    EXPECT_FALSE(a.serve_one(50));
}

TEST(Scheduler, RecipientsOfEachMessageType) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    add_provider(*t, 2, "p2", "33", "");
    gwsim::gateway a("gwa", "pa"), b("gwb", "pb");
    add_gateway(*t, 1, a, 1);
    add_gateway(*t, 2, b, 2);
    sql(*t, "insert into receiver(id,tel,provider,tel1,provider1,tel2,provider2) values"
            "(1,'0301',1,'777',2,NULL,0),(2,'555,+4412',2,'0301',1,'',0),(3,'999',5,'',0,'',0)");
    sql(*t, "insert into recvgroup(recvid,groupsid) values(1,10),(2,11)");

    struct sample {
        std::string columns, values;
        table sends;    // telnum, recvid, recvlev, provider in id order
        table queued;   // queue of provider 1, of provider 2, head first
        table sends_tie = {};   // another correct result when the numbers sort equal
    };
    const std::vector<sample> samples{
        {"type,receiverid,receiverid1,receiverid2", "0,'1,2','1',''",
         {{"0301", "1", "0", "1"}, {"33555", "2", "0", "2"}, {"+4412", "2", "0", "2"}, {"33777", "1", "1", "2"}},
         {{"0301"}, {"33777", "+4412", "33555"}}},
        // Ids are integers the daemon writes itself; other text is dropped.
        {"type,receiverid", "0,'x,1); delete from sends; --'", {{"0301", "1", "0", "1"}}, {{"0301"}, {}}},
        // The same number twice for one provider: one row. The selection is ordered by
        // the number alone, so either entry may come first and write it.
        {"type,groupid,groupid1", "1,'10','11'", {{"0301", "1", "0", "1"}}, {{"0301"}, {}}, {{"0301", "2", "1", "1"}}},
        {"type,recv,recv1,recv2", "2,'id=2','id=1','id=0'",
         {{"33555", "2", "0", "2"}, {"+4412", "2", "0", "2"}, {"33777", "1", "1", "2"}},
         {{}, {"33777", "+4412", "33555"}}},
        {"type,recv,recv1", "2,'id=2','id=1'", {}, {{}, {}}},   // no condition for level 2: nothing
        {"type,tel,prov", "3,'0301,0302,','p1'", {{"0301", "0", "0", "1"}, {"0302", "0", "0", "1"}},
         {{"0302", "0301"}, {}}},
        {"type,tel,prov", "4,'12,,0400','2'", {{"3312", "0", "0", "2"}, {"33", "0", "0", "2"}, {"330400", "0", "0", "2"}},
         {{}, {"330400", "33", "3312"}}},
        // A number whose send-log row cannot be written (too long for telnum) is not queued.
        {"type,tel,prov", "3,'0301," + std::string(70, '7') + "','p1'", {{"0301", "0", "0", "1"}}, {{"0301"}, {}}},
        // Provider 5 has no prov row: skipped.
        {"type,receiverid", "0,'3'", {}, {{}, {}}},
    };
    for (bool batched : {true, false}) {
        t->run.consecutive_ids = batched;
        for (const sample& s : samples) {
            SCOPED_TRACE(std::string(batched ? "batched: " : "row by row: ") + s.values);
            sql(*t, "delete from message");
            sql(*t, "delete from sends");
            add_message(*t, s.columns + ",msg,crontime", s.values + ",'m',1");
            run_driver run{t, {}};
            ASSERT_TRUE(run.open());
            table sends = rows(*t, "select telnum,recvid,recvlev,provider from sends order by id");
            if (s.sends_tie.empty() || sends != s.sends_tie) {
                EXPECT_EQ(sends, s.sends);
            }
            EXPECT_EQ(queues(*t), s.queued);
            EXPECT_EQ(misnumbered(*t), std::vector<std::string>{});
            release_all(*t, &t->run.slots);
        }
    }
    EXPECT_NE(t.out.text().find("provider 5 of 999 has no queue"), std::string::npos);
    EXPECT_EQ(value(*t, "select count(*) from receiver"), "3");
}

// Thousands of numbers: repeats across a batch boundary, an unwritable number
// inside a batch. Batched and row by row leave the same rows and queues, and
// every queued id names its row, also when the server counts ids in steps of 2.
TEST(Scheduler, SendLogInBatchesMatchesRowByRow) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa");
    add_gateway(*t, 1, a, 1);
    std::string tel;
    for (int i = 0; i < 2500; ++i) {
        std::string number = i == 1000 ? "0999" : i == 1500 ? std::string(70, '7') : "0" + num(i);
        tel += (i ? "," : "") + number;
    }
    struct variant {
        const char* name;
        bool batched;
        int increment;
    };
    table first_rows, first_queues;
    for (variant v : {variant{"batched", true, 1}, variant{"row by row", false, 1}, variant{"steps of 2", false, 2}}) {
        SCOPED_TRACE(v.name);
        sql(*t, "truncate table sends");
        sql(*t, "delete from message");
        sql(*t, "set session auto_increment_increment=" + num(v.increment));
        t->run.consecutive_ids = v.batched;
        add_message(*t, "type,tel,prov,msg,crontime", "3,'" + tel + "','p1','m',1");
        run_driver run{t, {}};
        ASSERT_TRUE(run.open());
        table sends = rows(*t, "select telnum from sends order by id");
        EXPECT_EQ(sends.size(), 2498u);   // less the repeat of 0999 and the unwritable number
        EXPECT_EQ(misnumbered(*t), std::vector<std::string>{});
        if (first_rows.empty()) {
            first_rows = sends;
            first_queues = queues(*t);
        } else {
            EXPECT_EQ(sends, first_rows);
            EXPECT_EQ(queues(*t), first_queues);
        }
        release_all(*t, &t->run.slots);
    }
    sql(*t, "set session auto_increment_increment=1");
    EXPECT_NE(t.out.text().find("no send-log row for 49" + std::string(70, '7')), std::string::npos);
}

// Batches only where the server promises consecutive ids.
TEST(Scheduler, InsertIdCheckFollowsTheServerSettings) {
    test_worker t;
    std::string mode = value(*t, "select @@innodb_autoinc_lock_mode");
    bool consecutive_mode = mode == "0" || mode == "1";
    check_insert_ids(*t);
    EXPECT_EQ(t->run.consecutive_ids, consecutive_mode);
    sql(*t, "set session auto_increment_increment=2");
    check_insert_ids(*t);
    EXPECT_FALSE(t->run.consecutive_ids);
    EXPECT_NE(t.out.text().find("send-log rows are written one per statement"), std::string::npos);
    sql(*t, "set session auto_increment_increment=1");
    check_insert_ids(*t);
    EXPECT_EQ(t->run.consecutive_ids, consecutive_mode);
}

TEST(Scheduler, RunEndingInItsCrontimeSecondStillClosesTheMessage) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    add_provider(*t, 2, "p2", "33", "");
    gwsim::gateway a("gwa", "pa");
    add_gateway(*t, 1, a, 1);
    // Numbers for provider 2 only: every slot closed, the run ends at once.
    int id = add_message(*t, "type,tel,prov,crontime", "3,'1','p2'," + num(t->now()));
    EXPECT_EQ(checkcron(*t), 0);
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(id)), "2");
    EXPECT_FALSE(a.serve_one(50));   // neither MSG nor DONE

    // Rescheduled into the future during its run: it stays open.
    id = add_message(*t, "type,tel,prov,crontime", "3,'1','p2',1");
    run_driver run{t, {&a}};
    ASSERT_TRUE(run.open());
    sql(*t, "update message set crontime=" + num(t->now() + 100) + " where id=" + num(id));
    run.finish();
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(id)), "1");
}

TEST(Scheduler, TypesSixAndSevenSendTheOneNumberThroughEveryGateway) {
    struct sample {
        const char* type;
        bool settings;
        const char* number;   // "": nothing sent
    };
    for (const sample& s : {sample{"6", true, "600"}, sample{"7", true, "700"}, sample{"6", false, ""}}) {
        test_worker t;
        add_provider(*t, 1, "p1", "49", "0");
        gwsim::gateway a("gwa", "pa"), b("gwb", "pb"), c("gwc", "pc");
        add_gateway(*t, 3, a, 1);
        add_gateway(*t, 4, b, 1);
        add_gateway(*t, 5, c, 2);   // no prov row: the number goes out all the same
        if (s.settings) {
            sql(*t, "insert into auto(auto_send,auto_send_num,auto_send_msg,auto_send_timeout,all_send_num) "
                    "values(1,'700','ping',10,'600')");
            auto_send_init(*t);
        }
        int id = add_message(*t, "type,msg,crontime,total", std::string(s.type) + ",'own text',1,2");
        run_driver run{t, {&a, &b, &c}};
        run.run_to_end();
        table expected;
        for (gwsim::gateway* g : {&a, &b, &c}) {
            // The first reply of the run gives the others their MSG once more.
            ASSERT_FALSE(g->texts.empty());
            for (const std::string& text : g->texts) EXPECT_EQ(text, "own text") << s.type;
            EXPECT_EQ(g->done_count, 1) << s.type;
            if (*s.number) EXPECT_EQ(g->confirmed.size(), 1u) << s.type;
            else EXPECT_TRUE(g->sends.empty());
        }
        if (*s.number)
            expected = {{s.number, "3", "1", "2", "1"}, {s.number, "4", "1", "2", "1"}, {s.number, "5", "2", "2", "1"}};
        EXPECT_EQ(rows(*t, "select telnum,zorvid,provider,total,`over` from sends where messageid=" + num(id) +
                               " order by zorvid"),
                  expected)
            << s.type;
        if (std::string(s.type) == "7") {
            EXPECT_EQ(rows(*t, "select msg,tel,crontime from message where type=7 and `over`=0"),
                      (table{{"ping", "700", num(t->now() + 600)}}));
        }
    }
}

TEST(Scheduler, AutomaticSendArmsAndRearms) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    add_provider(*t, 2, "p2", "33", "");
    gwsim::gateway a("gwa", "pa");
    add_gateway(*t, 1, a, 1);
    auto waiting = [&] { return rows(*t, "select msg,tel,crontime from message where type=7 and `over`=0"); };
    // A run of another message that ends at once (its numbers are for provider 2).
    auto other_run = [&] {
        add_message(*t, "type,tel,prov,crontime", "3,'1','p2',1");
        EXPECT_EQ(checkcron(*t), 0);
    };
    auto reload = [&](int on, int minutes) {
        sql(*t, "update auto set auto_send=" + num(on) + ",auto_send_timeout=" + num(minutes));
        auto_send_init(*t);
    };

    EXPECT_EQ(auto_send_init(*t), 0);   // no row: nothing loaded
    EXPECT_FALSE(t->run.auto_send.has_value());
    other_run();
    EXPECT_TRUE(waiting().empty());

    sql(*t, "insert into auto(auto_send,auto_send_num,auto_send_msg,auto_send_timeout) values(1,'700','it''s me',30)");
    auto_send_init(*t);
    EXPECT_EQ(waiting(), (table{{"it's me", "700", num(t->now() + 1800)}}));

    t->clock.advance(100);
    reload(1, 10);   // shorter: replaced at once
    EXPECT_EQ(waiting(), (table{{"it's me", "700", num(t->now() + 600)}}));

    reload(1, 30);   // longer: deleted, made again after the next run of another message
    EXPECT_TRUE(waiting().empty());
    t->clock.advance(100);
    other_run();
    EXPECT_EQ(waiting(), (table{{"it's me", "700", num(t->now() + 1800)}}));

    t->clock.advance(100);   // exactly one waits: a run leaves it alone
    other_run();
    EXPECT_EQ(waiting(), (table{{"it's me", "700", num(t->now() - 100 + 1800)}}));

    reload(0, 30);   // off: deleted, and later runs make none
    EXPECT_TRUE(waiting().empty());
    other_run();
    EXPECT_TRUE(waiting().empty());
}

TEST(Scheduler, SecondEditionPassesOnAConnectionOfItsOwn) {
    test_worker t(edition::alt);
    temp_dir dir;
    t->log.file = dir.file("zorvsms.log");
    add_provider(*t, 1, "p1", "49", "0");
    int id = add_message(*t, "id,type,tel,prov,crontime", "50,3,'0301','p1',1");
    EXPECT_EQ(checkcron(*t), 60);
    EXPECT_EQ(value(*t, "select count(*) from sends"), "0");
    EXPECT_EQ(value(*t, "select `over` from message where id=" + num(id)), "0");
    // The send-log row was written on the pass's own connection, not the shared one.
    EXPECT_NE(t.err.text().find("insert into sends"), std::string::npos);
    EXPECT_EQ(mysql_insert_id(t->db.conn()), 50u);
    EXPECT_NE(read_file(t->log.file).find("not find zorv"), std::string::npos);

    // The database cannot be reached: five attempts, 5+10+20+40+80 seconds
    // apart, the loop serving meanwhile and running the scheduler at those
    // times only; then 60.
    long before = t->now();
    t->cfg.dbport = 1;
    t.err.clear();
    auto attempts = [&] {
        std::string errors = t.err.text();
        size_t n = 0;
        for (size_t p = errors.find("Error connecting to database:"); p != std::string::npos;
             p = errors.find("Error connecting to database:", p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(checkcron(*t), 5);
    for (long wait : {10, 20, 40, 80}) {
        t->clock.set(t->run.retry.at - 1);
        t->loop.scheduler_wanted = true;   // a CRON meanwhile does not bring the attempt forward
        size_t made = attempts();
        run_scheduler_if_due(*t);
        EXPECT_EQ(attempts(), made);
        EXPECT_EQ(t->loop.timeout, 1);
        t->clock.set(t->run.retry.at);
        run_scheduler_if_due(*t);
        EXPECT_EQ(attempts(), made + 1);
        EXPECT_EQ(t->run.retry.at, t->now() + wait);
    }
    t->clock.set(t->run.retry.at);
    EXPECT_EQ(checkcron(*t), 60);
    EXPECT_EQ(t->now() - before, 155);
    EXPECT_EQ(attempts(), 5u);
    EXPECT_EQ(auto_send_init(*t), 0);
    EXPECT_NE(read_file(t->log.file).find("zorvka_init error !"), std::string::npos);
}

TEST(Scheduler, LongTextIsCutAndNullTextIsSentEmpty) {
    test_worker t;
    add_provider(*t, 1, "p1", "49", "0");
    gwsim::gateway a("gwa", "pa");
    a.msg_answer = gwsim::on_msg::silent;
    add_gateway(*t, 1, a, 1);
    for (const std::string& msg : {std::string("NULL"), "'" + std::string(3600, 'x') + "'"}) {
        sql(*t, "delete from message");
        int id = add_message(*t, "type,tel,prov,crontime,msg", "3,'0301','p1',1," + msg);
        run_driver run{t, {&a}};
        ASSERT_TRUE(run.open());
        auto line = a.serve_one(1000) ? a.received.back() : std::string();
        std::string text = msg == "NULL" ? "" : std::string(3499, 'x');
        EXPECT_EQ(line, "MSG " + num(id) + " " + num(static_cast<long>(text.size())) + " " + text + "\n");
        release_all(*t, &t->run.slots);
    }
}
