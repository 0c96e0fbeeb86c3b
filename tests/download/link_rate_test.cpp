// The link's rate from made-up arrivals: the times are given, never waited.
#include "download/link_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace tb {
namespace {

using Clock = LinkRate::Clock;
using std::chrono::milliseconds;

Clock::time_point At(int ms) { return Clock::time_point{} + milliseconds(ms); }

// Bytes kept asked for beyond those that arrive: the link always has work.
constexpr std::int64_t kAhead = 4 * LinkRate::kBusyBytes;

// `bytes_per_ms` arrive every `step` ms from `from` to `to` (the first
// piece only starts the bytes), each asked for just before, kAhead ahead.
void Arrive(LinkRate& link, int from, int to, std::int64_t bytes_per_ms, int step = 10) {
  if (link.outstanding() < kAhead) link.Asked(kAhead - link.outstanding());
  for (int t = from; t <= to; t += step) {
    link.Asked(bytes_per_ms * step);
    link.Received(At(t), bytes_per_ms * step);
  }
}

TEST(LinkRate, NothingIsKnownUntilEnoughBytesCame) {
  LinkRate link;
  EXPECT_FALSE(link.BytesPerSecond());
  Arrive(link, 0, 50, 1000);  // 50 KB in an open window: too few to tell
  EXPECT_FALSE(link.BytesPerSecond());
  EXPECT_EQ(link.windows(), 0);
  EXPECT_EQ(link.received(), 60000);
}

// Bodies that all arrive with nothing more asked for say how fast the
// requests came, not how fast the link is: such a window does not count.
TEST(LinkRate, WindowsInWhichTheAskedBodiesRanOutDoNotCount) {
  LinkRate link;
  link.Asked(300'000);
  for (int t = 0; t <= 200; t += 10) link.Received(At(t), 50'000);  // in by 60 ms
  EXPECT_EQ(link.outstanding(), 0);
  EXPECT_EQ(link.windows(), 0);
  EXPECT_FALSE(link.BytesPerSecond());
  Arrive(link, 210, 600, 5'000);
  EXPECT_GE(link.windows(), 2);
  EXPECT_NEAR(*link.BytesPerSecond(), 5e6, 1e5);
}

TEST(LinkRate, SteadyArrivalsGiveTheirRate) {
  LinkRate link;
  Arrive(link, 0, 1000, 10'000);  // 10 MB/s for a second
  ASSERT_TRUE(link.BytesPerSecond());
  EXPECT_NEAR(*link.BytesPerSecond(), 10e6, 1e5);
  EXPECT_GE(link.windows(), 9);
}

// A fast link fills a window's bytes early and is known in tens of
// milliseconds; a slow one still waits for the whole window.
TEST(LinkRate, AWindowFullOfBytesClosesEarly) {
  LinkRate fast;
  Arrive(fast, 0, 60, 200'000, 2);  // 200 MB/s: 8 MiB by about 42 ms
  EXPECT_EQ(fast.windows(), 1);
  ASSERT_TRUE(fast.BytesPerSecond());
  EXPECT_NEAR(*fast.BytesPerSecond(), 200e6, 2e6);
  LinkRate burst;
  burst.Asked(16 << 20);
  burst.Received(At(0), 1);
  burst.Received(At(20), 12 << 20);  // many bytes, too soon to close
  EXPECT_EQ(burst.windows(), 0);
  LinkRate slow;
  Arrive(slow, 0, 90, 60'000);  // 60 MB/s: 5.4 MB, under the full bytes
  EXPECT_EQ(slow.windows(), 0);
}

TEST(LinkRate, AnOpenWindowWithEnoughBytesCountsBeforeAnyCloses) {
  LinkRate link;
  Arrive(link, 0, 20, 20'000, 2);  // a burst of 400 KB in 20 ms
  ASSERT_TRUE(link.BytesPerSecond());
  EXPECT_NEAR(*link.BytesPerSecond(), 20e6, 1e5);
  EXPECT_EQ(link.windows(), 0);
}

// A window in which the disk thread held the loop back, or one the link
// idled in, says nothing about the link: only the others count.
TEST(LinkRate, HeldAndIdleWindowsDoNotCount) {
  LinkRate link;
  Arrive(link, 0, 300, 10'000);  // 10 MB/s
  const int counted = link.windows();
  for (int t = 310; t <= 600; t += 10) {
    link.Asked(1000);
    link.Received(At(t), 1000);  // 100 KB/s while held
    link.HeldBack(At(t));
  }
  EXPECT_EQ(link.windows(), counted);
  // Bursts 60 ms apart: every one starts over after the gap.
  for (int t = 700; t <= 1500; t += 60) {
    link.Asked(10'000);
    link.Received(At(t), 10'000);
  }
  EXPECT_EQ(link.windows(), counted);
  EXPECT_NEAR(*link.BytesPerSecond(), 10e6, 1e5);
}

// A fast link fills the disk thread's ring within milliseconds: what came
// before the hold is its measure.
TEST(LinkRate, BytesBeforeAHoldCountAsAWindowOfTheirOwn) {
  LinkRate link;
  link.Asked(4'000'000);
  for (int t = 0; t <= 10; ++t) link.Received(At(t), 100'000);
  link.HeldBack(At(10));
  EXPECT_EQ(link.windows(), 1);
  EXPECT_NEAR(*link.BytesPerSecond(), 100e6, 1e6);
  // The rest of the held window does not count.
  for (int t = 20; t <= 110; t += 10) link.Received(At(t), 10'000);
  EXPECT_EQ(link.windows(), 1);
}

// A slower window (fewer bodies asked for) does not lower the estimate
// while a faster one is among the last kept; once it is not, the link is
// taken to have slowed.
TEST(LinkRate, TheFastestRecentWindowIsTheEstimate) {
  LinkRate link;
  Arrive(link, 0, 300, 10'000);   // 10 MB/s
  Arrive(link, 310, 500, 2'000);  // 2 MB/s, two windows
  ASSERT_TRUE(link.BytesPerSecond());
  EXPECT_NEAR(*link.BytesPerSecond(), 10e6, 1e5);
  Arrive(link, 510, 2000, 2'000);  // far more than kKeptWindows windows
  EXPECT_NEAR(*link.BytesPerSecond(), 2e6, 1e5);
}

// What the link delivers as a rule is the median window: a burst sets the
// fastest window, not the delivered rate.
TEST(LinkRate, TheDeliveredRateIsTheMedianWindow) {
  LinkRate link;
  EXPECT_FALSE(link.DeliveredBytesPerSecond());
  Arrive(link, 0, 600, 2'000);     // 2 MB/s
  Arrive(link, 610, 710, 10'000);  // a burst of 10 MB/s
  ASSERT_TRUE(link.DeliveredBytesPerSecond());
  EXPECT_NEAR(*link.BytesPerSecond(), 10e6, 1e5);
  EXPECT_NEAR(*link.DeliveredBytesPerSecond(), 2e6, 1e5);
}

// The share of compressed bodies is that of the last bytes: of the last
// second when a shorter dip would read lower; none until enough came.
TEST(LinkRate, TheCompressedShareIsThatOfTheLastBytes) {
  LinkRate link;
  link.Asked(100'000'000);
  EXPECT_FALSE(link.CompressedShare());
  link.Received(At(0), 10'000, true);
  EXPECT_FALSE(link.CompressedShare());  // too few bytes to tell
  for (int t = 10; t <= 400; t += 10) link.Received(At(t), 10'000);
  ASSERT_TRUE(link.CompressedShare());
  EXPECT_LT(*link.CompressedShare(), 0.05);
  // A compressed body now gets one byte in four; the plain bytes of
  // before fall out of the spans.
  for (int t = 410; t <= 1400; t += 10) {
    link.Received(At(t), 7'500);
    link.Received(At(t), 2'500, true);
  }
  ASSERT_TRUE(link.CompressedShare());
  EXPECT_NEAR(*link.CompressedShare(), 0.25, 1e-9);
  EXPECT_EQ(link.compressed_received(), 10'000 + 100 * 2'500);
  // A dip of 300 ms reads as the last second's share.
  for (int t = 1410; t <= 1700; t += 10) link.Received(At(t), 10'000);
  EXPECT_NEAR(*link.CompressedShare(), 0.7 * 0.25, 0.02);
}

}  // namespace
}  // namespace tb
