/*
 * Checks that passwords are masked in logged text, how a log line is built, and where the lines
 * end up. The log tests each make their own worker and point its log at a temporary file or
 * stream. Where a time stamp matters they also set the worker's clock, so that log_line can
 * compute the expected text for the same second. The diagnostics are read back from the very
 * stream they were written to.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "worker/worker.h"
#include "log/log.h"
#include "log/mask.h"

namespace {
// The stream has just been written to, so it must be flushed and rewound before the same FILE can
// be read from its start.
std::string file_text(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}
}  // namespace

TEST(Mask, HidesPasswordAndPassFields) {
    struct case_ { const char* in; const char* out; };
    // A value ends at the next ';' or at the end of the text. An empty value gets the same four
    // stars.
    const case_ cases[] = {
        {"req:1;id:gw1;pass:abc;num:5;", "req:1;id:gw1;pass:****;num:5;"},
        {"RECEIVE:7;id:gw;password:p;w;srcnum:1;", "RECEIVE:7;id:gw;password:****;w;srcnum:1;"},
        {"STATE:3;id:g;password:secret", "STATE:3;id:g;password:****"},
        {"password:;pass:x;", "password:****;pass:****;"},
        {"no secrets here", "no secrets here"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_passwords(c.in), c.out) << c.in;
    EXPECT_EQ(mask_word("status_flag 42 1 pw", "pw"), "status_flag 42 1 ****");
    // An empty word masks nothing, though it could be found at every position.
    EXPECT_EQ(mask_word("line", ""), "line");
}

TEST(Log, LineEndsWithCtimeStampAndLineFeed) {
    time_t t = 1607944869;  // a fixed instant
    // ctime_r writes 26 bytes: 24 characters, the line feed and the terminating zero.
    char expect[32];
    ctime_r(&t, expect);
    EXPECT_EQ(log_line("DONE", t), std::string("DONE ") + expect);
    EXPECT_EQ(log_line("DONE", t).size(), 5u + 25u);
}

TEST(Log, TwoLinesAppendedToTheFile) {
    worker w;
    char path[] = "/tmp/zorvlogXXXXXX";
    // mkstemp fills in the X's in place, so path must be a writable array. Only the name is needed
    // afterwards.
    close(mkstemp(path));
    w.log.file = path;
    w.clock.set(1607944869);
    EXPECT_EQ(WriteToLog(w.log, "DONE"), 0);
    EXPECT_EQ(WriteToLog(w.log, "not find zorv"), 0);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), log_line("DONE", 1607944869) + log_line("not find zorv", 1607944869));
    unlink(path);
}

TEST(Log, UnwritableFileFallsBackToStandardError) {
    worker w;
    FILE* err = std::tmpfile();
    w.log.diag_out = err;
    // The directory does not exist, so the file cannot be opened: the call returns -1, but the
    // line is kept on diag_out.
    w.log.file = "/nonexistent-dir/zorvsms.log";
    w.clock.set(1607944869);
    EXPECT_EQ(WriteToLog(w.log, "DONE"), -1);
    EXPECT_EQ(file_text(err), log_line("DONE", 1607944869));
    std::fclose(err);
}

TEST(Log, DiagnosticNamesFunctionModuleLineAndIsCut) {
    worker w;
    FILE* err = std::tmpfile();
    w.log.diag_out = err;
    dlog(w.log, "db_query", "mysql", 42, "cost: %ldus, ok:[%s]", 12L, "select 1");
    std::string longer(2000, 'x');
    dlog(w.log, "f", "m", 7, "%s", longer.c_str());
    // The cut applies to the formatted message alone: 1022 of the 2000 characters stay, between
    // the full prefix and the line feed.
    EXPECT_EQ(file_text(err), "db_query(): mysql: 42: cost: 12us, ok:[select 1]\nf(): m: 7: " +
                                  std::string(1022, 'x') + "\n");
    std::fclose(err);
}
