/*
 * Checks how configuration text becomes settings, from a single line to a whole file. A line
 * passes two steps: parsing judges only its shape, and applying decides whether the key is known
 * and converts the value. Lines go into one settings object in order, so a later value replaces an
 * earlier one and a field that no line sets keeps its default. The file tests run the same steps
 * through getcfg, which echoes each line with the database password masked, and through
 * read_settings, which must stay silent.
 */
#include <gtest/gtest.h>

#include <vector>

#include <cstdio>

#include "daemon/config.h"
#include "worker/settings.h"
#include "worker/worker.h"

// The key is everything before the equals sign, leading blanks included, and the quote must follow
// that sign directly. An empty value is accepted, an empty key is not, and text after the closing
// quote is dropped.
TEST(ConfigLine, AcceptsOnlyTheExactShape) {
    struct case_ { const char* line; bool ok; const char* key; const char* value; };
    const case_ cases[] = {
        {"$dbhost='10.0.0.5';\n", true, "$dbhost", "10.0.0.5"},
        {"$dbpw='';", true, "$dbpw", ""},
        {"$dbname='zo rv' trailing", true, "$dbname", "zo rv"},
        {"$dbhost = 'x';", false, "", ""},
        {" $dbhost='x';", true, " $dbhost", "x"},   // parsed, but the key is not known
        {"$dbhost=x;", false, "", ""},
        {"$dbhost='unterminated", false, "", ""},
        {"<?php", false, "", ""},
        {"", false, "", ""},
        {"='x'", false, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_line(c.line);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
        // A rejected line has no key or value to read, so the empty strings in its row are only
        // fillers.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->key, c.key) << c.line;
        EXPECT_EQ(parsed->value, c.value) << c.line;
    }
}

TEST(ConfigLine, AppliesKnownKeysAndConvertsThePort) {
    settings s;
    // The second host replaces the first, and the port takes the leading digits of "5000x". The
    // last two lines parse, but a leading blank or other letter case makes the key unknown, so
    // user and host stay as set.
    for (const char* line : {"$dbhost='10.0.0.5';", "$dbhost='10.0.0.6';", "$dbuser='u';", "$dbpw='secret';",
                             "$dbname='d';", "$zorvcronport='5000x';", "$charset='latin1';", " $dbuser='ignored';",
                             "$DBHOST='ignored';"})
        if (auto p = parse_config_line(line)) apply_config_line(s, *p);
    EXPECT_EQ(s.mysqlhost, "10.0.0.6");
    EXPECT_EQ(s.user, "u");
    EXPECT_EQ(s.password, "secret");
    EXPECT_TRUE(s.password_set);
    EXPECT_EQ(s.dbname, "d");
    EXPECT_EQ(s.phpport, 5000);
    EXPECT_EQ(s.charset, "latin1");
    EXPECT_EQ(s.dbport, 3306);

    // Text without leading digits sets the port to 0 and does not leave the default in place.
    for (const char* line : {"$zorvcronport='';", "$zorvcronport='abc';"}) {
        settings t;
        apply_config_line(t, *parse_config_line(line));
        EXPECT_EQ(t.phpport, 0) << line;
    }
}

TEST(ConfigLine, TrustedListKeepsValidAddresses) {
    settings s;
    // Of the three entries the middle one is not an address and is dropped without losing the one
    // after it.
    apply_config_line(s, *parse_config_line("$zorvcron_trusted='192.168.1.20,bogus,10.0.0.1';"));
    ASSERT_EQ(s.trusted.size(), 2u);
}

TEST(ConfigLine, PidFileIsOptional) {
    settings none;
    EXPECT_EQ(none.pidfile, "");
    settings s;
    for (const char* line : {"$zorvcron_pidfile='/run/a.pid';", "$zorvcron_pidfile='/run/zorvcron/zorvcron.pid';"})
        apply_config_line(s, *parse_config_line(line));
    EXPECT_EQ(s.pidfile, "/run/zorvcron/zorvcron.pid");
    // Only the exact key counts, as for every other line.
    settings t;
    // The two lines fail at different steps: the blank before the equals sign stops the parser,
    // while the upper-case key parses and is then ignored. Hence the check before applying.
    for (const char* line : {"$zorvcron_pidfile = '/x.pid';", "$zorvcron_PIDFILE='/x.pid';"})
        if (auto p = parse_config_line(line)) apply_config_line(t, *p);
    EXPECT_EQ(t.pidfile, "");
}

TEST(ConfigLine, PacingIsOffUntilARuleIsSetAndReadsSecondsAndCaps) {
    EXPECT_FALSE(settings{}.pacing.on());
    struct case_ {
        std::vector<const char*> lines;
        int64_t gap_min_ms, gap_max_ms;
        int hour_cap, recipient_cap, recipient_days;
        bool sticky, table, on;
    };
    // Gaps are written in seconds and kept in milliseconds, so "1.5" becomes 1500. The recipient
    // window is 30 days unless a line sets it. In the third case the maximum of 1 comes before the
    // minimum of 4 and still ends at 4000, so the order of the two lines does not matter.
    const case_ cases[] = {
        {{"$zorvcron_pace_gap_min='1.5';", "$zorvcron_pace_gap_max='3';"}, 1500, 3000, 0, 0, 30, false, false, true},
        // A minimum alone is the gap every time; a maximum below it is raised to it.
        {{"$zorvcron_pace_gap_min='2';"}, 2000, 2000, 0, 0, 30, false, false, true},
        {{"$zorvcron_pace_gap_max='1';", "$zorvcron_pace_gap_min='4';"}, 4000, 4000, 0, 0, 30, false, false, true},
        {{"$zorvcron_pace_hour_cap='60';", "$zorvcron_pace_recipient_cap='250';", "$zorvcron_pace_recipient_days='7';"},
         0, 0, 60, 250, 7, false, false, true},
        {{"$zorvcron_pace_sticky='1';"}, 0, 0, 0, 0, 30, true, false, true},
        {{"$zorvcron_pace_table='1';"}, 0, 0, 0, 0, 30, false, true, true},
        // Nonsense and negative values turn a rule off; a window is at least a day.
        {{"$zorvcron_pace_gap_min='soon';", "$zorvcron_pace_hour_cap='-5';", "$zorvcron_pace_recipient_days='0';"},
         0, 0, 0, 0, 1, false, false, false},
    };
    for (const case_& c : cases) {
        // Each case starts from fresh settings, or a rule from an earlier case would still be on.
        settings s;
        for (const char* line : c.lines) apply_config_line(s, *parse_config_line(line));
        const pacing_rule& r = s.pacing.rule;
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(r.gap_min_ms, c.gap_min_ms);
        EXPECT_EQ(r.gap_max_ms, c.gap_max_ms);
        EXPECT_EQ(r.hour_cap, c.hour_cap);
        EXPECT_EQ(r.recipient_cap, c.recipient_cap);
        EXPECT_EQ(r.recipient_days, c.recipient_days);
        EXPECT_EQ(r.sticky, c.sticky);
        EXPECT_EQ(s.pacing.table, c.table);
        // The window alone does not turn pacing on: the last case ends with a window of 1 day and
        // pacing off.
        EXPECT_EQ(s.pacing.on(), c.on);
    }
}

// The mask is four stars whatever the password's length, and a semicolon inside the quotes does
// not end it early. A comment that merely mentions the key is echoed unchanged.
TEST(ConfigEcho, MasksOnlyTheDatabasePassword) {
    EXPECT_EQ(config_echo("$dbpw='s3cr;et';\n"), "read:$dbpw='****';\n");
    EXPECT_EQ(config_echo("$dbhost='h';\n"), "read:$dbhost='h';\n");
    EXPECT_EQ(config_echo("<?php\n"), "read:<?php\n");
    // Password lines the reader does not take still keep the password hidden.
    EXPECT_EQ(config_echo("$dbpw = 's3cret';\n"), "read:$dbpw =****\n");
    EXPECT_EQ(config_echo("  $dbpw=\"s3cret\";"), "read:  $dbpw=****");
    EXPECT_EQ(config_echo("// $dbpw holds the password\n"), "read:// $dbpw holds the password\n");
    EXPECT_EQ(config_echo("$zorvcron_pidfile='/run/zorvcron/zorvcron.pid';\n"),
              "read:$zorvcron_pidfile='/run/zorvcron/zorvcron.pid';\n");
}

TEST(Getcfg, MissingFileKeepsDefaultsAndEchoesNothing) {
    worker w;
    FILE* err = std::tmpfile();
    w.log.diag_out = err;
    getcfg(w, "/nonexistent/config.inc.php");
    EXPECT_EQ(w.cfg.mysqlhost, "localhost");
    EXPECT_EQ(w.cfg.user, "zorv");
    EXPECT_EQ(w.cfg.dbname, "zorv");
    EXPECT_EQ(w.cfg.phpport, 44444);
    // The stream is new, so a position of 0 means that nothing was written to it.
    EXPECT_EQ(std::ftell(err), 0);
    std::fclose(err);
}

TEST(Getcfg, ReadsEveryLineLastValueWins) {
    // mkstemp writes the final name over the X's, so the path has to be a writable array.
    char path[] = "/tmp/zorvcfgXXXXXX";
    int fd = mkstemp(path);
    std::string body = "<?php\n$dbhost='a';\n$dbpw='pw';\n$dbhost='b';\n?>\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    worker w;
    FILE* err = std::tmpfile();
    w.log.diag_out = err;
    getcfg(w, path);
    EXPECT_EQ(w.cfg.mysqlhost, "b");
    EXPECT_EQ(w.cfg.cfgfile, path);
    std::rewind(err);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    // Lines that set nothing are echoed too, and both host lines appear although only the last one
    // counts.
    EXPECT_EQ(std::string(buf, n), "read:<?php\nread:$dbhost='a';\nread:$dbpw='****';\nread:$dbhost='b';\nread:?>\n");
    std::fclose(err);
    unlink(path);
}

TEST(ReadSettings, ReadsTheFileWithoutEcho) {
    char path[] = "/tmp/zorvcfgXXXXXX";
    int fd = mkstemp(path);
    std::string body = "<?php\n$zorvcron_pidfile='/run/one.pid';\n$dbpw='pw';\n$zorvcron_pidfile='two.pid';\n?>\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // Standard error is watched through a pipe: nothing may be written there.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Text already buffered for standard error must go out before the switch, or it would land in
    // the pipe and fail the test.
    std::fflush(stderr);
    int saved = dup(2);
    dup2(pipe_fds[1], 2);
    settings s = read_settings(path);
    settings missing = read_settings("/nonexistent/config.inc.php");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // With descriptor 2 restored, this is the last write end. While it stayed open, the read below
    // would block on an empty pipe; once it is closed, the read returns 0 if nothing was written.
    close(pipe_fds[1]);
    char buf[64];
    EXPECT_EQ(read(pipe_fds[0], buf, sizeof buf), 0);
    close(pipe_fds[0]);
    unlink(path);

    // The last pid file line wins here too, and its relative path is kept as written.
    EXPECT_EQ(s.pidfile, "two.pid");
    EXPECT_EQ(s.password, "pw");
    EXPECT_EQ(s.cfgfile, path);
    EXPECT_EQ(missing.pidfile, "");
    EXPECT_EQ(missing.mysqlhost, "localhost");
}
