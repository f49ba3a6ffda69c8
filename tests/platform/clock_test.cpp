// Deadlines on the monotonic clock.
#include <gtest/gtest.h>

#include "platform/clock.h"

TEST(Deadline, NegativeTimeOutHasNoLimitAndZeroHasPassed) {
    EXPECT_EQ(plat_deadline_in(-1), PLAT_NO_DEADLINE);
    // The no-limit value reports -1 left, so callers never see it reach 0.
    EXPECT_EQ(plat_deadline_left_ms(PLAT_NO_DEADLINE), -1);
    EXPECT_EQ(plat_deadline_left_ms(plat_deadline_in(0)), 0);
    // A deadline already passed clamps to 0 rather than going negative.
    EXPECT_EQ(plat_deadline_left_ms(plat_monotonic_ms() - 5), 0);
    const int left = plat_deadline_left_ms(plat_deadline_in(1000));
    EXPECT_GT(left, 900);
    EXPECT_LE(left, 1000);
}
