// Hostile text: SQL metacharacters, injection attempts and printf conversions
// in every text field of the gateways' datagrams and in the text columns the
// daemon reads back. Each is stored or sent exactly as it came, and no other
// row changes.
#include <gtest/gtest.h>

#include <set>

#include "dispatch_fixture.h"
#include "lines/registry.h"
#include "gateway_env.h"
#include "gwsim.h"
#include "test_env.h"
#include "ussd/plans.h"
#include "ussd/reply.h"
#include "ussd/sim_number.h"
#include "ussd/ussd_queue.h"

namespace {

// Without ';' or blanks, so each fits any single field of a datagram.
const std::vector<std::string> hostile_words = {
    "x')/**/or/**/1=1)#",
    "\\'\"or'1'='1'--",
    "'||(select/**/password/**/from/**/zorv)||'",
    "%s%n%x%d%%\\0\\",
    "`name`=`password`,alive='9",
    "O'\xe2\x82\xac\\\\'",
};

// A free text: separators, blanks, line feeds and everything above.
std::string hostile_text() {
    std::string t = "it's; a \"text\" -- with\nlines\\; drop table receive; ";
    for (const std::string& w : hostile_words) t += w + " ";
    return t;
}

// Every row of every table the daemon writes, except the line under test.
std::vector<std::vector<std::string>> bystanders(worker& w, int line_id) {
    // The line under test is left out because its own datagrams change it. Tables receive, USSD
    // and record are not in the list either, since those datagrams add rows there. The rows go
    // into one flat list, so a single added, deleted or altered row makes two calls compare
    // unequal.
    auto out = rows(w, "select * from zorv where id<>" + std::to_string(line_id));
    for (const char* table : {"prov", "receiver", "recharge_card", "auto_ussd", "`system`"})
        for (auto& r : rows(w, std::string("select * from ") + table)) out.push_back(r);
    return out;
}

}  // namespace

TEST(Hostile, GatewayDatagramFieldsAreStoredVerbatim) {
    // Each word gets a worker of its own, because the checks below read tables such as receive and
    // record without a where clause and expect just this round's rows.
    for (size_t i = 0; i < hostile_words.size(); ++i) {
        const std::string& h = hostile_words[i];
        SCOPED_TRACE(h);
        test_worker t;
        // The gateway's own name and password are hostile too: they come back from table zorv.
        std::string name = "gw" + h, password = "pw" + h;
        int id = add_zorv(*t, name, password);
        add_zorv(*t, "bystander", "pw");
        // The sender's number carries the word too, so the phone-book search for the RECEIVE below
        // has to match it verbatim; only then does "who" plus the word turn up as srcname.
        sql(*t, "insert into receiver(name,tel,provider) values('" + esc(t->db, "who" + h) + "','" + esc(t->db, "555" + h) +
                    "',1)");
        sql(*t, "insert into prov(id,prov,inter) values(1,'p1','+49')");
        sql(*t, "insert into `system`(disable_status) values(0)");
        zorvka_init(*t);
        // Taken after zorvka_init, so that whatever the start-up changes is not blamed on the
        // datagrams.
        auto before = bystanders(*t, id);
        udp_peer gw;

        // Each value begins with a letter of its own, so one stored in the wrong column shows up.
        // The number is limited to "n" plus 29 bytes; only the third word, 42 bytes long, is cut
        // by this. The word with the euro sign has just 8 bytes, so no character is split.
        std::string ka = "req:1;id:" + name + ";pass:" + password + ";num:n" + h.substr(0, 29) + ";signal:20;gsm_status:g" +
                         h + ";voip_status:s" + h + ";voip_state:v" + h + ";remain_time:5;imei:i" + h + ";imsi:m" + h +
                         ";iccid:c" + h + ";pro:p" + h + ";";
        EXPECT_EQ(exchange(t, gw, ka), "reg:1;status:200;");
        EXPECT_EQ(rows(*t, "select num,gsm_status,voip_status,voip_state,imei,imsi,iccid,carrier from zorv where id=" +
                               std::to_string(id)),
                  (std::vector<std::vector<std::string>>{
                      {"n" + h.substr(0, 29), "g" + h, "s" + h, "v" + h, "i" + h, "m" + h, "c" + h, "p" + h}}));

        // msg is the last field of the datagram, so semicolons inside the text belong to it and do
        // not begin a new field.
        std::string text = hostile_text();
        EXPECT_EQ(exchange(t, gw, "RECEIVE:2;id:" + name + ";password:" + password + ";srcnum:555" + h + ";smscnum:c" + h +
                                      ";msg:" + text),
                  "RECEIVE 2 OK");
        EXPECT_EQ(rows(*t, "select srcnum,smscnum,msg,zorvname,srcname from receive"),
                  (std::vector<std::vector<std::string>>{{"555" + h, "c" + h, text, name, "who" + h}}));

        // gsm_remain_state lands in column voip_state, over the "v" value the keep-alive left
        // there; the new first letter "r" proves that this datagram wrote it.
        exchange(t, gw, "STATE:3;id:" + name + ";password:" + password + ";gsm_remain_state:r" + h);
        EXPECT_EQ(value(*t, "select voip_state from zorv where id=" + std::to_string(id)), "r" + h);

        EXPECT_EQ(exchange(t, gw, "USSN:4;id:" + name + ";password:" + password + ";msg:" + text), "USSN 4 OK");
        EXPECT_EQ(rows(*t, "select TERMID,USSD_RETURN from USSD"),
                  (std::vector<std::vector<std::string>>{{name, text}}));

        EXPECT_EQ(exchange(t, gw, "RECORD:5;id:" + name + ";password:" + password + ";dir:1;num:d" + h), "RECORD 5 OK");
        EXPECT_EQ(value(*t, "select num from record"), "d" + h);

        // The serial is 6 plus the keyword's length, so CELLINFO with its 8 letters sends 14 and
        // expects "CELLINFO 14 OK". The field is called x here, yet its value is stored all the
        // same.
        for (const char* column : {"CELLINFO", "CGATT", "BCCH"}) {
            std::string kw = column;
            EXPECT_EQ(exchange(t, gw, kw + ":" + std::to_string(6 + kw.size()) + ";id:" + name + ";password:" + password +
                                          ";x:" + kw + h),
                      kw + " " + std::to_string(6 + kw.size()) + " OK");
            EXPECT_EQ(value(*t, "select " + kw + " from zorv where id=" + std::to_string(id)), kw + h);
        }
        EXPECT_EQ(bystanders(*t, id), before);
        // bystanders() skips the line under test, so this count adds that the line itself is still
        // there: it and "bystander" make 2.
        EXPECT_EQ(value(*t, "select count(*) from zorv"), "2");
    }
}

TEST(Hostile, MessageTextNumbersAndPrefixesReadBackAreSentVerbatim) {
    test_worker t;
    const std::string& h = hostile_words[1];
    gwsim::gateway g("gw" + hostile_words[0], "pw" + hostile_words[2]);
    sql(*t, "insert into prov(id,prov,inter,local) values(1,'p\\'1','+4\\'9','0')");
    sql(*t, "insert into zorv(id,name,password,provider,host,port,alive,gsm_status,keepalive_time_t) values(1,'" +
                esc(t->db, g.name()) + "','" + esc(t->db, g.password()) + "',1,'127.0.0.1'," + std::to_string(g.port()) +
                ",1,'LOGIN'," + std::to_string(t->now()) + ")");
    std::string text = hostile_text();
    // The commas separate three numbers. hostile_words[4] would not fit here, as its own comma
    // would split the number in two.
    std::string numbers = "1" + h + ",2" + hostile_words[3] + ",3" + hostile_words[5];
    add_message(*t, "type,msg,tel,prov,crontime",
                "3,'" + esc(t->db, text) + "','" + esc(t->db, numbers) + "','" + esc(t->db, "p'1") + "',1");
    sql(*t, "insert into receiver(name,tel,provider) values('keep','5550100',1)");
    auto receivers = rows(*t, "select * from receiver");

    run_driver run(t, {&g});
    run.run_to_end();
    EXPECT_EQ(g.wrong_passwords, 0);
    ASSERT_EQ(g.texts.size(), 1u);
    EXPECT_EQ(g.texts[0], text);
    std::set<std::string> sent;
    for (const auto& s : g.sends) sent.insert(s.number);
    // The provider's inter, "+4'9", is put in front of each number, so "1" plus its word becomes
    // "+4'91" plus the word, with the quote intact.
    EXPECT_EQ(sent, (std::set<std::string>{"+4'91" + h, "+4'92" + hostile_words[3], "+4'93" + hostile_words[5]}));
    auto logged = rows(*t, "select telnum from sends order by telnum");
    EXPECT_EQ(logged.size(), 3u);
    for (const auto& r : logged) EXPECT_EQ(sent.count(r[0]), 1u) << r[0];
    EXPECT_EQ(value(*t, "select `over` from message"), "2");
    EXPECT_EQ(rows(*t, "select * from receiver"), receivers);
}

TEST(Hostile, UssdCodesCardsPatternsAndNumberMarkersAreUsedVerbatim) {
    test_worker t;
    const std::string h = hostile_words[0], q = hostile_words[1];
    sql(*t, "insert into prov(id,prov,num_prefix,num_postfix) values(1,'p1','" + esc(t->db, "is" + q) + "','" +
                esc(t->db, "." + h) + "')");
    udp_peer peer;
    std::string name = "gw" + q, password = "pw" + h;
    sql(*t, "insert into zorv(id,name,password,provider,host,port,alive,gsm_status,voip_state) values(1,'" +
                esc(t->db, name) + "','" + esc(t->db, password) + "',1,'127.0.0.1'," + std::to_string(peer.port()) +
                ",1,'LOGIN','IDLE')");
    zorvka_init(*t);
    sql(*t, "update zorv set alive=1,gsm_status='LOGIN',voip_state='IDLE'");   // as its keep-alive leaves it
    // No keep-alive is exchanged in this test, so the peer's address and port are put into the
    // in-memory entry by hand, for the commands the peer is to receive below.
    ka_entry& gw = entry_of(*t, 1);
    gw.addr = peer.address();
    gw.addr_len = sizeof gw.addr;
    gw.host = "127.0.0.1";
    gw.port = peer.port();
    sql(*t, "insert into recharge_card(id,card,prov_id,used) values(4,'" + esc(t->db, "77" + h) + "',1,0)");
    // A balance plan whose pattern and recharge code are hostile; limit 10.
    sql(*t, "insert into auto_ussd set prov_id=1,bal_ussd_r='" + esc(t->db, "bal" + q + "is") + "',bal_limit='10',"
            "recharge_type=0,recharge_ussd='" + esc(t->db, "*1" + h + "?#") + "',recharge_ok_r='done'");
    auto_recharge_init(*t);
    auto bystander = rows(*t, "select * from prov");

    // A balance answer read with the hostile pattern: 3 is low, a card recharge starts.
    check_return_msg(*t, "Your bal" + q + "is 3 EUR", 0, 1, 1, name, 0, 0);
    EXPECT_EQ(value(*t, "select bal from zorv where id=1"), "3");
    t->clock.advance(1);
    ussd_delay_check(*t, t->now());
    auto line = peer.recv(500);
    ASSERT_TRUE(line);
    // The card takes the place of the '?' in the recharge code: "*1" + h + "?#" with card "77" + h
    // gives "*1" + h + "77" + h + "#". As h ends in '#' itself, nothing may be cut at the first
    // '#'.
    std::string expected_tail = " " + password + " *1" + h + "77" + h + "#";
    EXPECT_TRUE(line->ends_with(expected_tail)) << *line;
    // Skips the five characters of "USSD " to reach the id; atoi stops at the first character that
    // is no digit. The answer below carries the same id back.
    int send_id = std::atoi(line->c_str() + 5);
    ussd_return_check(*t, "USSD " + std::to_string(send_id) + " done " + hostile_text());
    EXPECT_EQ(rows(*t, "select TERMID,USSD_MSG,USSD_RETURN,card from USSD"),
              (std::vector<std::vector<std::string>>{{name, "*1" + h + "77" + h + "#", "done " + hostile_text(),
                                                      "77" + h}}));
    EXPECT_EQ(value(*t, "select used from recharge_card where id=4"), "1");

    // The SIM number cut out between hostile markers goes to the gateway as it is.
    get_num(*t, 1, 1, "Your number is" + q + "555'0100." + h + " thanks");
    auto set_num = peer.recv(500);
    ASSERT_TRUE(set_num);
    // Only the two ends are compared, because the test does not fix what stands between them. The
    // number is what lies between "is" + q and "." + h, so the quote in 555'0100 has to survive.
    EXPECT_TRUE(set_num->starts_with("set_num ")) << *set_num;
    EXPECT_TRUE(set_num->ends_with(" 555'0100 " + password)) << *set_num;
    EXPECT_EQ(rows(*t, "select * from prov"), bystander);
    EXPECT_EQ(value(*t, "select count(*) from zorv"), "1");
}

TEST(Hostile, OverLongWordsAreStoredCutBetweenCharacters) {
    test_worker t;
    int id = add_zorv(*t, "gw", "pw");
    zorvka_init(*t);
    udp_peer gw;
    // After 63 one-byte letters comes an é that takes bytes 64 and 65. A cut after 64 bytes would
    // leave half of it, which is not valid UTF-8, so just the 63 letters may remain.
    const std::string word = std::string(63, 'w') + "\xc3\xa9" + "tail";
    exchange(t, gw, "STATE:1;id:gw;password:pw;gsm_remain_state:" + word);
    EXPECT_EQ(value(*t, "select voip_state from zorv where id=" + std::to_string(id)), std::string(63, 'w'));
    EXPECT_EQ(exchange(t, gw, "RECORD:2;id:gw;password:pw;dir:1;num:" + word), "RECORD 2 OK");
    EXPECT_EQ(value(*t, "select num from record"), std::string(63, 'w'));
    EXPECT_EQ(exchange(t, gw, "BCCH:3;id:gw;password:pw;bcch:" + word), "BCCH 3 OK");
    EXPECT_EQ(value(*t, "select BCCH from zorv where id=" + std::to_string(id)), std::string(63, 'w'));
}
