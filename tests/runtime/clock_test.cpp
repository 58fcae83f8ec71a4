// The host's clock: virtual time starts at 0 and moves only forward, when
// told to; real time is monotonic and cannot be set.
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Clock, VirtualTimeStartsAtZeroAndOnlyMovesForward) {
    zephyn::Clock clock(true);
    EXPECT_TRUE(clock.is_virtual());
    EXPECT_EQ(0, clock.now());
    clock.set(2.5);
    EXPECT_EQ(2.5, clock.now());
    clock.set(1);
    EXPECT_EQ(2.5, clock.now());
}

TEST(Clock, RealTimeIsMonotonicAndCannotBeSet) {
    zephyn::Clock clock(false);
    EXPECT_FALSE(clock.is_virtual());
    double a = clock.now();
    double b = clock.now();
    EXPECT_GE(a, 0);
    EXPECT_GE(b, a);
    EXPECT_THROW(clock.set(10), std::logic_error);
}
