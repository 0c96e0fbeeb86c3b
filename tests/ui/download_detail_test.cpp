#include "ui/download_detail.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

std::unique_ptr<Localizer> In(const char* language) {
  return GetLocalizer([language](const char* name) -> const char* {
    return std::string_view(name) == "LANGUAGE" ? language : nullptr;
  });
}

TEST(FormatElapsed, FormatsTimeAsHoursMinutesSeconds) {
  EXPECT_EQ(FormatElapsed(seconds(0)), "00:00:00");
  EXPECT_EQ(FormatElapsed(std::chrono::milliseconds(59999)), "00:00:59");
  EXPECT_EQ(FormatElapsed(seconds(3600 + 61)), "01:01:01");
  EXPECT_EQ(FormatElapsed(seconds(100 * 3600)), "100:00:00");
}

TEST(FormatDownloadDetail, ReadsInEachLanguage) {
  const auto en = In("en"), fr = In("fr");
  const struct {
    long elapsed;
    std::uint64_t done, total;
    std::optional<double> rate;
    const char *english, *french;
  } cases[] = {
      // Nothing known but the time.
      {3, 0, 0, {}, "00:00:03", "00:00:03"},
      // No total: only what is known, and never a time left.
      {3, 0, 0, 0.0, "00:00:03 · 0 bytes · 0 bytes/s", "00:00:03 · 0 o · 0 o/s"},
      {3, 1536, 0, 512.0, "00:00:03 · 1.5 KiB · 512 bytes/s", "00:00:03 · 1,5 Kio · 512 o/s"},
      // The total's unit for both amounts; no rate yet, so no estimate.
      {0, 0, 900, {}, "00:00:00 · 0 of 900 bytes", "00:00:00 · 0 sur 900 o"},
      {1, 512, 20 * kKiB, {}, "00:00:01 · 0.5 of 20.0 KiB", "00:00:01 · 0,5 sur 20,0 Kio"},
      {12, 48 * kMiB + 210 * kKiB, 143 * kMiB + 820 * kKiB, 9.6 * kMiB,
       "00:00:12 · 48.2 of 143.8 MiB · 9.6 MiB/s · about 10 s left",
       "00:00:12 · 48,2 sur 143,8 Mio · 9,6 Mio/s · environ 10 s restantes"},
      {60, kGiB, 3 * kGiB, 10.0 * kMiB, "00:01:00 · 1.0 of 3.0 GiB · 10.0 MiB/s · about 3 min left",
       "00:01:00 · 1,0 sur 3,0 Gio · 10,0 Mio/s · environ 3 min restantes"},
      // 59.6 s left reads as a minute, not as "60 s".
      {1, 0, 596, 10.0, "00:00:01 · 0 of 596 bytes · 10 bytes/s · about 1 min left",
       "00:00:01 · 0 sur 596 o · 10 o/s · environ 1 min restantes"},
      {5, kMiB, 3 * kGiB, 100.0 * kKiB, "00:00:05 · 0.0 of 3.0 GiB · 100.0 KiB/s · about 9 h left",
       "00:00:05 · 0,0 sur 3,0 Gio · 100,0 Kio/s · environ 9 h restantes"},
      // A stalled download has a rate of 0 and no estimate; a finished one
      // has nothing left.
      {9, kMiB, 2 * kMiB, 0.0, "00:00:09 · 1.0 of 2.0 MiB · 0 bytes/s",
       "00:00:09 · 1,0 sur 2,0 Mio · 0 o/s"},
      {9, 2 * kMiB, 2 * kMiB, 1.0 * kMiB, "00:00:09 · 2.0 of 2.0 MiB · 1.0 MiB/s · about 0 s left",
       "00:00:09 · 2,0 sur 2,0 Mio · 1,0 Mio/s · environ 0 s restantes"},
  };
  for (const auto& c : cases) {
    const auto elapsed = seconds(c.elapsed);
    EXPECT_EQ(FormatDownloadDetail(*en, elapsed, c.done, c.total, c.rate), c.english) << c.english;
    EXPECT_EQ(FormatDownloadDetail(*fr, elapsed, c.done, c.total, c.rate), c.french) << c.french;
  }
}

// The time left is what the run foretold when it did, else the bytes left at
// the rate; neither without a total or a rate above 0.
TEST(SecondsLeft, ForetoldFirstElseTheBytesLeftAtTheRate) {
  EXPECT_EQ(SecondsLeft(100, 1100, 100.0, std::nullopt), 10.0);
  EXPECT_EQ(SecondsLeft(100, 1100, 100.0, 3.5), 3.5);
  EXPECT_EQ(SecondsLeft(1200, 1100, 100.0, std::nullopt), 0.0);
  EXPECT_EQ(SecondsLeft(100, 0, 100.0, 3.5), std::nullopt);
  EXPECT_EQ(SecondsLeft(100, 1100, 0.0, 3.5), std::nullopt);
  EXPECT_EQ(SecondsLeft(100, 1100, std::nullopt, 3.5), std::nullopt);
  const auto en = In("en");
  EXPECT_EQ(FormatDownloadDetail(*en, seconds(4), 48 * kMiB, 96 * kMiB, 1.0 * kMiB, 6.4),
            "00:00:04 · 48.0 of 96.0 MiB · 1.0 MiB/s · about 6 s left");
}

// What the run foretold counts down, never below 0; a new run forgets it.
TEST(RateEstimator, ForetoldTimeCountsDownUntilANewRun) {
  RateEstimator rate;
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(rate.Foretold(t0));
  rate.Add(t0, 500);
  rate.Foretell(t0, 10);
  EXPECT_DOUBLE_EQ(*rate.Foretold(t0 + seconds(4)), 6);
  EXPECT_DOUBLE_EQ(*rate.Foretold(t0 + seconds(12)), 0);
  rate.Add(t0 + seconds(5), 100);  // fewer bytes: a new run
  EXPECT_FALSE(rate.Foretold(t0 + seconds(5)));
}

TEST(FormatDownloadDetail, MissingMessageFailsAndTheLabelFallsBackToTheTime) {
  const FileTree files{{"lang/locale.en.toml", "decimal_separator = \".\"\n"}};
  const auto bare = GetLocalizer([](const char*) -> const char* { return nullptr; }, files);
  const auto r = FormatDownloadDetail(*bare, seconds(2), 10, 20, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(message "unit_bytes" not found in language "en")");
  EXPECT_EQ(LocalizedDownloadDetail(*bare)(seconds(2), 10, 20, {}, {}), "00:00:02");
}

TEST(RateEstimator, RatesTheLastFiveSecondsOfOneSecondSamples) {
  RateEstimator rate;
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(rate.Rate());
  rate.Add(t0, 0);
  EXPECT_FALSE(rate.Rate());  // one sample is no rate
  rate.Add(t0 + std::chrono::milliseconds(400), 4000);
  EXPECT_FALSE(rate.Rate());  // within a second of the last: not a sample
  rate.Add(t0 + seconds(1), 1000);
  EXPECT_EQ(rate.Rate(), 1000.0);
  // Fast at first, then slow: after five seconds only the slow part counts.
  for (int s = 2; s <= 4; ++s) rate.Add(t0 + seconds(s), 1000 + (s - 1) * 9000);
  for (int s = 5; s <= 10; ++s) rate.Add(t0 + seconds(s), 28000 + (s - 4) * 100);
  EXPECT_EQ(rate.Rate(), 100.0);
  // A smaller count is a new run: the estimate starts again.
  rate.Add(t0 + seconds(11), 10);
  EXPECT_FALSE(rate.Rate());
}

}  // namespace
}  // namespace tb
