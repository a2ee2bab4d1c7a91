/*
 * Checks that EveryNth picks a step so that Thinned keeps at most the given number of points,
 * spaced evenly and counted back from the latest, so the last point is always kept.
 */
#include "series_thinning.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace qm462::board {
namespace {

TEST(SeriesThinningTest, AtMostTheMaximumEvenlyAndTheLatestAlwaysKept)
{
    struct Case {
        std::size_t size, max;
        std::size_t every;
        std::vector<int> kept;
    };
    // The step is the size over the maximum, rounded up, and never below 1. For example, 8 points
    // at most 3 gives a step of 3, and counting back from index 7 keeps 7, 4 and 1. A maximum of 0
    // keeps everything.
    const std::vector<Case> cases = {
        {0, 1000, 1, {}},     {5, 5, 1, {0, 1, 2, 3, 4}}, {5, 0, 1, {0, 1, 2, 3, 4}}, {6, 5, 2, {1, 3, 5}},
        {7, 3, 3, {0, 3, 6}}, {8, 3, 3, {1, 4, 7}},       {10, 1, 10, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " of at most " + std::to_string(c.max));
        std::vector<int> all(c.size);
        std::iota(all.begin(), all.end(), 0);
        const std::size_t every = EveryNth(c.size, c.max);
        EXPECT_EQ(every, c.every);
        const std::vector<int> kept = Thinned(all, every);
        EXPECT_EQ(kept, c.kept);
        if (c.max > 0) {
            EXPECT_LE(kept.size(), c.max);
        }
    }
    // A month of a line: 82,193 runs in 1000 points or fewer, the latest last.
    std::vector<int> month(82193);
    std::iota(month.begin(), month.end(), 0);
    // 82,193 over 1000, rounded up, is a step of 83, which keeps 991 points; that is why the lower
    // bound is 990.
    const std::vector<int> kept = Thinned(month, EveryNth(month.size(), 1000));
    EXPECT_LE(kept.size(), 1000u);
    EXPECT_GE(kept.size(), 990u);
    EXPECT_EQ(kept.back(), 82192);
}

}  // namespace
}  // namespace qm462::board
