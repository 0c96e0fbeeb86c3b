// The choice of forms with made-up rates, costs and times.
#include "download/form_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tb {
namespace {

using ::testing::ElementsAre;
using Clock = FormPolicy::Clock;

Clock::time_point At(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

// Two files of 100 bytes that compress to 25, over a link of 100 bytes a
// second: both plain take 2 s of link; each compressed one saves 0.75 s of
// link and costs its decoding.
TEST(CompressedPrefix, BalancesTheLinkAgainstTheDecoder) {
  const std::vector<FormOffer> two = {{100, 25}, {100, 25}};
  struct Case {
    const char* name;
    FormLoads loads;
    std::size_t compressed;
  } cases[] = {
      {"decoding is cheap: both", {.link_rate = 100, .disk = {0.02, 0}}, 2},
      {"decoding one costs 1 s: one", {.link_rate = 100, .disk = {0.04, 0}}, 1},
      {"the decoders are behind by 1 s: one",
       {.link_rate = 100, .disk = {0.02, 0}, .decode_backlog = 1.0},
       1},
      {"half a core for the decoders: one",
       {.link_rate = 100, .disk = {0.02, 0}, .decode_share = 0.5},
       1},
      {"two cores for the decoders: both",
       {.link_rate = 100, .disk = {0.04, 0}, .decode_share = 2},
       2},
      {"storing plain bytes costs as much as the link: both",
       {.link_rate = 100, .disk = {0.02, 0.01}},
       2},
      // One compressed: 1.25 s of link, 1 s of decoding beside 1 s of
      // storing; on one thread the two would take 2 s, no better than none.
      {"decoding beside the storing: one", {.link_rate = 100, .disk = {0.04, 0.01}}, 1},
      {"the disk thread is behind by 3 s: both",
       {.link_rate = 100, .disk = {0.03, 0.01}, .store_backlog = 3.0},
       2},
      {"a link far faster than the decoder: none", {.link_rate = 1e6, .disk = {0.02, 0}}, 0},
      {"the link is behind: no help from the decoder",
       {.link_rate = 100, .disk = {0.02, 0}, .link_backlog = 10},
       2},
      {"no rate known: all", {.link_rate = 0, .disk = {1, 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompressedPrefix(two, c.loads), c.compressed);
  }
  EXPECT_EQ(CompressedPrefix({}, {.link_rate = 100, .disk = {}}), 0u);
}

// Over a link of 100 bytes a second, with a decoder of 50 (0.02 s a
// compressed byte), 100 compressed bytes and 200 plain ones still to come:
// the decoder waits for what the link has not yet brought it, and decodes
// the last piece handed over once it has come.
TEST(DecodeAfterArrival, TheDecoderWaitsForTheCompressedBytesItLacks) {
  const FormLoads loads{.link_rate = 100, .disk = {0.02, 0}};
  struct Case {
    const char* name;
    FormLoads loads;
    double compressed, plain, share, last_piece;
    double seconds;
  } cases[] = {
      // The plain bytes take 2 s; the compressed ones come after.
      {"the compressed bytes get nothing", loads, 100, 200, 0, 0, 2 + 100 * 0.02},
      // In 2.5 s the plain ones are in, and 50 compressed ones with them.
      {"the compressed bytes get a fifth", loads, 100, 200, 0.2, 0, 2.5 + 50 * 0.02},
      // In by 2 s, at half the link: decoded as they come.
      {"the compressed bytes are in first", loads, 100, 200, 0.5, 0, 2},
      {"the last piece of 10 bytes", loads, 100, 200, 0.5, 10, 2 + 10 * 0.02},
      {"a last piece larger than what is left", loads, 5, 200, 0.5, 10, 0.1 + 5 * 0.02},
      {"nothing plain: the whole link", loads, 100, 0, 0, 0, 1},
      {"nothing compressed", loads, 0, 200, 0, 10, 0},
      {"the decoder outruns the link: the link's pace",
       {.link_rate = 100, .disk = {0.001, 0}},
       100,
       200,
       0,
       0,
       2 + 100 * 0.01},
      {"two cores for the decoders",
       {.link_rate = 100, .disk = {0.04, 0}, .decode_share = 2},
       100,
       200,
       0,
       0,
       2 + 100 * 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(DecodeAfterArrival(c.loads, c.compressed, c.plain, c.share, c.last_piece),
                c.seconds, 1e-9);
  }
}

// `bytes_per_ms` arrive every 10 ms over [from, to], each asked for just
// before, with a little more always outstanding: the link is kept busy.
// With `compressed_share`, that part of each piece is of compressed bodies.
void Arrive(LinkRate& link, int from, int to, std::int64_t bytes_per_ms,
            double compressed_share = 0) {
  if (link.outstanding() < 2 * LinkRate::kBusyBytes) {
    link.Asked(2 * LinkRate::kBusyBytes - link.outstanding());
  }
  const auto compressed =
      static_cast<std::int64_t>(static_cast<double>(bytes_per_ms * 10) * compressed_share);
  for (int t = from; t <= to; t += 10) {
    link.Asked(bytes_per_ms * 10);
    link.Received(At(t), bytes_per_ms * 10 - compressed);
    if (compressed > 0) link.Received(At(t), compressed, true);
  }
}

constexpr std::int64_t kMiB = 1 << 20;

// Without a variant first, in their order; then from the smallest
// compressed body up.
TEST(FormPolicy, OrdersFilesWithoutVariantFirstThenTheSmallestCompressedUp) {
  FormPolicy policy({{500, 100}, {10, 0}, {300, 50}, {7, 0}, {900, 100}}, 2, 48 * kMiB);
  EXPECT_THAT(policy.Order(), ElementsAre(1, 3, 2, 0, 4));
}

// Before the link's rate is known, files go plain while fewer than the
// probe's bytes are outstanding; the next waits until they are in, or goes
// plain all the same when it must (nothing else live).
TEST(FormPolicy, ProbesPlainWithTheProbesBytesOutstandingWhileTheRateIsUnknown) {
  const std::int64_t half = FormPolicy::kProbeBytes / 2;
  FormPolicy policy(
      {{half, half / 4}, {half, half / 4}, {half, half / 4}, {5 * half, half}, {5, 0}}, 2,
      48 * kMiB);
  LinkRate link;
  DiskCosts disk;
  EXPECT_TRUE(policy.Ready(4, At(0), link, disk));
  EXPECT_FALSE(policy.Decide(4, At(0), link, disk));
  link.Received(At(1), 5);
  for (std::size_t i : {0, 1}) {
    EXPECT_TRUE(policy.Ready(i, At(1), link, disk));
    EXPECT_FALSE(policy.Decide(i, At(1), link, disk));
  }
  EXPECT_FALSE(policy.Ready(2, At(1), link, disk));
  link.Received(At(2), half);  // one is in: room for another
  EXPECT_TRUE(policy.Ready(2, At(2), link, disk));
  EXPECT_FALSE(policy.Decide(2, At(2), link, disk));
  // Larger than the probe: only once nothing is outstanding.
  EXPECT_FALSE(policy.Ready(3, At(2), link, disk));
  link.Received(At(3), 2 * half);
  EXPECT_FALSE(link.BytesPerSecond());
  EXPECT_TRUE(policy.Ready(3, At(3), link, disk));
  EXPECT_FALSE(policy.Decide(3, At(3), link, disk));
  EXPECT_EQ(link.outstanding(), 5 * half);
}

// Once the rate is known, the plan decides: on a slow link every file
// comes compressed, on a fast one plain; files that the plan splits get the
// better saving compressed.
TEST(FormPolicy, FollowsThePlanOnceTheRateIsKnown) {
  struct Case {
    const char* name;
    std::int64_t link_bytes_per_ms;
    std::vector<bool> compressed;
  } cases[] = {
      {"2 MB/s", 2'000, {true, true, true}},
      {"1 GB/s", 1'000'000, {false, false, false}},
      // 60 MB/s: the three files' link time is 1 MiB / 60 MB/s (17 ms)
      // plain; decoding the best one (256 KiB at 25 MB/s, 10 ms) saves
      // more link than it costs; the others save less.
      {"60 MB/s", 60'000, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ratios 4, 2 and 1.25; all under the probe and the large bound.
    FormPolicy policy({{kMiB, kMiB / 4}, {kMiB / 2, kMiB / 4}, {kMiB / 4, kMiB / 5}}, 2, 48 * kMiB);
    LinkRate link;
    Arrive(link, 0, 1000, c.link_bytes_per_ms);
    DiskCosts disk({1 / 25e6, 0});
    std::vector<bool> got;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(policy.Ready(i, At(1000), link, disk));
      got.push_back(policy.Decide(i, At(1000), link, disk));
    }
    EXPECT_EQ(got, c.compressed);
  }
}

// The decoders get the cores that stand idle: a large file that one free
// core decodes faster than the link carries it plain comes compressed, and
// plain when the machine is busy; never counted at less than kLeastShare.
TEST(FormPolicy, DecodersAreWeighedWithTheCoresThatStandIdle) {
  struct Case {
    const char* name;
    double spare;  // < 0: not measured
    bool compressed;
  } cases[] = {
      {"not measured: a core for the lane", -1, true},
      {"one core idle", 1.0, true},
      {"a busy machine", 0.1, false},
      {"nothing idle at all", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 24 MB that compress to 6 MB, over 25 MB/s: plain takes about 0.96 s
    // of link; decoding takes 0.54 s of a core, 1.08 s of half a core.
    FormPolicy policy({{24'000'000, 6'000'000}}, 2, 48 * kMiB);
    LinkRate link;
    Arrive(link, 0, 1000, 25'000);
    DiskCosts disk({0.09e-6, 0});
    if (c.spare >= 0) policy.SetSpareCores(c.spare);
    ASSERT_TRUE(policy.Ready(0, At(1000), link, disk));
    EXPECT_EQ(policy.Decide(0, At(1000), link, disk), c.compressed);
  }
}

// The time left is the plan's: what the link, the decoders and the disk
// thread still have to do, the undecided files counted in their planned form.
TEST(FormPolicy, TimeLeftIsWhenTheLastOfLinkDecodersAndDiskIsDone) {
  // Two files of 4 MB that compress to 1 MB, over 1 MB/s: both go
  // compressed, so 2 MB are left to the link, and 2 MB to decode.
  struct Case {
    const char* name;
    double per_compressed_byte;
    double seconds;
  } cases[] = {
      {"the link is slower", 0.1e-6, 2.0},
      {"the decoder is slower", 2e-6, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormPolicy policy({{4'000'000, 1'000'000}, {4'000'000, 1'000'000}}, 2, 48 * kMiB);
    LinkRate link;
    DiskCosts disk({c.per_compressed_byte, 0});
    EXPECT_FALSE(policy.TimeLeft(At(0), link, disk));  // no rate yet
    Arrive(link, 0, 1000, 1'000);
    const std::int64_t before = link.outstanding();
    ASSERT_TRUE(policy.Ready(0, At(1000), link, disk));
    ASSERT_TRUE(policy.Decide(0, At(1000), link, disk));
    const std::optional<double> left = policy.TimeLeft(At(1000), link, disk);
    ASSERT_TRUE(left);
    // The probe's bytes still outstanding add their share to the link.
    EXPECT_NEAR(*left, std::max(c.seconds, 2.0 + static_cast<double>(before) / 1e6), 0.05);
  }
}

// A compressed body that its connection's share of the link leaves
// waiting behind the plain ones is decoded once it comes: the time left
// counts that wait, and only while it lasts.
TEST(FormPolicy, TimeLeftCountsTheDecoderWaitingForItsBytes) {
  struct Case {
    const char* name;
    double compressed_share;  // of the bytes arriving meanwhile
    double seconds;
  } cases[] = {
      // 8 MB plain at 1 MB/s, then 1 MB compressed decoded at 0.5 MB/s.
      {"the compressed body gets nothing", 0, 8.0 + 2.0},
      // It is in within 2 s; then the link's 9 MB bound the rest.
      {"the compressed body gets half", 0.5, 9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 MB without a variant, then 4 MB that compress to 1 MB, over 1 MB/s.
    FormPolicy policy({{8'000'000, 0}, {4'000'000, 1'000'000}}, 2, 48 * kMiB);
    LinkRate link;
    DiskCosts disk({2e-6, 0});
    Arrive(link, 0, 1000, 1'000);
    for (std::size_t i : {0, 1}) ASSERT_TRUE(policy.Ready(i, At(1000), link, disk));
    ASSERT_FALSE(policy.Decide(0, At(1000), link, disk));
    ASSERT_TRUE(policy.Decide(1, At(1000), link, disk));
    // The bytes of the last 400 ms, each asked for just before.
    Arrive(link, 1010, 1400, 1'000, c.compressed_share);
    const std::optional<double> left = policy.TimeLeft(At(1400), link, disk);
    ASSERT_TRUE(left);
    const double probe = static_cast<double>(2 * LinkRate::kBusyBytes) / 1e6;
    EXPECT_NEAR(*left, c.seconds + probe, 0.1);
  }
}

// The decoders' backlog counts at their cost of the last kRecentCostSpan
// once enough was decoded in it, else at the cost measured over the run.
TEST(FormPolicy, TimeLeftDecodesAtTheRecentCost) {
  struct Case {
    const char* name;
    std::int64_t recent_bytes;  // decoded at 1e-7 s a byte after 2 MB at 1e-6
    bool recent_cost;
  } cases[] = {
      {"enough decoded lately", 2'000'000, true},
      {"too little decoded lately", FormPolicy::kRecentCostBytes / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 MB that compress to 10 MB over 100 MB/s, decoding assumed cheap:
    // compressed; its body comes whole at once.
    FormPolicy policy({{40'000'000, 10'000'000}}, 2, 48 * kMiB);
    LinkRate link;
    DiskCosts disk({1e-8, 0});
    Arrive(link, 0, 1000, 100'000);
    ASSERT_TRUE(policy.Ready(0, At(1000), link, disk));
    ASSERT_TRUE(policy.Decide(0, At(1000), link, disk));
    link.Received(At(1010), 10'000'000, true);
    disk.Decoded(2'000'000, 2.0);
    ASSERT_TRUE(policy.TimeLeft(At(1100), link, disk));
    disk.Decoded(c.recent_bytes, 1e-7 * static_cast<double>(c.recent_bytes));
    const std::optional<double> left = policy.TimeLeft(At(1700), link, disk);
    ASSERT_TRUE(left);
    const double rest = static_cast<double>(10'000'000 - 2'000'000 - c.recent_bytes);
    EXPECT_NEAR(*left, rest * (c.recent_cost ? 1e-7 : disk.Rates().per_compressed_byte), 0.05);
  }
}

// The first large file goes in the plan's form once a window was measured;
// the later ones wait for a window measured while it runs. A file planned compressed waits while
// the decoders would pass their memory budget.
TEST(FormPolicy, LaterLargeFilesWaitForTheFirstOnesWindowAndDecodersForMemory) {
  const std::int64_t large = FormPolicy::kLargeBytes;
  FormPolicy policy({{large, large / 4}, {2 * large, large / 2}, {3 * large, large}}, 2, 20 * kMiB);
  LinkRate link;
  DiskCosts disk;
  Arrive(link, 0, 50, 10'000);  // an open window's rate alone: not for a large file
  ASSERT_TRUE(link.BytesPerSecond());
  EXPECT_FALSE(policy.Ready(0, At(50), link, disk));
  Arrive(link, 60, 200, 1'000);  // 1 MB/s: everything compressed
  EXPECT_TRUE(policy.Ready(0, At(200), link, disk));
  EXPECT_TRUE(policy.Decide(0, At(200), link, disk));
  EXPECT_FALSE(policy.Ready(1, At(200), link, disk));
  Arrive(link, 210, 400, 1'000);
  EXPECT_TRUE(policy.Ready(1, At(400), link, disk));

  // One decoder of 12 MiB live, and one decided but not yet made, counted
  // at that size: a third would pass 20 MiB.
  disk.DecoderMemory(0, 12 * kMiB);
  disk.DecoderMade();
  EXPECT_FALSE(policy.Ready(1, At(400), link, disk));
  disk.DecoderMemory(12 * kMiB, 0);
  EXPECT_TRUE(policy.Ready(1, At(400), link, disk));
  EXPECT_TRUE(policy.Decide(1, At(400), link, disk));
  EXPECT_FALSE(policy.Ready(2, At(400), link, disk));
}

}  // namespace
}  // namespace tb
