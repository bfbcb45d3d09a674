#include <gtest/gtest.h>

#include "daemon/worker.h"
#include "db/mysql.h"

TEST(Escape, WithoutAConnectionEscapesLikeTheClientLibrary) {
    worker w;   // never connected
    EXPECT_EQ(esc(w, "O'Brien"), "O\\'Brien");
    EXPECT_EQ(esc(w, std::string("a\0b\n\r\x1a\\\"", 8)), "a\\0b\\n\\r\\Z\\\\\\\"");
    EXPECT_EQ(esc(w, "\xe2\x82\xac"), "\xe2\x82\xac");
}
