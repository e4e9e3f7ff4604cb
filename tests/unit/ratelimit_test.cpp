// Unit tests of the rate limit, at times of the test's own.

#include <gtest/gtest.h>

#include <glib.h>

#include "ratelimit.h"

using namespace usage_statistics;

namespace {

constexpr gint64 MINUTE = 60 * G_USEC_PER_SEC;

TEST(Ratelimit, TheFirstBurstOfEachWindowPasses) {
    ratelimit rl{MINUTE, 3};
    // Time 0 is a time like any other.
    EXPECT_TRUE(ratelimit_window_over(&rl, 0));
    EXPECT_TRUE(ratelimit_below(&rl, 0));
    EXPECT_FALSE(ratelimit_window_over(&rl, 0));
    EXPECT_TRUE(ratelimit_below(&rl, 5));
    EXPECT_TRUE(ratelimit_below(&rl, 6));
    EXPECT_FALSE(ratelimit_below(&rl, 7));
    // The window lasts `interval` from its first event, not from the last.
    EXPECT_FALSE(ratelimit_window_over(&rl, MINUTE - 1));
    EXPECT_FALSE(ratelimit_below(&rl, MINUTE - 1));
    EXPECT_TRUE(ratelimit_window_over(&rl, MINUTE));
    EXPECT_TRUE(ratelimit_below(&rl, MINUTE));
    EXPECT_TRUE(ratelimit_below(&rl, MINUTE + 1));
    EXPECT_TRUE(ratelimit_below(&rl, MINUTE + 2));
    EXPECT_FALSE(ratelimit_below(&rl, MINUTE + 3));
    EXPECT_EQ(ratelimit_take_dropped(&rl), 3u);
}

TEST(Ratelimit, AWindowBeginsWithTheFirstEventAfterTheLast) {
    ratelimit rl{MINUTE, 1};
    EXPECT_TRUE(ratelimit_below(&rl, 1000));
    // A quiet spell longer than a window: the next window begins with the
    // next event, wherever it falls.
    EXPECT_TRUE(ratelimit_below(&rl, 1000 + 10 * MINUTE + 7));
    EXPECT_FALSE(ratelimit_below(&rl, 1000 + 11 * MINUTE + 6));
    EXPECT_TRUE(ratelimit_below(&rl, 1000 + 11 * MINUTE + 7));
}

TEST(Ratelimit, AnEventThatMayNeverPassIsCountedAndBeginsAWindow) {
    ratelimit rl{MINUTE, 2};
    ratelimit_drop(&rl, 500);
    EXPECT_FALSE(ratelimit_window_over(&rl, 500 + MINUTE - 1));
    // Dropped events take nothing of the burst.
    ratelimit_drop(&rl, 501);
    EXPECT_TRUE(ratelimit_below(&rl, 502));
    EXPECT_TRUE(ratelimit_below(&rl, 503));
    EXPECT_FALSE(ratelimit_below(&rl, 504));
    EXPECT_TRUE(ratelimit_window_over(&rl, 500 + MINUTE));
    EXPECT_EQ(ratelimit_take_dropped(&rl), 3u);
}

TEST(Ratelimit, TheDroppedCountIsKeptUntilItIsTaken) {
    ratelimit rl{MINUTE, 0};
    EXPECT_EQ(ratelimit_take_dropped(&rl), 0u);
    EXPECT_FALSE(ratelimit_below(&rl, 0));
    ratelimit_drop(&rl, 1);
    // A new window does not take it.
    EXPECT_FALSE(ratelimit_below(&rl, 2 * MINUTE));
    EXPECT_EQ(ratelimit_take_dropped(&rl), 3u);
    EXPECT_EQ(ratelimit_take_dropped(&rl), 0u);
    ratelimit_drop(&rl, 2 * MINUTE + 1);
    EXPECT_EQ(ratelimit_take_dropped(&rl), 1u);
}

}  // namespace
