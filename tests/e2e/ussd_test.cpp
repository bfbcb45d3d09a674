// The real binaries: a USSD notification with a low balance leads to the
// recharge USSD at the gateway; its confirmation marks the card used.
#include <gtest/gtest.h>

#include "e2e.h"
#include "gateway_env.h"
#include "wire.h"

namespace {

// The next datagram at the gateway that starts with `prefix`, within `ms`.
std::string next_starting(const udp_peer& gw, const std::string& prefix, int ms) {
    // `ms` is spent in receives of 200 each, so 8000 allows 40 of them. A datagram with another
    // prefix is dropped and uses up its share too. rfind with position 0 compares the start only.
    for (int waited = 0; waited < ms; waited += 200)
        if (auto d = gw.recv(200); d && d->rfind(prefix, 0) == 0) return *d;
    return "<none>";
}

// The word between the first two blanks: "USSD 12 secret *123*1111#" gives "12". A line without a
// blank comes back whole.
std::string send_id_of(const std::string& line) {
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    return line.substr(a + 1, b - a - 1);
}

}  // namespace

TEST(UssdRoad, LowBalanceNotificationLeadsToTheRechargeUssd) {
    for (const char* binary : {"zorvcron", "zorvcron-alt"}) {
        SCOPED_TRACE(binary);
        test_worker db;
        add_zorv(*db, "line1", "secret", 1);
        // The balance is read after 'Balance:' and compared with the limit 5. The '?' in the
        // recharge code is where the card number goes, so card 1111 gives *123*1111#.
        sql(*db, "insert into auto_ussd set prov_id=1, type=0, auto_ussd='*100#', bal_ussd_r='Balance:', "
                 "bal_limit='5', recharge_type=0, recharge_ussd='*123*?#', recharge_ok_r='successful'");
        sql(*db, "insert into recharge_card (card,prov_id) values ('1111',1)");
        settings s = test_db_settings();
        s.phpport = free_udp_port();
        daemon_process d(binary, s);
        ASSERT_TRUE(d.wait_ready()) << d.errors();

        udp_peer gw;
        gw.send(d.port(), "req:1;id:line1;pass:secret;num:5551234;signal:20;gsm_status:LOGIN;voip_status:;"
                          "voip_state:IDLE;remain_time:60;imei:1;imsi:2;iccid:3;pro:Net;");
        ASSERT_EQ(gw.recv(3000), "reg:1;status:200;");
        gw.send(d.port(), wire::ussn(7, "line1", "secret", "Balance: 2.00 EUR"));
        ASSERT_EQ(gw.recv(3000), "USSN 7 OK");

        std::string recharge = next_starting(gw, "USSD ", 8000);
        ASSERT_NE(recharge, "<none>") << d.trace();
        // The daemon chooses the id, so it is taken from the line itself; the comparison fixes the
        // password and the code.
        EXPECT_EQ(recharge, "USSD " + send_id_of(recharge) + " secret *123*1111#");
        // Each table holds one row, so the join without a condition gives one. The card stands at
        // 2 while its recharge awaits an answer, and "2.00 EUR" is stored as balance 2.
        EXPECT_EQ(value(*db, "select concat(used,' ',bal) from recharge_card, zorv"), "2 2");

        gw.send(d.port(), "USSD " + send_id_of(recharge) + " Recharge successful@@");
        std::string used;
        // The daemon handles the answer in its own time, so the card is polled up to 30 times with
        // the receive as the pause.
        for (int i = 0; i < 30 && used != "1"; ++i) {
            gw.recv(100);
            used = value(*db, "select used from recharge_card");
        }
        EXPECT_EQ(used, "1");
        // The "@@" that ended the gateway's answer is not in the stored text.
        EXPECT_EQ(rows(*db, "select TERMID,USSD_MSG,USSD_RETURN,type,card,recharge_ok from USSD where type=2"),
                  (std::vector<std::vector<std::string>>{
                      {"line1", "*123*1111#", "Recharge successful", "2", "1111", "1"}}));
        EXPECT_EQ(d.trace().find("secret"), std::string::npos);
    }
}
