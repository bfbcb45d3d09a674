// The metrics text: families with HELP and TYPE, counter names, the statement
// histogram's cumulative buckets, the send results by provider with their
// bounded series, the alerts' gauges; the pending facts' queue times.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "db/db_counters.h"
#include "db/pending_facts.h"
#include "exposition_reader.h"
#include "metrics/exposition.h"
#include "worker/metrics.h"
#include "net/datagram_kinds.h"

namespace {

// std::getline yields no empty entry after a final line feed, so the loops over these lines need
// no special case for the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A sample's value as the operator's command reads the text; -1 without one.
double sample_of(const std::string& text, std::string_view name, std::string_view labels = {}) {
    // The samples looked up here are not negative, so -1 can stand for a missing one and be
    // compared like a value.
    return zorvctl::find_sample(zorvctl::read_exposition(text), name, labels).value_or(-1);
}

}  // namespace

TEST(MetricsExposition, StatementTimesFallIntoTheirBuckets) {
    db_counters m;
    struct case_ { long us; size_t bucket; };
    // A bound belongs to its own bucket: 500 us is still bucket 0, 501 us is bucket 1. Times above
    // the last bound of 2.5 s go to bucket 12, and a negative time is counted as 0.
    const case_ cases[] = {{0, 0}, {500, 0}, {501, 1}, {10000, 4}, {10001, 5}, {2500000, 11}, {2500001, 12},
                           {-3, 0}};
    for (const auto& c : cases) {
        // A fresh set of counters for each case shows that a statement raises exactly one bucket.
        // They become cumulative only in the rendered text.
        db_counters one;
        count_statement(one, c.us);
        for (size_t b = 0; b < one.statement_buckets.size(); ++b)
            EXPECT_EQ(one.statement_buckets[b], b == c.bucket ? 1u : 0u) << c.us << "us, bucket " << b;
        count_statement(m, c.us);
    }
    EXPECT_EQ(m.statements, std::size(cases));
    // The -3 adds nothing to the sum. Taken as it is, it would lower an unsigned total.
    EXPECT_EQ(m.statement_us_sum, 0u + 500 + 501 + 10000 + 10001 + 2500000 + 2500001);
    // A failed statement counts as a statement too, so the total rises along with the failures.
    count_failed_statement(m);
    EXPECT_EQ(m.statements, std::size(cases) + 1);
    EXPECT_EQ(m.statements_failed, 1u);
    EXPECT_TRUE(m.last_statement_failed);
    count_statement(m, 1);
    // The flag describes the latest statement only; one success clears it.
    EXPECT_FALSE(m.last_statement_failed);
}

TEST(MetricsExposition, ExpositionHasOneHelpAndTypePerFamilyAndEveryDatagramKind) {
    metrics m;
    m.datagrams[0] = 7;                        // RECEIVE
    m.datagrams[datagram_kind_other] = 2;
    m.sends_confirmed = 3;
    m.worker_start = 1700000000;
    db_counters db;
    count_statement(db, 700);      // 0.0007 s: bucket le=0.001
    count_statement(db, 3000000);  // above every bound
    // Running counts come from the metrics and db_counters objects, while values true only at the
    // moment of rendering are handed over in the gauges.
    metrics_gauges g;
    g.edition = "zorvcron";
    g.lines_registered = 5;
    g.lines_online = 4;
    std::string text = render_metrics(m, db, g);

    std::map<std::string, std::string> type;   // family -> type
    std::set<std::string> help;
    // Looking up a missing sample with [] gives an empty string, which equals none of the expected
    // values, so a sample that is not rendered fails its check.
    std::map<std::string, std::string> value;  // sample -> value
    for (const std::string& l : lines_of(text)) {
        if (l.starts_with("# HELP ")) {
            // "# HELP " has 7 characters, so the family's name starts at index 7 and runs to the
            // next blank.
            std::string name = l.substr(7, l.find(' ', 7) - 7);
            EXPECT_TRUE(help.insert(name).second) << "second HELP for " << name;
        } else if (l.starts_with("# TYPE ")) {
            std::string rest = l.substr(7);
            std::string name = rest.substr(0, rest.find(' '));
            EXPECT_TRUE(type.emplace(name, rest.substr(rest.find(' ') + 1)).second) << name;
            EXPECT_TRUE(help.count(name)) << "TYPE before HELP for " << name;
        } else {
            // The value follows the last blank, so blanks inside a label's value stay with the
            // sample's name.
            size_t blank = l.rfind(' ');
            ASSERT_NE(blank, std::string::npos) << l;
            value[l.substr(0, blank)] = l.substr(blank + 1);
        }
    }
    // The ending "_total" is kept for counters: each counter has it and no other type may.
    for (const auto& [name, t] : type) {
        EXPECT_TRUE(name.starts_with("zorvcron_")) << name;
        if (t == "counter") EXPECT_TRUE(name.ends_with("_total")) << name;
        else EXPECT_FALSE(name.ends_with("_total")) << name;
    }
    EXPECT_EQ(type["zorvcron_db_statement_duration_seconds"], "histogram");

    // A kind that never arrived must still be there with 0, as "STATUS" is below; otherwise its
    // series would appear only with the first datagram.
    for (std::string_view kind : datagram_kind_names)
        EXPECT_TRUE(value.count("zorvcron_datagrams_total{kind=\"" + std::string(kind) + "\"}")) << kind;
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"RECEIVE\"}"], "7");
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"STATUS\"}"], "0");
    EXPECT_EQ(value["zorvcron_datagrams_total{kind=\"other\"}"], "2");
    EXPECT_EQ(value["zorvcron_sends_total{outcome=\"confirmed\"}"], "3");
    EXPECT_EQ(value["zorvcron_sends_total{outcome=\"error\"}"], "0");
    EXPECT_EQ(value["zorvcron_lines_online"], "4");
    EXPECT_EQ(value["zorvcron_info{edition=\"zorvcron\"}"], "1");
    EXPECT_EQ(value["zorvcron_worker_start_time_seconds"], "1700000000");
    // Buckets are cumulative. The 700 us statement is missing at 0.0005 and counted from 0.001 on;
    // the 3 s one joins only at +Inf, which therefore equals the count of 2.
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"0.0005\"}"], "0");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"0.001\"}"], "1");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"2.5\"}"], "1");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_bucket{le=\"+Inf\"}"], "2");
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_count"], "2");
    // Microseconds are shown as seconds with six decimals: 700 + 3000000 us is 3.000700.
    EXPECT_EQ(value["zorvcron_db_statement_duration_seconds_sum"], "3.000700");
}

TEST(MetricsExposition, LabelValuesAreEscaped) {
    // A bare quote would end the label's value and a bare line feed the sample, so both are
    // escaped, and the backslash with them.
    EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(MetricsExposition, SendResultsByProviderKeepAFewSeriesAndFoldTheRestIntoOther) {
    metrics m;
    // Providers report in this order; the 17th and later share "other".
    for (int provider = 20; provider >= 1; --provider) count_send_result(m, provider, send_outcome::confirmed);
    // Providers 20 down to 5 hold the 16 series of their own. Provider 7 gets its error there,
    // while that of provider 2 joins the four confirmed sends of 4 to 1 under "other".
    count_send_result(m, 7, send_outcome::error);
    count_send_result(m, 2, send_outcome::error);    // past the limit: other
    count_send_result(m, 20, send_outcome::error);
    std::string text = render_metrics(m, db_counters{}, metrics_gauges{});

    struct case_ { std::string provider; double confirmed, error; };
    // -1 means that no such series exists: 4 and 1 are found only within "other". Provider 5 shows
    // an error count of 0 because both outcomes are rendered for a provider that has a series.
    const case_ cases[] = {{"20", 1, 1}, {"7", 1, 1}, {"5", 1, 0}, {"4", -1, -1}, {"1", -1, -1}, {"other", 4, 1}};
    for (const auto& c : cases) {
        std::string labels = "provider=\"" + c.provider + "\",outcome=";
        EXPECT_EQ(sample_of(text, "zorvcron_provider_sends_total", labels + "\"confirmed\""), c.confirmed) << c.provider;
        EXPECT_EQ(sample_of(text, "zorvcron_provider_sends_total", labels + "\"error\""), c.error) << c.provider;
    }
    size_t series = 0;
    // The leading line feed ties the match to the start of a line, so HELP and TYPE lines are not
    // counted. Searching on from at + 1 keeps the loop from finding the same sample again.
    for (size_t at = 0; (at = text.find("\nzorvcron_provider_sends_total{", at + 1)) != std::string::npos;) ++series;
    EXPECT_EQ(series, 2 * (provider_sends::limit + 1));
    // In provider order, so that two texts of the same counts are the same.
    EXPECT_LT(text.find("provider=\"5\""), text.find("provider=\"20\""));
    // The order is by number, since as text "20" would come before "5", and "other" comes last.
    EXPECT_LT(text.find("provider=\"20\""), text.find("provider=\"other\""));
    // The totals over all providers are not affected by the folding: 20 confirmed sends and 3
    // errors.
    EXPECT_EQ(m.sends_confirmed, 20u);
    EXPECT_EQ(m.sends_error, 3u);
}

TEST(MetricsExposition, AlertGaugesShowTheirValues) {
    metrics m;
    // This value is kept in the metrics object, the others of this test in the gauges; all of them
    // are rendered as gauges.
    m.messages_due = 3;
    metrics_gauges g;
    g.keepalive_age = 41;
    g.oldest_due_age = 310;
    g.facts_pending = 12;
    g.oldest_fact_age = 95;
    std::string text = render_metrics(m, db_counters{}, g);
    const std::pair<const char*, double> expected[] = {
        {"zorvcron_last_keepalive_age_seconds", 41}, {"zorvcron_messages_due", 3},
        {"zorvcron_messages_due_oldest_age_seconds", 310}, {"zorvcron_db_facts_pending", 12},
        {"zorvcron_db_facts_pending_oldest_age_seconds", 95}};
    for (const auto& [name, v] : expected) {
        // The line feed is part of the search, so the type must be exactly "gauge".
        EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
        EXPECT_EQ(sample_of(text, name), v) << name;
    }
}

TEST(PendingFacts, KeepTheirOrderAndTheTimeTheOldestWasQueued) {
    worker_clock clock;
    clock.set(1000);
    pending_facts p(clock);
    EXPECT_EQ(p.oldest_queued(), 0);
    // The clock moves only when told to, so "a", "b" and "c" are queued at 1000, 1010 and 1020,
    // and it stands at 1030 afterwards.
    for (const char* s : {"a", "b", "c"}) {
        p.push_back(s);
        clock.advance(10);
    }
    EXPECT_EQ(p.oldest_queued(), 1000);
    p.erase_front(1);
    EXPECT_EQ(p.oldest_queued(), 1010);
    EXPECT_EQ(std::vector<std::string>(p.begin(), p.end()), (std::vector<std::string>{"b", "c"}));
    p.push_back("d");
    // This removes "b" and "c" and leaves "d", queued at 1030. Each statement must keep its own
    // time for this to come out right.
    p.erase_front(2);
    EXPECT_EQ(p.oldest_queued(), 1030);
    EXPECT_EQ(p.statements().front(), "d");
    p.erase_front(1);
    EXPECT_TRUE(p.empty());
    // 0 means that nothing is waiting, so a caller must not take it for a time and compute an age
    // from it.
    EXPECT_EQ(p.oldest_queued(), 0);
}
