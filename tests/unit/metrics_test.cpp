// The metrics text: families with HELP and TYPE, counter names, the statement
// histogram's cumulative buckets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "db/db_counters.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "net/router.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(MetricsExposition, StatementTimesFallIntoTheirBuckets) {
    db_counters m;
    struct case_ { long us; size_t bucket; };
    const case_ cases[] = {{0, 0}, {500, 0}, {501, 1}, {10000, 4}, {10001, 5}, {2500000, 11}, {2500001, 12},
                           {-3, 0}};
    for (const auto& c : cases) {
        db_counters one;
        count_statement(one, c.us);
        for (size_t b = 0; b < one.statement_buckets.size(); ++b)
            EXPECT_EQ(one.statement_buckets[b], b == c.bucket ? 1u : 0u) << c.us << "us, bucket " << b;
        count_statement(m, c.us);
    }
    EXPECT_EQ(m.statements, std::size(cases));
    EXPECT_EQ(m.statement_us_sum, 0u + 500 + 501 + 10000 + 10001 + 2500000 + 2500001);
    count_failed_statement(m);
    EXPECT_EQ(m.statements, std::size(cases) + 1);
    EXPECT_EQ(m.statements_failed, 1u);
    EXPECT_TRUE(m.last_statement_failed);
    count_statement(m, 1);
    EXPECT_FALSE(m.last_statement_failed);
}

TEST(MetricsExposition, ExpositionHasOneHelpAndTypePerFamilyAndEveryDatagramKind) {
    metrics m;
    m.datagrams[0] = 7;                        // RECEIVE
    m.datagrams[metrics::datagram_kinds - 1] = 2;   // other
    m.sends_confirmed = 3;
    m.worker_start = 1700000000;
    db_counters db;
    count_statement(db, 700);      // 0.0007 s: bucket le=0.001
    count_statement(db, 3000000);  // above every bound
    metrics_gauges g;
    g.edition = "zorvcron";
    g.lines_registered = 5;
    g.lines_online = 4;
    std::string text = render_metrics(m, db, g, datagram_kind_names());

    std::map<std::string, std::string> type;   // family -> type
    std::set<std::string> help;
    std::map<std::string, std::string> value;  // sample -> value
    for (const std::string& l : lines_of(text)) {
        if (l.starts_with("# HELP ")) {
            std::string name = l.substr(7, l.find(' ', 7) - 7);
            EXPECT_TRUE(help.insert(name).second) << "second HELP for " << name;
        } else if (l.starts_with("# TYPE ")) {
            std::string rest = l.substr(7);
            std::string name = rest.substr(0, rest.find(' '));
            EXPECT_TRUE(type.emplace(name, rest.substr(rest.find(' ') + 1)).second) << name;
            EXPECT_TRUE(help.count(name)) << "TYPE before HELP for " << name;
        } else {
            size_t blank = l.rfind(' ');
            ASSERT_NE(blank, std::string::npos) << l;
            value[l.substr(0, blank)] = l.substr(blank + 1);
        }
    }
    for (const auto& [name, t] : type) {
        EXPECT_TRUE(name.starts_with("zorvcron_")) << name;
        if (t == "counter") EXPECT_TRUE(name.ends_with("_total")) << name;
        else EXPECT_FALSE(name.ends_with("_total")) << name;
    }
    EXPECT_EQ(type["zorvcron_db_statement_duration_seconds"], "histogram");

    for (std::string_view kind : datagram_kind_names())
        EXPECT_TRUE(value.count("zorvcron_datagrams_total{kind=\"" + std::string(kind) + "\"}")) << kind;
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"RECEIVE\"}"], "7");
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"STATUS\"}"], "0");
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"other\"}"], "2");
    EXPECT_EQ(value["zorvcron_sends_total{outcome=\"confirmed\"}"], "3");
    EXPECT_EQ(value["zorvcron_sends_total{outcome=\"error\"}"], "0");
    EXPECT_EQ(value["zorvcron_lines_online"], "4");
    EXPECT_EQ(value["zorvcron_info{edition=\"zorvcron\"}"], "1");
    EXPECT_EQ(value["zorvcron_worker_start_time_seconds"], "1700000000");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"0.0005\"}"], "0");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"0.001\"}"], "1");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"2.5\"}"], "1");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"+Inf\"}"], "2");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_count"], "2");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_sum"], "3.000700");
}

TEST(MetricsExposition, LabelValuesAreEscaped) {
    EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}
