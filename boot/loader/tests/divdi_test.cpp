// The 64-bit division helpers of the i386 image, compiled for the host.
#include <gtest/gtest.h>

#include <random>

#include "stand/stand.h"

namespace {

// Checks the loader's 64-bit division helpers against the host compiler's own / and % on corner
// values and random operands. Each pair goes through check, which runs the combined
// quotient-and-remainder helper, the separate unsigned helpers and then the signed ones on the
// same bits. The divisor must not be zero there, because the host operators are undefined for it,
// so the callers skip such pairs and the last test covers zero alone.
void check(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    ASSERT_EQ(ldr::div_udivmoddi4(a, b, &r), a / b) << a << " / " << b;
    ASSERT_EQ(r, a % b) << a << " % " << b;
    ASSERT_EQ(ldr::div_udivdi3(a, b), a / b);
    ASSERT_EQ(ldr::div_umoddi3(a, b), a % b);
    auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    // The quotient would be 2^63, one more than int64_t holds, so the host's own division is
    // undefined for this pair.
    if (!(sa == INT64_MIN && sb == -1)) {
        ASSERT_EQ(ldr::div_divdi3(sa, sb), sa / sb) << sa << " / " << sb;
        ASSERT_EQ(ldr::div_moddi3(sa, sb), sa % sb) << sa << " % " << sb;
    }
}

TEST(DivisionHelpers, CornerCases)
{
    const uint64_t vals[] = {0,
                             1,
                             2,
                             3,
                             7,
                             10,
                             0x7FFFFFFF,
                             0x80000000,
                             0xFFFFFFFF,
                             0x100000000,
                             0x100000001,
                             0x7FFFFFFFFFFFFFFF,
                             0x8000000000000000,
                             0xFFFFFFFFFFFFFFFE,
                             0xFFFFFFFFFFFFFFFF,
                             1000000007,
                             0xDEADBEEFCAFEBABE};
    for (uint64_t a : vals)
        for (uint64_t b : vals)
            if (b)
                check(a, b);
}

TEST(DivisionHelpers, RandomOperands)
{
    std::mt19937_64 rng(99);
    for (int i = 0; i < 200000; ++i) {
        // Shifting by 0 to 63 bits varies the operand widths, so one-word and two-word divisors
        // both occur; b can become 0 this way.
        uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        if (b)
            check(a, b);
    }
}

TEST(DivisionHelpers, DivideByZeroDoesNotTrap)
{
    uint64_t r = 0;
    EXPECT_EQ(ldr::div_udivmoddi4(5, 0, &r), ~uint64_t{0});
    EXPECT_EQ(r, 5u);
}

}  // namespace
