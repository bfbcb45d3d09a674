// The shipped alert rules read the real daemon's metrics: every zorvcron_
// metric a rule's expression names is in the exposition of a daemon that has sent a
// message, with every label the rule matches it by, and every label the rules
// group or join by is one the daemon's metrics carry (or a scrape's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e.h"
#include "gwsim.h"
#include "test_env.h"

namespace {

using label_sets = std::map<std::string, std::set<std::string>>;   // metric -> its label names

const std::regex label_name(R"(([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=))");

std::set<std::string> label_names(const std::string& matchers) {
    std::set<std::string> out;
    for (std::sregex_iterator it(matchers.begin(), matchers.end(), label_name), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

// The metrics of an exposition text with the label names of their samples.
label_sets exposed(const std::string& text) {
    label_sets out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t end = line.find_first_of("{ ");
        std::set<std::string>& labels = out[line.substr(0, end)];
        if (line[end] == '{') labels.merge(label_names(line.substr(end, line.find('}') - end)));
    }
    return out;
}

// The text of the rules' expressions: from each "expr:" to the rule's "for:".
std::string expressions(const std::string& rules) {
    std::string out;
    bool inside = false;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
        std::string key = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (key.starts_with("expr:")) inside = true;
        else if (key.starts_with("for:")) inside = false;
        if (inside) out += line + "\n";
    }
    return out;
}

std::string rules_file() {
    const char* src = std::getenv("ZORV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/packaging/prometheus/zorvcron-alerts.yml";
}

// The exposition of a daemon whose one line has sent one message of two numbers.
std::string exposition_after_a_send(edition ed) {
    test_worker db;
    gwsim::gateway line("line1", "pw-one");
    std::vector<gwsim::gateway*> fleet{&line};
    sql(*db, "insert into zorv(name,password,provider) values('line1','pw-one',1)");
    sql(*db, "insert into prov(id,prov,inter,local) values(1,'p1','49','0')");
    settings s = test_db_settings();
    s.phpport = free_udp_port();
    daemon_process d(program_of(ed), s);
    if (!d.wait_ready()) {
        ADD_FAILURE() << d.errors();
        return "";
    }
    line.keepalive(d.port(), 1);
    if (!gwsim::serve_until(fleet, [&] { return value(*db, "select alive from zorv") == "1"; }, 5000))
        ADD_FAILURE() << "the line never came online";
    sql(*db, "insert into message(type,msg,tel,prov,crontime) values(3,'hi','301,302','p1',1)");
    udp_peer front;
    front.send(d.port(), "CRON");
    EXPECT_EQ(front.recv(2000), "OK");
    if (!gwsim::serve_until(fleet, [&] { return value(*db, "select `over` from message") == "2"; }, 20000))
        ADD_FAILURE() << "the message was never sent\n" << d.trace();
    front.send(d.port(), "STATUS");
    return front.recv(2000).value_or("");
}

}  // namespace

class AlertRules : public testing::TestWithParam<edition> {};

TEST_P(AlertRules, ReadOnlyMetricsAndLabelsTheDaemonExposes) {
    std::string rules = expressions(read_file(rules_file()));
    ASSERT_NE(rules.find("zorvcron_info"), std::string::npos) << rules_file();
    std::string text = exposition_after_a_send(GetParam());
    label_sets daemon = exposed(text);
    ASSERT_TRUE(daemon.count("zorvcron_info")) << text;
    EXPECT_EQ(metrics_sample(text, R"(zorvcron_provider_sends_total{provider="1",outcome="confirmed"})"), "2") << text;
    EXPECT_EQ(metrics_sample(text, "zorvcron_messages_due"), "0");

    // Each metric named, with the matchers in braces after it.
    const std::regex selector(R"(\b(zorvcron_[a-z0-9_]+)(\{[^}]*\})?)");
    std::set<std::string> used;
    for (std::sregex_iterator it(rules.begin(), rules.end(), selector), end; it != end; ++it) {
        std::string name = (*it)[1];
        used.insert(name);
        auto found = daemon.find(name);
        if (found == daemon.end()) {
            ADD_FAILURE() << "the rules read " << name << ", which the daemon does not expose";
            continue;
        }
        for (const std::string& l : label_names((*it)[2]))
            EXPECT_TRUE(found->second.count(l)) << name << " has no label " << l;
    }
    EXPECT_GE(used.size(), 10u) << "the rules name fewer metrics than the alerts need";

    // Labels of by (...), on (...), without (...), ignoring (...).
    std::set<std::string> carried{"instance", "job"};   // the scrape's own
    for (const auto& [name, labels] : daemon) carried.insert(labels.begin(), labels.end());
    const std::regex grouping(R"(\b(by|on|without|ignoring)\s*\(([^)]*)\))");
    const std::regex word(R"([a-zA-Z_][a-zA-Z0-9_]*)");
    for (std::sregex_iterator it(rules.begin(), rules.end(), grouping), end; it != end; ++it) {
        std::string list = (*it)[2];
        for (std::sregex_iterator w(list.begin(), list.end(), word); w != std::sregex_iterator(); ++w)
            EXPECT_TRUE(carried.count(w->str())) << (*it)[0] << ": no metric of the daemon carries " << w->str();
    }
}

ZORV_BOTH_EDITIONS(AlertRules);
