// The real binaries: a gateway registers, sends an SMS, the SMS is in the inbox.
#include <gtest/gtest.h>

#include "e2e.h"
#include "gateway_env.h"
#include "wire.h"

TEST(GatewayRoad, RegisteredGatewayDeliversAnSmsIntoTheInbox) {
    for (const char* binary : {"zorvcron", "zorvcron-alt"}) {
        SCOPED_TRACE(binary);
        test_worker db;
        int id = add_zorv(*db, "line1", "secret");
        settings s = test_db_settings();
        s.phpport = free_udp_port();
        daemon_process d(binary, s);
        ASSERT_TRUE(d.wait_ready()) << d.errors();

        udp_peer gw;
        auto ask = [&](const std::string& text) {
            gw.send(d.port(), text);
            return gw.recv(3000).value_or("<none>");
        };
        EXPECT_EQ(ask("req:1;id:line1;pass:secret;num:5551234;signal:20;gsm_status:LOGIN;voip_status:;"
                      "voip_state:IDLE;remain_time:60;imei:1;imsi:2;iccid:3;pro:Net;"),
                  "reg:1;status:200;");
        EXPECT_EQ(value(*db, "select concat(alive,' ',num,' ',port) from zorv"),
                  "1 5551234 " + std::to_string(gw.port()));

        // The text holds a semicolon, which also separates the fields of a datagram, a quote that
        // matters in SQL, and a euro sign of three UTF-8 bytes.
        const std::string text = "Hello; it's \xe2\x82\xac 5";
        EXPECT_EQ(ask(wire::receive(5, "line1", "secret", "+491701234567", text)), "RECEIVE 5 OK");
        // The same serial and text again, as when a gateway missed the acknowledgement: it is
        // acknowledged once more, but the inbox must still hold a single row.
        EXPECT_EQ(ask(wire::receive(5, "line1", "secret", "+491701234567", text)), "RECEIVE 5 OK");
        EXPECT_EQ(rows(*db, "select srcnum,msg,zorvid,zorvname from receive"),
                  (std::vector<std::vector<std::string>>{{"+491701234567", text, std::to_string(id), "line1"}}));
        // The password travelled in all three datagrams, yet neither the trace nor the error
        // output may contain it.
        EXPECT_EQ(d.trace().find("secret"), std::string::npos);
        EXPECT_EQ(d.errors().find("secret"), std::string::npos);
    }
}
