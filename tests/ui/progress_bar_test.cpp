/*
 * Pins down how a progress bar turns a written number into a drawn ratio and a percent text. A
 * write keeps the value as given and calls the redraw callback; Draw() clamps it, stores the
 * clamped value back and refreshes what Text() returns. So the tests compare Value() and Text()
 * before and after a draw.
 */
#include "ui/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tb {
namespace {

// The percent is cut, not rounded: 2.0 / 3 is 66.67 percent and reads "66%". NaN reads as "0%".
TEST(ProgressBar, TextIsTruncatedSinglePrecisionPercent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0%"},
      {1.0 / 3, "33%"},
      {2.0 / 3, "66%"},
      {0.999, "99%"},
      {1, "100%"},
      {1.5, "100%"},
      {-0.5, "0%"},
      {0.29, "29%"},
      {0.57, "57%"},  // in double precision 100 × 0.57 falls just below 57
      {std::numeric_limits<double>::quiet_NaN(), "0%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BarText(c.value), c.text) << c.value;
    ProgressBar bar;
    bar.SetValue(c.value);
    EXPECT_EQ(bar.Draw().text, c.text) << c.value;
  }
}

TEST(ProgressBar, DrawClampsAndStoresTheValueBack) {
  ProgressBar bar;
  bar.SetValue(1.5);
  EXPECT_EQ(bar.Value(), 1.5);  // as written until drawn
  const auto drawn = bar.Draw();
  EXPECT_EQ(drawn.ratio, 1.0f);
  EXPECT_EQ(bar.Value(), 1.0);
  EXPECT_EQ(bar.Text(), "100%");

  bar.SetValue(-2);
  EXPECT_EQ(bar.Draw().ratio, 0.0f);
  EXPECT_EQ(bar.Value(), 0.0);
}

TEST(ProgressBar, ShowsZeroPercentBeforeTheFirstDraw) {
  ProgressBar bar;
  bar.SetValue(0.5);
  EXPECT_EQ(bar.Text(), "0%");
  bar.Draw();
  EXPECT_EQ(bar.Text(), "50%");
}

// The second write repeats 0.1 and still counts, so equal values are not filtered out.
TEST(ProgressBar, EveryWriteAsksForARedraw) {
  int redraws = 0;
  ProgressBar bar([&] { ++redraws; });
  bar.SetValue(0.1);
  bar.SetValue(0.1);
  bar.Draw();  // drawing is not a write
  EXPECT_EQ(redraws, 2);
}

}  // namespace
}  // namespace tb
