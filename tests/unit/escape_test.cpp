// Escaping before any database connection was made (the fuzz targets have
// none at all): the bytes are escaped as the client library does for UTF-8.
#include <gtest/gtest.h>

#include "worker/worker.h"
#include "db/mysql.h"

TEST(Escape, WithoutAConnectionEscapesLikeTheClientLibrary) {
    worker w;   // never connected
    ASSERT_EQ(w.db.conn(), nullptr);
    EXPECT_EQ(esc(w.db, "O'Brien"), "O\\'Brien");
    EXPECT_EQ(esc(w.db, std::string("a\0b\n\r\x1a\\\"", 8)), "a\\0b\\n\\r\\Z\\\\\\\"");
    EXPECT_EQ(esc(w.db, "\xe2\x82\xac"), "\xe2\x82\xac");
    std::string buf = "k='";
    db_escape_string(w.db, buf, std::string_view("a\0b'", 4));
    EXPECT_EQ(buf, std::string("k='a\\0b\\'"));
}
