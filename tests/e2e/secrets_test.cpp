// A whole run of the real binary touching every datagram kind: keep-alives
// that queue background commands and a number query, the answers to them, the
// reports (right and wrong passwords), a send run with the password exchange,
// the front-end commands and a relay. Neither a gateway's password nor the
// database password shows in the trace, the diagnostics or the log file.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/mysql.h"
#include "e2e.h"
#include "gwsim.h"
#include "test_env.h"

namespace {

const std::string db_password = "Db-Secret-Q7x";
const std::string pw1 = "GwPass-Alpha-31", pw2 = "GwPass-Beta-52";

// The send id of the first received line that begins with `word` and a blank.
std::optional<std::string> send_id_of(const gwsim::gateway& g, const std::string& word) {
    for (const std::string& line : g.lines(word)) {
        size_t a = line.find(' ') + 1, b = line.find(' ', a);
        return line.substr(a, b - a);
    }
    return std::nullopt;
}

}  // namespace

class Secrets : public testing::TestWithParam<edition> {};

TEST_P(Secrets, NoPasswordInTraceDiagnosticsOrLogOverAWholeRun) {
    private_database db(db_password);
    settings s = db.daemon_settings();
    auto conn = std::make_unique<worker>();
    conn->cfg = s;
    conn->log.trace_out = conn->log.diag_out = nullptr;
    db_init(conn->db);
    gwsim::gateway g1("line1", pw1), g2("line2", pw2);
    std::vector<gwsim::gateway*> fleet{&g1, &g2};
    sql(*conn, "insert into prov(id,prov,inter,local,auto_num_ussd,num_prefix,num_postfix) "
               "values(1,'p1','49','0','*99#','number is ','.')");
    sql(*conn, "insert into zorv(name,password,provider) values('line1','" + pw1 + "',1),('line2','" + pw2 + "',1)");
    sql(*conn, "insert into `system`(disable_status) values(1)");
    s.phpport = free_udp_port();
    daemon_process d(program_of(GetParam()), s);
    ASSERT_TRUE(d.wait_ready()) << d.errors();
    int port = d.port();

    // Keep-alives: line1 without a number and with another disable state, so
    // that "status_flag" and the number query (both carrying its password) go out.
    auto ka = [&](const gwsim::gateway& g, const std::string& pass, const std::string& num) {
        g.send_raw(port, "req:1;id:" + g.name() + ";pass:" + pass + ";num:" + num +
                             ";signal:20;gsm_status:LOGIN;voip_status:LOGIN;voip_state:IDLE;remain_time:0;imei:1;"
                             "imsi:2;iccid:3;pro:Net;x:0;disable_status:0;");
    };
    ka(g1, pw1, "");
    ka(g2, pw2, "5550200");
    ka(g2, "wrong-" + pw2, "5550200");
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return send_id_of(g1, "status_flag") && send_id_of(g1, "USSD"); },
                                   15000));   // the number query goes out at the loop's next wake-up
    g1.send_raw(port, "status_flag " + *send_id_of(g1, "status_flag") + " OK");
    g1.send_raw(port, "USSD " + *send_id_of(g1, "USSD") + " Your number is 5550100. Thanks");
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return send_id_of(g1, "set_num").has_value(); }, 5000));
    g1.send_raw(port, "set_num " + *send_id_of(g1, "set_num") + " OK");

    // Every report, with the right and with a wrong password.
    for (const std::string& pass : {pw1, std::string("not-") + pw1}) {
        const std::string cred = ";id:line1;password:" + pass + ";";
        for (const std::string& report : std::vector<std::string>
             {"RECEIVE:11" + cred + "srcnum:+4917012345;msg:hello " + pass.substr(0, 3),
              "DELIVER:12" + cred + "sms_no:1;state:0", "STATE:13" + cred + "gsm_remain_state:IDLE",
              "REMAIN:14;", "RECORD:15" + cred + "dir:1;num:5550300", "USSN:16" + cred + "msg:Balance 5",
              "EXPIRY:17" + cred + "exp:30", "NUMRECORD:18;", "CELLINFO:19" + cred + "cell:1",
              "CGATT:20" + cred + "cgatt:1", "BCCH:21" + cred + "bcch:2", "HANGUP:22" + cred})
            g1.send_raw(port, report);
    }
    gwsim::serve_until(fleet, [] { return false; }, 500);

    // A send run: line1 asks for its password, line2 fails a number and waits.
    sql(*conn, "insert into message(type,msg,tel,prov,crontime) values(3,'Dinner at 8','301,302,303,304','p1',1)");
    bool failed = false;
    g2.msg_answer = gwsim::on_msg::ask_numbers;
    g2.on_send = [&](const gwsim::send_request&) {
        if (failed) return gwsim::send_reply{};
        failed = true;
        return gwsim::send_reply{gwsim::answer::error_code, 21};
    };
    udp_peer front_end, endpoint("127.0.0.2");
    front_end.send(port, "CRON");
    ASSERT_TRUE(gwsim::serve_until(fleet, [&] { return value(*conn, "select `over` from message") == "2"; }, 20000))
        << d.trace();
    EXPECT_FALSE(g1.lines("PASSWORD").empty());

    // The front end's commands and a relay.
    for (const char* cmd : {"AUTO_SEND", "report_init", "recharge", "SYSTEM_SAVE", "zorv"}) front_end.send(port, cmd);
    front_end.send(port, "START 77 127.0.0.2 " + std::to_string(endpoint.port()));
    endpoint.send(port, "HELLO 77 from endpoint");
    front_end.send(port, "DATA 77 to endpoint");
    endpoint.send(port, "DONE 77");
    EXPECT_EQ(endpoint.recv(3000), "DATA 77 to endpoint");
    ka(g1, pw1, "5550100");
    ASSERT_TRUE(d.wait_ready());

    std::string trace = d.trace(), errors = d.errors(), log = d.log();
    EXPECT_NE(trace.find("pass:****"), std::string::npos);
    EXPECT_NE(trace.find("PASSWORD"), std::string::npos);
    EXPECT_NE(errors.find("$dbpw='****'"), std::string::npos);
    EXPECT_NE(log.find("DONE"), std::string::npos);
    for (const std::string& secret : {db_password, pw1, pw2}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
        EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

ZORV_BOTH_EDITIONS(Secrets);
