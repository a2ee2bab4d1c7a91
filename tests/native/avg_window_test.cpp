/*
 * Tests a fixed-capacity ring of int32 samples: a new window holds ten and is empty, Reset sets
 * the capacity and empties it, Push fills it until IsFull and then overwrites the oldest slot, and
 * Mean divides the held sum by Count with truncation toward zero. Each test builds its own window,
 * so no state is shared between tests.
 */
#include "codec/avg_window.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm462 {
namespace {

// Pushes in list order, so later samples in the list are the newer ones in the window.
void PushAll(AvgWindow& window, std::initializer_list<std::int32_t> samples)
{
    for (std::int32_t s : samples) {
        window.Push(s);
    }
}

TEST(AvgWindow, NewWindowIsEmptyWithCapacityTen)
{
    const AvgWindow window;
    EXPECT_EQ(window.Capacity(), 10);
    EXPECT_EQ(window.Count(), 0);
    EXPECT_EQ(window.Mean(), 0);
    EXPECT_FALSE(window.IsFull());
}

TEST(AvgWindow, MeanTruncatesTowardZero)
{
    // Truncation, not flooring: 10 + 20 + 40 = 70 and 70 / 3 gives 23, while -15 / 2 gives -7
    // rather than -8.
    const struct {
        std::initializer_list<std::int32_t> samples;
        std::int32_t mean;
    } cases[] = {
        {{10, 20, 40}, 23}, {{-7, -8}, -7}, {{1, 2}, 1}, {{-40, -41}, -40}, {{30, 31}, 30}, {{30, 0}, 15},
    };
    for (const auto& c : cases) {
        AvgWindow window;
        PushAll(window, c.samples);
        EXPECT_EQ(window.Mean(), c.mean);
    }
}

TEST(AvgWindow, RingReplacesTheOldestSample)
{
    AvgWindow window;
    window.Reset(3);
    PushAll(window, {1, 2, 3});
    EXPECT_TRUE(window.IsFull());
    window.Push(4);
    EXPECT_EQ(window.Count(), 3);
    // With capacity 3 the fourth sample overwrote slot 0, so the next write goes to slot 1.
    EXPECT_EQ(window.WritePos(), 1);
    EXPECT_EQ(window.Mean(), 3);  // (4 + 2 + 3) / 3
    PushAll(window, {10, 10});
    EXPECT_EQ(window.Mean(), 8);  // 4, 10, 10
}

TEST(AvgWindow, CapacityOneHoldsTheLastSample)
{
    AvgWindow window;
    window.Reset(1);
    window.Push(-5);
    EXPECT_TRUE(window.IsFull());
    window.Push(9);
    EXPECT_EQ(window.Mean(), 9);
}

TEST(AvgWindow, FullWindowOfSixHundred)
{
    AvgWindow window;
    window.Reset(600);
    for (int i = 0; i < 599; ++i) {
        window.Push(100);
    }
    EXPECT_FALSE(window.IsFull());
    window.Push(100);
    EXPECT_TRUE(window.IsFull());
    window.Push(700);  // replaces the first 100
    // The sum is 599 × 100 + 700 = 60600, and 60600 / 600 = 101.
    EXPECT_EQ(window.Mean(), 101);
}

TEST(AvgWindow, ResetForgetsEverySample)
{
    AvgWindow window;
    window.Reset(600);
    for (int i = 0; i < 600; ++i) {
        window.Push(1000);
    }
    window.Reset(5);
    EXPECT_EQ(window.Count(), 0);
    EXPECT_EQ(window.Mean(), 0);
    PushAll(window, {1, 2, 3, 4});
    EXPECT_FALSE(window.IsFull());
    window.Push(5);
    EXPECT_TRUE(window.IsFull());
    EXPECT_EQ(window.Mean(), 3);

    window.Reset(5);  // same capacity empties all the same
    EXPECT_EQ(window.Count(), 0);
    EXPECT_EQ(window.WritePos(), 0);
    EXPECT_FALSE(window.IsFull());
    window.Push(-9);
    EXPECT_EQ(window.Mean(), -9);
}

TEST(AvgWindow, ExtremeSamplesDoNotOverflowTheMean)
{
    AvgWindow window;
    window.Reset(600);
    for (int i = 0; i < 600; ++i) {
        window.Push(std::numeric_limits<std::int32_t>::max());
    }
    // 600 copies of INT32_MAX sum far past 32 bits, so this passes only if the sum is kept without
    // 32-bit overflow.
    EXPECT_EQ(window.Mean(), std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace qm462
