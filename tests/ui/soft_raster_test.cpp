#include "ui/soft_raster.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tb {
namespace {

constexpr int kWidth = 48, kHeight = 24;
constexpr std::uint32_t kBackground = 0x102030;

// Draws with `draw` on an ImGui frame of kWidth x kHeight pixels (the
// default font) and rasterises it.
PixelFrame Draw(const std::function<void(ImDrawList&)>& draw) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DeltaTime = 1.0f / 60;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.Fonts->AddFontDefault();
  AlphaTexture texture;
  io.Fonts->GetTexDataAsAlpha8(const_cast<unsigned char**>(&texture.pixels), &texture.width,
                               &texture.height);
  ImGui::NewFrame();
  draw(*ImGui::GetForegroundDrawList());
  ImGui::Render();
  PixelFrame frame;
  RasterizeDrawData(*ImGui::GetDrawData(), texture, kWidth, kHeight, kBackground, frame);
  ImGui::DestroyContext(context);
  return frame;
}

std::uint32_t At(const PixelFrame& f, int x, int y) {
  return f.pixels[static_cast<std::size_t>(y) * f.width + x];
}

TEST(SoftRaster, RectanglesCoverTheirPixelsOnceAndNothingElse) {
  // Opaque, and half transparent: a quad's diagonal blended twice, or an
  // edge pixel taken by both triangles, would show as a darker line.
  const struct {
    ImU32 colour;
    std::uint32_t inside;
  } cases[] = {
      {IM_COL32(255, 0, 0, 255), 0xFF0000},
      // Half of white over the background, each channel rounded.
      {IM_COL32(255, 255, 255, 128), 0x889098},
  };
  for (const auto& c : cases) {
    const PixelFrame f = Draw([&](ImDrawList& list) {
      list.Flags = ImDrawListFlags_None;  // no anti-aliased fringe: exact edges
      list.AddRectFilled(ImVec2(4, 2), ImVec2(20, 10), c.colour);
    });
    ASSERT_EQ(f.pixels.size(), static_cast<std::size_t>(kWidth * kHeight));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool in = x >= 4 && x < 20 && y >= 2 && y < 10;
        EXPECT_EQ(At(f, x, y), in ? c.inside : kBackground) << x << "," << y;
      }
    }
  }
}

TEST(SoftRaster, ClipRectanglesAndTheFrameBoundDrawing) {
  const PixelFrame f = Draw([](ImDrawList& list) {
    list.Flags = ImDrawListFlags_None;
    list.PushClipRect(ImVec2(10, 0), ImVec2(30, 12));
    list.AddRectFilled(ImVec2(0, 0), ImVec2(kWidth, kHeight), IM_COL32(0, 255, 0, 255));
    list.PopClipRect();
    // Past every edge of the frame, and not a number: drawn where it can be.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    list.AddTriangleFilled(ImVec2(nan, 0), ImVec2(5, 5), ImVec2(0, 9), IM_COL32_WHITE);
    list.AddRectFilled(ImVec2(-1e30f, 20), ImVec2(1e30f, 1e30f), IM_COL32(0, 0, 255, 255));
  });
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t expected = kBackground;
      if (x >= 10 && x < 30 && y < 12) expected = 0x00FF00;
      if (y >= 20) expected = 0x0000FF;
      EXPECT_EQ(At(f, x, y), expected) << x << "," << y;
    }
  }
}

TEST(SoftRaster, TextIsDrawnFromTheAtlasInItsColour) {
  const PixelFrame f =
      Draw([](ImDrawList& list) { list.AddText(ImVec2(2, 2), IM_COL32(255, 255, 0, 255), "Hi"); });
  int full = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t p = At(f, x, y);
      if (p == kBackground) continue;
      // Nothing outside the two glyphs' box (the default font is 13 pixels).
      EXPECT_TRUE(x >= 2 && x < 20 && y >= 2 && y < 16) << x << "," << y;
      // Yellow over the background at one coverage: red, green and blue
      // each that share of the way from the background's value.
      const double alpha = ((p >> 16) - 0x10) / double{0xFF - 0x10};
      EXPECT_NEAR(((p >> 8) & 0xFF), 0x20 + alpha * (0xFF - 0x20), 1) << std::hex << p;
      EXPECT_NEAR((p & 0xFF), 0x30 * (1 - alpha), 1) << std::hex << p;
      if (p == 0xFFFF00) ++full;
    }
  }
  EXPECT_GT(full, 10);  // the stems of H and i
}

}  // namespace
}  // namespace tb
