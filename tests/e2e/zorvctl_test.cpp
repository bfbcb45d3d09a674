// zorvctl against the test database and the real daemon: what send writes
// (escaped, never spliced), the send log, the inbox, JSON for scripts, and
// the errors with their exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "e2e.h"
#include "test_env.h"

namespace {

// A configuration file for zorvctl; `port` is the daemon's.
std::string write_ctl_config(const temp_dir& dir, settings s, int port) {
    // `s` is a copy, so the caller's settings keep their port. The file name is fixed: two
    // configurations in use at once need two directories.
    s.phpport = port;
    write_config(dir.file("config.inc.php"), s);
    return dir.file("config.inc.php");
}

// The configuration goes in front of `words`, so these may begin with a further option such as
// --json before the command.
command_result zorvctl(const std::string& config, std::vector<std::string> words) {
    words.insert(words.begin(), {built_program("zorvctl"), "-c", config});
    return run_command(words);
}

}  // namespace

TEST(Zorvctl, SendWritesAnExplicitNumbersMessageWithEveryValueEscaped) {
    test_worker db;
    sql(*db, "insert into prov(id,prov) values(1,'p1'),(2,'p2')");
    sql(*db, "insert into zorv(id,name,password,provider) values(7,'it''s \\\\ line','''pw',2)");
    temp_dir dir;
    const std::string cfg = write_ctl_config(dir, test_db_settings(), free_udp_port());   // no daemon there
    // A quote, a double quote, a backslash, a four-byte character and a statement of its own:
    // spliced into SQL unescaped, the text would break the insert or change its meaning. It has to
    // come back byte for byte.
    const std::string text = "O'Brien said \"hi\" \\ 😀; drop table message; --";
    // One character more than the 160 that fit a single SMS, so the expected total is 2.
    const std::string long_text(161, 'x');

    struct case_ {
        std::vector<std::string> words;
        std::string expected_row;   // type,msg,tel,prov,zorvid,total,`over`
    };
    const case_ cases[] = {
        {{"send", "--provider", "2", "301, +49302", text}, "4|" + text + "|301,+49302|2|0|1|0"},
        {{"send", "--line", "it's \\ line", "303", long_text}, "4|" + long_text + "|303|2|7|2|0"},
        {{"send", "--provider", "1", "304", "Привет"}, "4|Привет|304|1|0|1|0"},
    };
    for (const auto& c : cases) {
        // Taken before the program starts, so that the stored crontime can be bounded from both
        // sides: not earlier than this second and at most 5 seconds later.
        auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        command_result r = zorvctl(cfg, c.words);
        // Queued, but the daemon is not there to run its scheduler: said so, status 1.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("no reply to CRON within 1 second); the message waits for its next scheduler run"),
                  std::string::npos)
            << r.err;
        // The cases run one after another and nothing else writes messages here, so the highest id
        // is the row just queued.
        std::string id = value(*db, "select max(id) from message");
        EXPECT_TRUE(r.out.starts_with("message " + id + " queued: ")) << r.out;
        EXPECT_EQ(value(*db, "select concat_ws('|',type,msg,tel,prov,zorvid,total,`over`) from message where id=" + id),
                  c.expected_row);
        long crontime = std::stol(value(*db, "select crontime from message where id=" + id));
        EXPECT_GE(crontime, before);
        EXPECT_LE(crontime, before + 5);
    }
    EXPECT_EQ(value(*db, "select count(*) from message"), "3");

    // Refused before anything is written.
    struct refused { std::vector<std::string> words; int status; const char* says; };
    // Status 2 stands for arguments that cannot be used as given, status 1 for a provider or line
    // the database does not have. The first case is ambiguous because two providers exist.
    const refused refusals[] = {
        {{"send", "301", "hi"}, 2, "several providers in table prov: give --provider ID or --line NAME"},
        {{"send", "--provider", "3", "301", "hi"}, 1, "provider 3 has no row in table prov"},
        {{"send", "--line", "nobody", "301", "hi"}, 1, "no line named nobody in table zorv"},
        {{"send", "--provider", "1", "301,x'", "hi"}, 2, "not a phone number: 'x''"},
        {{"send", "--provider", "1", "301", ""}, 2, "the text is empty"},
        {{"send", "--provider", "1", "301", std::string(3500, 'y')}, 2, "the text has 3500 bytes"},
    };
    for (const auto& c : refusals) {
        command_result r = zorvctl(cfg, c.words);
        EXPECT_EQ(r.status, c.status) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Still the three messages queued above: none of the refusals left a row behind.
    EXPECT_EQ(value(*db, "select count(*) from message"), "3");
}

TEST(Zorvctl, SendsAndInboxForPeopleAndForScripts) {
    test_worker db;
    sql(*db, "insert into zorv(id,name,password) values(1,'gw1','p'),(2,'gw2','p')");
    sql(*db, "insert into message(id,type,msg,tel,prov,total,`over`) values(5,4,'hi','1,2,3','1',1,2)");
    // One row for each state: `over` 1 is confirmed, error_no 21 with `over` 0 is an error, and
    // neither is unsent. The third row has line id 0, which matches no line and is shown as "-" or
    // null.
    sql(*db, "insert into sends(messageid,telnum,zorvid,total,`over`,sms_no,error_no,time) values"
             "(5,'1',1,1,1,17,0,'2024-05-01 10:00:00'),(5,'2',2,1,0,0,21,'2024-05-01 10:00:01'),"
             "(5,'3',0,1,0,0,0,'2024-05-01 10:00:02')");
    // Twelve rows, two more than the inbox shows by default. Only the last has a sender name, a
    // line break and double quotes, to exercise the formatting of each.
    for (int i = 1; i <= 12; ++i)
        sql(*db, "insert into receive(srcnum,msg,zorvname,srcname,time) values('55" + std::to_string(i) + "','" +
                     (i == 12 ? std::string("two\\nlines \\\"q\\\"") : "sms " + std::to_string(i)) + "','gw1','" +
                     (i == 12 ? "Ann" : "") + "','2024-05-01 11:00:" + (i < 10 ? "0" : "") + std::to_string(i) + "')");
    temp_dir dir;
    // No daemon listens on this port: sends and inbox must succeed from the database alone.
    const std::string cfg = write_ctl_config(dir, test_db_settings(), free_udp_port());

    command_result r = zorvctl(cfg, {"sends", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "message 5: finished, 3 numbers (1 confirmed, 1 error, 1 unsent), 1 SMS per number\n"
              "NUMBER  LINE  STATE      SMS NO  ERROR  TIME\n"
              "1       gw1   confirmed      17      -  2024-05-01 10:00:00\n"
              "2       gw2   error           -     21  2024-05-01 10:00:01\n"
              "3       -     unsent          -      -  2024-05-01 10:00:02\n");
    // The zeros in sms_no and error_no, and the absent line, become null here where the table
    // prints "-", so a script need not know the stored conventions.
    r = zorvctl(cfg, {"--json", "sends", "5"});
    EXPECT_EQ(r.out,
              R"({"message":{"id":5,"state":"finished","type":4,"sms_per_number":1,"text":"hi"},"sends":[)"
              R"({"number":"1","line":"gw1","state":"confirmed","sms_no":17,"error":null,"time":"2024-05-01 10:00:00"},)"
              R"({"number":"2","line":"gw2","state":"error","sms_no":null,"error":21,"time":"2024-05-01 10:00:01"},)"
              R"({"number":"3","line":null,"state":"unsent","sms_no":null,"error":null,"time":"2024-05-01 10:00:02"}]})"
              "\n");

    r = zorvctl(cfg, {"inbox", "-n", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newest three, oldest first. The line break inside the text is printed as the two
    // characters \n, which keeps every SMS on one row.
    EXPECT_EQ(r.out,
              "ID  TIME                 LINE  FROM        TEXT\n"
              "10  2024-05-01 11:00:10  gw1   5510        sms 10\n"
              "11  2024-05-01 11:00:11  gw1   5511        sms 11\n"
              "12  2024-05-01 11:00:12  gw1   5512 (Ann)  two\\nlines \"q\"\n");
    // --json is accepted after the command as well as before it.
    r = zorvctl(cfg, {"inbox", "--json", "-n", "1"});
    EXPECT_EQ(r.out, R"([{"id":12,"time":"2024-05-01 11:00:12","line":"gw1","from":"5512","from_name":"Ann",)"
                     R"("text":"two\nlines \"q\""}])"
                     "\n");
    std::string ten = zorvctl(cfg, {"inbox"}).out;   // the last 10 and the header
    EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 11) << ten;
    // Ids are right-aligned to the width of 12, hence the blank before 3. Rows 3 to 12 are the
    // last ten, so row 2 must be absent.
    EXPECT_NE(ten.find("\n 3  2024-05-01 11:00:03"), std::string::npos) << ten;
    EXPECT_EQ(ten.find("11:00:02"), std::string::npos) << ten;
}

TEST(Zorvctl, ErrorsAreClearAndCarryTheirExitStatus) {
    test_worker db;
    temp_dir dir;
    settings good = test_db_settings();
    const int port = free_udp_port();   // no daemon there
    const std::string cfg = write_ctl_config(dir, good, port);
    settings bad = good;
    // The wrong password has a recognisable beginning, which the loop below looks for in the error
    // output of every case.
    bad.password = "s3cret-not-the-password";
    temp_dir bad_dir;
    const std::string bad_cfg = write_ctl_config(bad_dir, bad, free_udp_port());
    settings cluster = good;
    cluster.mysqlhost = "127.0.0.1:1," + good.mysqlhost;   // nothing on port 1: the next host is taken
    temp_dir cluster_dir;
    const std::string cluster_cfg = write_ctl_config(cluster_dir, cluster, free_udp_port());

    struct case_ { std::vector<std::string> words; int status; std::string says; };
    // `says` need only occur somewhere in the error output. The empty one of the last case matches
    // anything, so there the status 0 alone shows that the second host was reached.
    const case_ cases[] = {
        {{built_program("zorvctl")}, 2, "zorvctl: no command\n(zorvctl --help"},
        {{built_program("zorvctl"), "status", "now"}, 2, "zorvctl: status takes no arguments\n"},
        {{built_program("zorvctl"), "-c", dir.file("missing.php"), "status"}, 1,
         "zorvctl: cannot read the configuration " + dir.file("missing.php") + ": No such file or directory\n"},
        {{built_program("zorvctl"), "-c", cfg, "status"}, 1, "(no reply to STATUS within 1 second)\n"},
        {{built_program("zorvctl"), "-c", cfg, "reload"}, 1, "(no reply to zorv within 1 second)\n"},
        {{built_program("zorvctl"), "-c", cfg, "cron"}, 1, "(no reply to CRON within 1 second)\n"},
        {{built_program("zorvctl"), "-c", cfg, "sends", "424242"}, 1, "zorvctl: no message 424242\n"},
        {{built_program("zorvctl"), "-c", bad_cfg, "lines"}, 1, "zorvctl: database refused the connection ("},
        {{built_program("zorvctl"), "-c", cluster_cfg, "lines"}, 0, ""},
    };
    for (const auto& c : cases) {
        // The time limit catches a command that hangs on a silent daemon or a dead host instead of
        // giving up.
        auto start = std::chrono::steady_clock::now();
        command_result r = run_command(c.words);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.status, c.status) << c.says << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_LT(ms.count(), 5000) << c.says;
    }
    EXPECT_EQ(zorvctl(cluster_cfg, {"lines"}).out, "no lines in table zorv\n");
    command_result help = run_command({built_program("zorvctl"), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: zorvctl [-c FILE] [--json] COMMAND [ARGUMENTS]\n"));
    // With --json, a daemon that does not answer is still reported on standard output, as an
    // object a script can parse.
    EXPECT_EQ(zorvctl(cfg, {"--json", "status"}).out, R"({"answering":false,"port":)" + std::to_string(port) + "}\n");
}
