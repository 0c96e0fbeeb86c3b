/*
 * Compares two frames row by row to find what changed, and rewrites 0x00RRGGBB pixels for a
 * visual. The constructor derives each channel's shift from its mask once, so that Convert only
 * shifts, masks and joins the three results.
 */
#include "ui/x11_pixels.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace tb {

PixelRect ChangedRect(const PixelFrame& before, const PixelFrame& now) {
  int top = now.height, bottom = -1, left = now.width, right = -1;
  for (int y = 0; y < now.height; ++y) {
    const std::uint32_t* a = before.pixels.data() + static_cast<std::size_t>(y) * now.width;
    const std::uint32_t* b = now.pixels.data() + static_cast<std::size_t>(y) * now.width;
    if (std::equal(a, a + now.width, b)) continue;
    top = std::min(top, y);
    bottom = y;
    // The rows are known to differ here, so both scans stop at a differing pixel within the row
    // and need no bounds check.
    int l = 0, r = now.width - 1;
    while (a[l] == b[l]) ++l;
    while (a[r] == b[r]) --r;
    left = std::min(left, l);
    right = std::max(right, r);
  }
  if (bottom < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

PixelConverter::PixelConverter(ChannelMasks masks)
    : red_(For(masks.red)), green_(For(masks.green)), blue_(For(masks.blue)) {}

PixelConverter::Channel PixelConverter::For(unsigned long mask) {
  // Shifted so that the channel's top bit meets the mask's.
  const int top = mask == 0 ? 0 : static_cast<int>(std::bit_width(mask));
  // Mask 0xF800 has bit width 16, so the shift is 8; mask 0x1F has width 5, so it is -3 and the
  // value moves right. A zero mask clears whatever the shift gives.
  return {mask, top - 8};
}

unsigned long PixelConverter::Place(const Channel& channel, std::uint32_t value) {
  const unsigned long v = value;
  return (channel.shift >= 0 ? v << channel.shift : v >> -channel.shift) & channel.mask;
}

unsigned long PixelConverter::Convert(std::uint32_t pixel) const {
  return Place(red_, (pixel >> 16) & 0xFF) | Place(green_, (pixel >> 8) & 0xFF) |
         Place(blue_, pixel & 0xFF);
}

bool PixelConverter::IsNative(int bits_per_pixel, bool lsb_first) const {
  return bits_per_pixel == 32 && red_.mask == 0xFF0000 && green_.mask == 0xFF00 &&
         blue_.mask == 0xFF && lsb_first == (std::endian::native == std::endian::little);
}

}  // namespace tb
