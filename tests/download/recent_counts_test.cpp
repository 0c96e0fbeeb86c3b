// Counters' growth over recent spans, with made-up times.
#include "download/recent_counts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tb {
namespace {

using Clock = RecentCounts::Clock;
using std::chrono::milliseconds;

Clock::time_point At(int ms) { return Clock::time_point{} + milliseconds(ms); }

TEST(RecentCounts, GrowthIsFromTheLastSampleAtLeastTheSpanOld) {
  RecentCounts counts(milliseconds(25), milliseconds(1000));
  EXPECT_FALSE(counts.GrowthOver(At(0), milliseconds(300), {0, 0}));
  // The first counter grows by 10 every 10 ms, the second by 1.
  for (int t = 0; t <= 2000; t += 10) counts.Sample(At(t), {t * 1.0, t / 10.0});
  // Samples are kept every 30 ms here (the first at least 25 ms after the
  // last): the last one 300 ms or more before 2000 is at 1680.
  const auto growth = counts.GrowthOver(At(2000), milliseconds(300), {2000, 200});
  ASSERT_TRUE(growth);
  EXPECT_EQ((*growth)[0], 320);
  EXPECT_EQ((*growth)[1], 32);
  // Nothing is kept from much more than a second before (the sample before
  // the first of the last second): a longer span reaches back to it.
  const auto longest = counts.GrowthOver(At(2000), milliseconds(5000), {2000, 200});
  ASSERT_TRUE(longest);
  EXPECT_GE((*longest)[0], 1000);
  EXPECT_LE((*longest)[0], 1060);
}

}  // namespace
}  // namespace tb
