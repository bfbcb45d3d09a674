// The database layer's pure parts: the host list, the kinds of failure, the
// journal's lines, the texts of row updates.
#include <gtest/gtest.h>

#include <errmsg.h>
#include <fstream>
#include <mysqld_error.h>

#include "db/connect.h"
#include "db/journal.h"
#include "db/link.h"
#include "db/row_update.h"
#include <filesystem>
#include <unistd.h>

TEST(HostList, SplitsAtCommasAndDropsBlanksAndEmptyEntries) {
    struct case_ { const char* value; std::vector<std::string> hosts; };
    const case_ cases[] = {
        {"localhost", {"localhost"}},
        {"10.0.0.1,10.0.0.2,10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {" db1 , db2\t,,db3 ,", {"db1", "db2", "db3"}},
        {"", {}},
        {" , ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_hosts(c.value), c.hosts) << c.value;
}

TEST(FailureKind, ConnectionConflictOrTheStatementItself) {
    struct case_ { unsigned error; db_failure kind; };
    const case_ cases[] = {
        {0, db_failure::none},
        {CR_SERVER_GONE_ERROR, db_failure::connection},
        {CR_SERVER_LOST, db_failure::connection},
        {CR_CONN_HOST_ERROR, db_failure::connection},
        {CR_CONNECTION_ERROR, db_failure::connection},
        {ER_UNKNOWN_COM_ERROR, db_failure::connection},   // a cluster node that is not ready
        {ER_CONNECTION_KILLED, db_failure::connection},
        {ER_LOCK_DEADLOCK, db_failure::conflict},         // also a cluster certification failure
        {ER_LOCK_WAIT_TIMEOUT, db_failure::conflict},
        {ER_DUP_ENTRY, db_failure::other},
        {ER_PARSE_ERROR, db_failure::other},
        {ER_DATA_TOO_LONG, db_failure::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_error(c.error), c.kind) << c.error;
}

TEST(Journal, StatementsWithLineBreaksAndBackslashesComeBackUnchanged) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zorv-journal-" + std::to_string(getpid()))).string();
    std::deque<std::string> facts{"update zorv set name='a\\\\b\nc\\n' where id=1", "update sends set `over`=1 where id=2",
                                  "x\\"};
    ASSERT_TRUE(journal_append(path, facts, 0));
    EXPECT_EQ(journal_read(path), facts);
    // Appending continues after what is there; from skips what is already written.
    facts.push_back("update message set `over`=2 where id=3");
    ASSERT_TRUE(journal_append(path, facts, 3));
    EXPECT_EQ(journal_read(path), facts);
    // A rewrite keeps exactly the given statements; none removes the file.
    ASSERT_TRUE(journal_rewrite(path, {facts.back()}));
    EXPECT_EQ(journal_read(path), std::deque<std::string>{facts.back()});
    ASSERT_TRUE(journal_rewrite(path, {}));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_TRUE(journal_read(path).empty());
}

// A line's keep-alive write alone keeps its text; a run of them becomes one
// update that finds each row by its own key literal, and one read of how
// many rows each key has.
TEST(RowUpdate, AloneAsBeforeMergedByKeyLiteralWithSharedValuesWrittenOnce) {
    const row_update a{"zorv", "name", "'gw1'", {{"host", "'1.2.3.4'"}, {"alive", "1"}, {"`signal`", "'20'"},
                                                 {"keepalive_time", "now()"}}};
    const row_update b{"zorv", "name", "'gw\\'2'", {{"host", "'1.2.3.5'"}, {"alive", "1"}, {"`signal`", "'20'"},
                                                    {"keepalive_time", "now()"}}};
    EXPECT_EQ(row_update_statement(a),
              "update zorv set host='1.2.3.4',alive=1,`signal`='20',keepalive_time=now() where name='gw1'");
    EXPECT_EQ(merged_update_statement({&a, &b}),
              "update zorv join (select 1 i,'1.2.3.4' c0 union all select 2,'1.2.3.5') v "
              "on zorv.name=elt(v.i,'gw1','gw\\'2') "
              "set zorv.host=v.c0,zorv.alive=1,zorv.`signal`='20',zorv.keepalive_time=now()");
    EXPECT_EQ(merged_update_rows_statement({&a, &b}),
              "select v.i,count(zorv.name) from (select 1 i union all select 2) v "
              "left join zorv on zorv.name=elt(v.i,'gw1','gw\\'2') group by v.i");

    row_update other_columns = b;
    other_columns.columns.emplace_back("remain_time", "'5'");
    row_update other_table = b;
    other_table.table = "zorv2";
    EXPECT_TRUE(same_shape(a, b));
    EXPECT_FALSE(same_shape(a, other_columns));
    EXPECT_FALSE(same_shape(a, other_table));
}
