// The arithmetic of showing frames in an X window (see x11_image): which part
// of a frame changed since the one shown before, and how one of our pixels
// reads in the pixel format of a true-colour visual. No Xlib here, so that
// both are tested without a display.
#pragma once

#include <cstdint>

#include "ui/soft_raster.h"

namespace tb {

// A rectangle of a frame, in pixels; empty when `width` is 0.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The smallest rectangle that holds every pixel in which `now` differs from
// `before`, which must be of the same size; empty when none does.
PixelRect ChangedRect(const PixelFrame& before, const PixelFrame& now);

// The channel masks of a true-colour visual (Xlib's red_mask, green_mask,
// blue_mask): which bits of a pixel value hold each colour.
struct ChannelMasks {
  unsigned long red = 0, green = 0, blue = 0;
};

// Converts our pixels (0x00RRGGBB) to the pixel values of a visual: each
// channel's top bits go where its mask's top bit is, the lower ones dropped
// when the mask is narrower than 8 bits (a 16-bit 565 visual keeps the top
// 5, 6 and 5 bits).
class PixelConverter {
 public:
  explicit PixelConverter(ChannelMasks masks);

  // The value of `pixel` in the visual's format.
  unsigned long Convert(std::uint32_t pixel) const;

  // Whether our frames are already in the format of an image with
  // `bits_per_pixel` whose bytes are in least-significant-first order when
  // `lsb_first`: 32 bits, masks 0xFF0000, 0xFF00 and 0xFF, and this
  // machine's byte order. Such frames go out without conversion.
  bool IsNative(int bits_per_pixel, bool lsb_first) const;

 private:
  struct Channel {
    unsigned long mask = 0;
    int shift = 0;  // left when positive, right when negative
  };
  static Channel For(unsigned long mask);
  static unsigned long Place(const Channel& channel, std::uint32_t value);

  Channel red_, green_, blue_;
};

}  // namespace tb
