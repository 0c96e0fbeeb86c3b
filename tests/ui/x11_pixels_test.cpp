/*
 * Checks the conversion of 0xRRGGBB pixels to the layout a visual's channel masks describe, the
 * test for frames that need no conversion, and the search for the smallest rectangle around the
 * pixels that differ between two frames. The visuals at the top are shared by the two converter
 * tests, and the rectangle test compares small frames built by a helper.
 */
#include "ui/x11_pixels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace tb {
namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

struct Visual {
  const char* name;
  ChannelMasks masks;
  int bits_per_pixel;
};

constexpr Visual kTrue24{"24-bit", {0xFF0000, 0xFF00, 0xFF}, 32};
constexpr Visual kRgb565{"16-bit 565", {0xF800, 0x07E0, 0x001F}, 16};
// Three channels of five bits leave the top bit of the 16 unused, so white is 0x7FFF.
constexpr Visual kRgb555{"15-bit 555", {0x7C00, 0x03E0, 0x001F}, 16};

// For 0x123456 in 565, red 0x12 >> 3 = 2, green 0x34 >> 2 = 13 and blue 0x56 >> 3 = 10, which
// gives 0x1000 + 0x01A0 + 0x000A = 0x11AA.
TEST(PixelConverter, PlacesEachChannelAtItsMasksTopBits) {
  struct Case {
    std::uint32_t pixel;
    unsigned long true24, rgb565, rgb555;
  };
  // The narrower channels keep the top bits of each colour.
  const Case cases[] = {
      {0x000000, 0x000000, 0x0000, 0x0000}, {0xFFFFFF, 0xFFFFFF, 0xFFFF, 0x7FFF},
      {0xFF0000, 0xFF0000, 0xF800, 0x7C00}, {0x00FF00, 0x00FF00, 0x07E0, 0x03E0},
      {0x0000FF, 0x0000FF, 0x001F, 0x001F}, {0x808080, 0x808080, 0x8410, 0x4210},
      {0x123456, 0x123456, 0x11AA, 0x08CA},
  };
  const PixelConverter true24(kTrue24.masks), rgb565(kRgb565.masks), rgb555(kRgb555.masks);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pixel);
    EXPECT_EQ(true24.Convert(c.pixel), c.true24);
    EXPECT_EQ(rgb565.Convert(c.pixel), c.rgb565);
    EXPECT_EQ(rgb555.Convert(c.pixel), c.rgb555);
  }
}

TEST(PixelConverter, OnlyThe32BitVisualInThisByteOrderTakesFramesAsTheyAre) {
  struct Case {
    Visual visual;
    bool lsb_first;
    bool native;
  };
  // The second, third and fourth rows each change one thing about the native case: byte order,
  // pixel size, then channel order.
  const Case cases[] = {
      {kTrue24, kLittle, true},
      {kTrue24, !kLittle, false},
      {{"24-bit packed", kTrue24.masks, 24}, kLittle, false},
      {{"24-bit BGR", {0xFF, 0xFF00, 0xFF0000}, 32}, kLittle, false},
      {kRgb565, kLittle, false},
      {kRgb555, kLittle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visual.name);
    EXPECT_EQ(PixelConverter(c.visual.masks).IsNative(c.visual.bits_per_pixel, c.lsb_first),
              c.native);
  }
}

// A 4 x 3 frame of one colour, with the pixels at `changed` set apart.
PixelFrame Frame(std::vector<std::pair<int, int>> changed = {}) {
  PixelFrame frame{4, 3, std::vector<std::uint32_t>(12, 0x202020)};
  // Rows are stored one after another, four pixels each: (2, 1) is index 1 * 4 + 2 = 6.
  for (auto [x, y] : changed) frame.pixels[static_cast<std::size_t>(y) * 4 + x] = 0xFFFFFF;
  return frame;
}

// Changes at (3, 0) and (0, 1) span columns 0 to 3 and rows 0 to 1, hence {0, 0, 4, 2}, although
// neither pixel lies at the rectangle's origin.
TEST(ChangedRect, BoundsEveryPixelThatDiffers) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> changed;
    PixelRect expected;
  };
  const Case cases[] = {
      {"nothing", {}, {0, 0, 0, 0}},
      {"one pixel", {{2, 1}}, {2, 1, 1, 1}},
      {"the corners of a diagonal", {{1, 0}, {3, 2}}, {1, 0, 3, 3}},
      {"the other diagonal", {{3, 0}, {0, 1}}, {0, 0, 4, 2}},
      {"the first and last pixel", {{0, 0}, {3, 2}}, {0, 0, 4, 3}},
      {"a row's end", {{3, 2}}, {3, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelRect r = ChangedRect(Frame(), Frame(c.changed));
    EXPECT_EQ(r.width, c.expected.width);
    // Zero width alone means that nothing changed; the other fields are then left unchecked.
    if (c.expected.width == 0) continue;
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

}  // namespace
}  // namespace tb
