// Draws Dear ImGui's triangles into pixels in memory, without a GPU. The
// window is a few hundred pixels of text, bars and rectangles: drawing it on
// the CPU takes about a millisecond, where making an OpenGL context loads a
// GPU driver (or a software one built on LLVM) and costs a large share of a
// start's CPU time.
#pragma once

#include <cstdint>
#include <vector>

struct ImDrawData;

namespace tb {

// A frame in memory: `width` x `height` pixels, row after row from the top,
// each 0x00RRGGBB.
struct PixelFrame {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

// The one texture of the window, the font atlas: one alpha byte per texel,
// row after row; its colour is white.
struct AlphaTexture {
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0;
};

// Makes `frame` `width` x `height` pixels of `background` (0x00RRGGBB), then
// draws every triangle of `data` on it the way the OpenGL back end does: in
// order, within each command's clip rectangle, vertex colours interpolated
// and multiplied by the texture (sampled bilinearly at the interpolated
// coordinates), blended by their alpha. A pixel belongs to a triangle when
// its centre is inside; a centre on an edge shared by two triangles belongs
// to exactly one of them, so that a quad's diagonal is never blended twice.
void RasterizeDrawData(const ImDrawData& data, const AlphaTexture& texture, int width, int height,
                       std::uint32_t background, PixelFrame& frame);

}  // namespace tb
