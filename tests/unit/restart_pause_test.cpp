/*
 * Follows the pause from one restart to the next: it doubles from 1 up to 30 and falls to 0 after
 * a life of 10.
 */
#include <gtest/gtest.h>

#include "daemon/restart_pause.h"

TEST(RestartPause, DoublesForShortLivesAndResetsAfterALongOne) {
    unsigned pause = 0;
    const unsigned expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (unsigned e : expected) {
        pause = restart_pause(pause, 0);
        EXPECT_EQ(pause, e);
    }
    EXPECT_EQ(restart_pause(pause, 9), 30u);
    EXPECT_EQ(restart_pause(pause, 10), 0u);
    EXPECT_EQ(restart_pause(0, 10), 0u);
}
