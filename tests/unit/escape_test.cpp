// Escaping before any database connection was made (the worker has none yet,
// or none at all as in the fuzz targets): the client library's default
// character set is used, and it must be set up first.
#include <gtest/gtest.h>

#include "daemon/worker.h"
#include "db/mysql.h"

TEST(Escape, WorksWithoutAnyConnection) {
    worker w;
    ASSERT_EQ(w.conn, nullptr);
    EXPECT_EQ(esc(w, "O'Brien \"x\" \\ \n"), "O\\'Brien \\\"x\\\" \\\\ \\n");
    std::string buf = "k='";
    db_escape_string(w, buf, std::string_view("a\0b'", 4));
    EXPECT_EQ(buf, std::string("k='a\\0b\\'"));
}
