// Gateway reports and SMS forwarding, with a php stand-in first on the PATH
// that records every call: its arguments, the signals it ignores, the
// descriptors it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "gateway_env.h"
#include "wire.h"
#include "notify/notify.h"

namespace {

namespace fs = std::filesystem;

struct script_call {
    pid_t pid;
    std::vector<std::string> args;   // the script, then its arguments
    std::string env;                 // "SigIgn: <mask>" and one descriptor target a line
};

// Pids grow with every start and wrap around at pid_max (at least 32768): after
// a wrap, the starts after it are the small pids past the one large gap.
void in_start_order(std::vector<pid_t>& pids) {
    // Example: the pids 32766, 32767, 301, 305 sort to 301, 305, 32766, 32767. The gap lies after
    // 305, and rotating there gives back the order of the starts. The limit of 16384 is half the
    // smallest pid_max, so this holds as long as the recorded starts lie closer together than
    // that.
    std::sort(pids.begin(), pids.end());
    auto gap = std::adjacent_find(pids.begin(), pids.end(), [](pid_t a, pid_t b) { return b - a > 16384; });
    if (gap != pids.end()) std::rotate(pids.begin(), gap + 1, pids.end());
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    for (size_t start = 0, end; start < s.size(); start = end + 1) {
        end = s.find('\0', start);
        out.push_back(s.substr(start, end - start));
    }
    return out;
}

// The php interpreter found on the PATH.
std::string real_php() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The bound is <= because the last entry has no colon after it. For "/a:/b" the entries start
    // at 0 and 3, and the next start, 6, lies past the size of 5 and ends the loop.
    for (size_t start = 0, end; start <= path.size(); start = end + 1) {
        end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/php";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    ADD_FAILURE() << "php is not installed";
    return "/usr/bin/php";
}

// A php stand-in first on the PATH while it lives. Each call writes its files
// under a temporary name and renames them when complete.
class php_stub {
public:
    php_stub() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        // The real interpreter runs the stand-in: unlike a shell or perl it
        // leaves the signal dispositions it was started with as they are.
        std::ofstream f(dir_.file("php"));
        f << "#!" << real_php() << "\n<?php\n"
             "$d = '" << dir_.path() << "'; $p = getmypid();\n"
             "preg_match('/^SigIgn:\\s*(\\S+)/m', file_get_contents(\"/proc/$p/status\"), $m);\n"
             "$fds = array_map('readlink', glob(\"/proc/$p/fd/*\"));\n"
             "file_put_contents(\"$d/.$p.env\", \"SigIgn: $m[1]\\n\" . implode(\"\\n\", $fds) . \"\\n\");\n"
             "file_put_contents(\"$d/.$p\", implode('', array_map(fn($a) => \"$a\\0\", array_slice($argv, 1))));\n"
             "rename(\"$d/.$p.env\", \"$d/$p.env\"); rename(\"$d/.$p\", \"$d/$p\");\n";
        // Closed explicitly, since the stream lives to the end of the constructor: the script must
        // be flushed, and it could not be executed while still open for writing.
        f.close();
        fs::permissions(dir_.file("php"), fs::perms::owner_all);
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    }
    ~php_stub() { setenv("PATH", old_path_.c_str(), 1); }

    // Every call recorded once `n` are there (or after 5 s), in start order.
    std::vector<script_call> calls(size_t n) const {
        // Real time, not the worker's clock: the scripts are separate processes, and moving the
        // test's clock does not make them finish sooner.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<pid_t> pids;
        // The directory is read at least once, so calls(0) returns what is there without waiting.
        // The result may hold fewer than `n` after the time limit, or more if more scripts ran, so
        // callers compare the whole list or its size.
        do {
            pids.clear();
            for (const auto& e : fs::directory_iterator(dir_.path())) {
                std::string name = e.path().filename();
                if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
            }
            if (pids.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        // A directory is listed in no particular order, so the order of the starts has to be
        // restored from the pids.
        in_start_order(pids);
        std::vector<script_call> out;
        for (pid_t p : pids)
            out.push_back({p, split_nul(read_file(dir_.file(std::to_string(p)))),
                           read_file(dir_.file(std::to_string(p) + ".env"))});
        return out;
    }

private:
    temp_dir dir_;
    std::string old_path_;
};

std::vector<std::vector<std::string>> args_of(const std::vector<script_call>& calls) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) out.push_back(c.args);
    return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Puts an entry straight into the registry, with no row in the database and no keep-alive
// exchanged. The reference is to the registry's own copy, so a test can set its times and counters
// directly.
ka_entry& add_entry(worker& w, const std::string& name) {
    ka_entry e;
    e.name = name;
    w.kahead.push_front(e);
    return w.kahead.newest();
}

const char* edition_name(edition ed) { return ed == edition::main ? "zorvcron" : "zorvcron-alt"; }

// The three subjects are compared word for word with what the mail script receives.
const std::string reg_subject = "Register of Zorv LOGOUT in SMS Server";
const std::string gsm_subject = "GSM of Zorv LOGOUT in SMS Server";
const std::string remain_subject = "Remain Time Out From SMS Server";

}  // namespace

// Holds nothing of its own; it lets each test below run once per edition, with the edition as its
// parameter.
class ReportMailsInEachEdition : public testing::TestWithParam<edition> {};

// A gateway that stays silent is named in one mail, however many checks find it silent, until a
// keep-alive is accepted again. The limit of 5 minutes is exclusive: 300 seconds pass, 301 do not.
TEST_P(ReportMailsInEachEdition, LostRegistrationIsReportedOncePerIncident) {
    const edition ed = GetParam();
    php_stub php;
    test_worker t(ed);
    udp_peer gw;
    add_zorv(*t, "gw1", "pw1");
    add_zorv(*t, "quiet", "pw2");   // never sends a keep-alive: never named
    zorvka_init(*t);
    sql(*t, "insert into `system` (report_mail,email_report_reg_logout_enable,"
            "email_report_reg_logout_time_limit) values ('ops@example.test',1,5)");
    ASSERT_EQ(report_init(*t), 0);
    ASSERT_EQ(exchange(t, gw, wire::keepalive(1, "gw1", "pw1")), "reg:1;status:200;");

    t->clock.advance(300);
    EXPECT_EQ(report_check(*t, 0), 0);   // silent for 300 s: within the limit
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 0u);
    t->clock.advance(1);
    // Forced with 1, because just one second has gone by since the last check and an unforced call
    // would be turned away by the 30-second interval.
    EXPECT_EQ(report_check(*t, 1), 0);   // 301 s
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 1u);
    t->clock.advance(3600);
    EXPECT_EQ(report_check(*t, 0), 0);   // still silent: already named
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 1u);

    // The next keep-alive ends the incident; the next silence is a new one.
    ASSERT_EQ(exchange(t, gw, wire::keepalive(2, "gw1", "pw1")), "reg:2;status:200;");
    // Counted from the new keep-alive, again one second over the limit. The previous check is more
    // than 30 seconds back, so this one need not be forced.
    t->clock.advance(301);
    EXPECT_EQ(report_check(*t, 0), 0);
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 2u);

    // Both incidents produce the very same mail, and the gateway named "quiet" is in neither.
    const std::vector<std::string> mail{"send_mail.php", "ops@example.test", reg_subject,
                                        "Register of Zorv LOGOUT in SMS Server longer than 5 minutes.Zorv ID:gw1."};
    EXPECT_EQ(args_of(php.calls(2)), (std::vector<std::vector<std::string>>{mail, mail}));
}

TEST_P(ReportMailsInEachEdition, TwoHundredFiftySilentGatewaysMakeMailsOf100And100And50) {
    const edition ed = GetParam();
    php_stub php;
    test_worker t(ed);
    sql(*t, "insert into `system` (report_mail,email_report_reg_logout_enable,"
            "email_report_reg_logout_time_limit) values ('ops@example.test',1,10)");
    ASSERT_EQ(report_init(*t), 0);
    // All 250 were last heard from at the same moment, so moving the clock 601 seconds takes every
    // one of them past the limit of 600 together.
    for (int i = 1; i <= 250; ++i) add_entry(*t, "gw" + std::to_string(i)).keepalive_time = t->now();
    t->clock.advance(601);
    ASSERT_EQ(report_check(*t, 0), 0);

    // The registry walk goes newest entry first: gw250 down to gw1.
    auto body = [](int from, int to) {
        std::string b = "Register of Zorv LOGOUT in SMS Server longer than 10 minutes.Zorv ID:";
        // Names are joined by commas and the last one in a mail is followed by a full stop, so
        // each mail is a complete sentence of its own.
        for (int i = from; i >= to; --i) b += "gw" + std::to_string(i) + (i == to ? "." : ",");
        return b;
    };
    std::vector<std::vector<std::string>> expected;
    // A mail holds at most 100 names: 250 to 151, then 150 to 51, and the remaining 50.
    for (auto [from, to] : {std::pair{250, 151}, {150, 51}, {50, 1}})
        expected.push_back({"send_mail.php", "ops@example.test", reg_subject, body(from, to)});
    EXPECT_EQ(args_of(php.calls(3)), expected);
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 3u);
}

// Each of the three entries is made to fall into exactly one report, so a mail with a wrong name
// or a missing mail shows which report went astray.
TEST_P(ReportMailsInEachEdition, ThreeReportsInTheirOrderAtMostOnceIn30Seconds) {
    const edition ed = GetParam();
    php_stub php;
    test_worker t(ed);
    sql(*t, "insert into `system` (report_mail,email_report_gsm_logout_enable,email_report_gsm_logout_time_limit,"
            "email_report_reg_logout_enable,email_report_reg_logout_time_limit,"
            "email_report_remain_timeout_enable,email_forward_sms_enable) "
            "values ('ops@example.test',1,10,1,5,1,0)");
    ASSERT_EQ(report_init(*t), 0);
    // The limits are set in minutes and kept in seconds: 10 becomes 600 and 5 becomes 300.
    EXPECT_NE(t.out.text().find("report:1 600 1 300 1 0\n"), std::string::npos) << t.out.text();

    time_t start = t->now();
    // It has never sent a keep-alive, so the registration report passes over it and the used-up
    // time is all there is to report.
    add_entry(*t, "used-up").remain_time = 0;
    ka_entry& gsm = add_entry(*t, "no-gsm");
    // At the check, 30 seconds after `start`, this entry has been silent for 5 seconds and is
    // still registered, but its GSM login is 630 seconds old, over the limit of 600.
    gsm.keepalive_time = start + 25;
    gsm.gsm_login_time = start - 600;
    // At the check it has been silent for 330 seconds, over the limit of 300.
    add_entry(*t, "no-reg").keepalive_time = start - 300;

    EXPECT_EQ(report_check(*t, 0), -1);   // within 30 s of loading the settings
    t->clock.advance(29);
    EXPECT_EQ(report_check(*t, 0), -1);
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 0u);
    t->clock.advance(1);
    EXPECT_EQ(report_check(*t, 0), 0);
    // Refused with -1 because of the interval; it does not get as far as looking at the entries.
    EXPECT_EQ(report_check(*t, 0), -1);   // a second call in the same 30 s
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 3u);

    // Registration, GSM, remaining time: the mails must leave in this order, and the pids of the
    // scripts show whether they did.
    EXPECT_EQ(args_of(php.calls(3)),
              (std::vector<std::vector<std::string>>{
                  {"send_mail.php", "ops@example.test", reg_subject,
                   "Register of Zorv LOGOUT in SMS Server longer than 5 minutes.Zorv ID:no-reg."},
                  {"send_mail.php", "ops@example.test", gsm_subject,
                   "GSM of Zorv LOGOUT in SMS Server longer than 10 minutes.Zorv ID:no-gsm."},
                  {"send_mail.php", "ops@example.test", remain_subject,
                   "Remain Time Out From SMS Server.Zorv ID:used-up."}}));

    // A reload of the settings restarts the 30 seconds.
    t->clock.advance(30);
    // The 30 seconds since the last check are over, so without the reload the next call would have
    // run.
    ASSERT_EQ(report_init(*t), 0);
    EXPECT_EQ(report_check(*t, 0), -1);
    EXPECT_EQ(report_check(*t, 1), 0);    // forced: runs, but everyone is named already
    EXPECT_EQ(count_of(t.out.text(), "send mail ok"), 3u);
}

// Settings are replaced when they have been read, not before: a failed read returns -1 and leaves
// the old address and limit in force.
TEST(ReportMails, SettingsStayWhenTheyCannotBeRead) {
    test_worker t;
    ASSERT_EQ(report_init(*t), 0);   // no row: nothing loaded
    EXPECT_EQ(t.out.text().find("report:"), std::string::npos);
    sql(*t, "insert into `system` (report_mail,email_report_reg_logout_enable,email_report_reg_logout_time_limit) "
            "values ('ops@example.test',1,5)");
    ASSERT_EQ(report_init(*t), 0);
    sql(*t, "update `system` set report_mail='other@example.test',email_report_reg_logout_time_limit=9");

    sql(*t, "lock tables zorv read");   // every other table is out of reach now
    // The lock works because the test and the worker share one connection: in MySQL a session that
    // holds LOCK TABLES gets an error for any table it did not lock.
    EXPECT_EQ(report_init(*t), -1);
    sql(*t, "unlock tables");
    EXPECT_NE(t.out.text().find(" init error !\n"), std::string::npos);
    EXPECT_EQ(t->report.report_mail, "ops@example.test");
    // Still the 5 minutes loaded first, not the 9 now in the table. After the unlock the same call
    // succeeds and the limit becomes 9 * 60 = 540.
    EXPECT_EQ(t->report.reg_logout_limit, 300);

    ASSERT_EQ(report_init(*t), 0);
    EXPECT_EQ(t->report.report_mail, "other@example.test");
    EXPECT_EQ(t->report.reg_logout_limit, 540);
}

namespace {

// A gateway's forwarding settings as they stand in its row, and what must come of them when an SMS
// arrives.
struct forward_case {
    const char* name;
    const char* report_mail;
    int fwd_mail_enable;
    const char* report_http;
    int fwd_http_enable;
    const char* mail_to;       // nullptr: no mail
    bool posted;
};

}  // namespace

class ForwardingInEachEdition : public testing::TestWithParam<edition> {};

TEST_P(ForwardingInEachEdition, ReceivedSmsReachesTheScriptsWithItsTextIntact) {
    // Quotes, a backslash, a dollar sign, a percent sign, a newline and two command substitutions:
    // if the text went through a shell, a format string or an unescaped SQL statement on its way,
    // it would arrive changed.
    const std::string text = "He said \"hi\" & paid $5 \\ 100% 'ok'\nline two $(id) `id`";
    const std::string url = "http://127.0.0.1:9/sms?a=1&b=2";
    // The rows settle the fallbacks. An empty mail address is replaced by the system's, an empty
    // URL is not replaced and nothing is posted, and a switch counts as on at 1 alone, so 2 is off
    // just like 0.
    const forward_case cases[] = {
        {"own address, empty URL", "gw@example.test", 1, "", 1, "gw@example.test", false},
        {"no address of its own: the system's", "", 1, url.c_str(), 1, "ops@example.test", true},
        {"both disabled", "gw@example.test", 0, url.c_str(), 0, nullptr, false},
        {"enabled with a value other than 1", "gw@example.test", 2, url.c_str(), 2, nullptr, false},
    };
    const edition ed = GetParam();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(edition_name(ed)) + ": " + c.name);
        php_stub php;
        test_worker t(ed);
        udp_peer gw;
        int id = add_zorv(*t, "gw7", "pw7");
        sql(*t, "insert into `system` (report_mail) values ('ops@example.test')");
        // Loads the system's mail address, which the second case falls back on.
        ASSERT_EQ(report_init(*t), 0);
        zorvka_init(*t);
        // The row is changed after zorvka_init, so forwarding has to go by the settings that stand
        // in the table when the SMS arrives.
        sql(*t, "update zorv set num='+4470001',report_mail='" + std::string(c.report_mail) +
                    "',fwd_mail_enable=" + std::to_string(c.fwd_mail_enable) + ",report_http='" +
                    c.report_http + "',fwd_http_enable=" + std::to_string(c.fwd_http_enable) +
                    " where id=" + std::to_string(id));

        ASSERT_EQ(exchange(t, gw, wire::receive(5, "gw7", "pw7", "5550001", text)), "RECEIVE 5 OK");

        std::vector<std::vector<std::string>> expected;
        // When both are due, the mail script is started before the post, and the expected list
        // keeps that order.
        if (c.mail_to)
            expected.push_back({"send_mail.php", c.mail_to, "Zorv(gw7) received a SMS.",
                                "Zorv(Id:gw7,Number:+4470001) received a SMS.\nNumber:5550001\nContent:" + text});
        if (c.posted) expected.push_back({"dopost.php", url, "gw7", "5550001", text});
        EXPECT_EQ(args_of(php.calls(expected.size())), expected);
        // Where nothing is expected, calls(0) does not wait and could miss a script that is slow
        // to start; the worker's own trace covers that case.
        EXPECT_EQ(count_of(t.out.text(), "send mail ok"), c.mail_to ? 1u : 0u);
        EXPECT_EQ(count_of(t.out.text(), "send http system ok"), c.posted ? 1u : 0u);
    }
}

TEST(Forwarding, UnknownGatewayIdForwardsNothing) {
    php_stub php;
    test_worker t;
    sql(*t, "insert into `system` (report_mail) values ('ops@example.test')");
    ASSERT_EQ(report_init(*t), 0);
    // No row has the id 42. That is not an error: the call returns 0 and just starts no script.
    EXPECT_EQ(check_email_forward_sms(*t, 42, "gw42", "5550001", "hello"), 0);
    EXPECT_EQ(count_of(t.out.text(), " ok\n"), 0u);
    EXPECT_TRUE(php.calls(0).empty());
}

namespace {

// The stat line reads like "123 (php) Z 1 ...". The name in parentheses may itself contain spaces
// or a parenthesis, so the state is found from the last ')', two characters after it. Text without
// one is not taken for a zombie.
bool is_zombie(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The mask is hexadecimal, with signal n at bit n - 1. Where SIGCHLD is 17 that is bit 16, so a
// mask of 10000 means ignored. If the line is missing the answer is true, so that a broken
// recording fails the test instead of passing it.
bool sigchld_ignored(const std::string& env) {
    size_t at = env.find("SigIgn:");
    if (at == std::string::npos) return true;
    unsigned long long mask = std::stoull(env.substr(at + 7), nullptr, 16);
    return mask & (1ULL << (SIGCHLD - 1));
}

}  // namespace

TEST(Scripts, StartCleanAndAreCollectedWithoutWaiting) {
    php_stub php;
    test_worker t;

    // The worker ignores SIGCHLD; the script must not inherit that, nor the
    // worker's UDP socket and database connection.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // The disposition is set for the whole test process, which is also the one that starts the
    // script. An ignored signal stays ignored across exec unless the child resets it, and that
    // reset is what the recorded mask shows.
    sigaction(SIGCHLD, &ignore, &old);
    send_mail(*t, "a@example.test", "first", "body");
    auto first = php.calls(1);
    // Put back before the first assertion, so that a failure there does not leave the signal
    // ignored for the tests that follow.
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(sigchld_ignored(first[0].env)) << first[0].env;
    // In /proc a descriptor that is a socket links to "socket:[...]", whichever kind of socket it
    // is.
    EXPECT_EQ(first[0].env.find("socket:"), std::string::npos) << first[0].env;

    // Where SIGCHLD is not ignored, ended scripts are collected by the next pass.
    for (const char* subject : {"second", "third"}) send_mail(*t, "a@example.test", subject, "body");
    // The count includes the first script, so the two new ones are at positions 1 and 2.
    auto all = php.calls(3);
    ASSERT_EQ(all.size(), 3u);
    std::vector<pid_t> ended{all[1].pid, all[2].pid};
    // A script's record is complete shortly before the process ends. Waiting until both are
    // zombies, for at most 5 seconds, makes certain that they have ended and that nobody has
    // collected them yet.
    for (int i = 0; i < 500 && !std::all_of(ended.begin(), ended.end(), is_zombie); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::all_of(ended.begin(), ended.end(), is_zombie));
    report_check(*t, 0);
    // A zombie keeps its /proc entry until its parent waits for it, so the missing entry proves
    // the pass collected it.
    for (pid_t p : ended) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p))) << p;
    EXPECT_TRUE(t->report.scripts.empty());
}

TEST(Scripts, MissingPhpIsReportedNotTracedAsSent) {
    test_worker t;
    temp_dir empty;
    std::string old_path = std::getenv("PATH");
    // The only directory on the PATH is empty, so php cannot be found.
    setenv("PATH", empty.path().c_str(), 1);
    send_http(*t, "http://127.0.0.1:9/", "gw1", "5550001", "text");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_NE(t.err.text().find("php dopost.php not started: "), std::string::npos) << t.err.text();
    EXPECT_EQ(t.out.text().find("send http system ok"), std::string::npos);
}

// The tests of this fixture run only through an instantiation, which supplies the editions as
// parameters.
ZORV_BOTH_EDITIONS(ReportMailsInEachEdition);

ZORV_BOTH_EDITIONS(ForwardingInEachEdition);
