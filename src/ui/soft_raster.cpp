#include "ui/soft_raster.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tb {

namespace {

// A vertex in frame pixels, its colour in 0..1.
struct Vert {
  float x, y, u, v, r, g, b, a;
};

// Pixels from (x0, y0) up to, not including, (x1, y1).
struct Box {
  int x0, y0, x1, y1;
};

float Channel(ImU32 colour, int shift) {
  return static_cast<float>((colour >> shift) & 0xFF) * (1.0f / 255.0f);
}

Vert Place(const ImDrawVert& v, ImVec2 offset, ImVec2 scale) {
  return {(v.pos.x - offset.x) * scale.x,
          (v.pos.y - offset.y) * scale.y,
          v.uv.x,
          v.uv.y,
          Channel(v.col, IM_COL32_R_SHIFT),
          Channel(v.col, IM_COL32_G_SHIFT),
          Channel(v.col, IM_COL32_B_SHIFT),
          Channel(v.col, IM_COL32_A_SHIFT)};
}

// `value` as an int within [low, high]; NaN gives `low`. A float outside
// int's range must never reach the cast.
int ClampToInt(float value, int low, int high) {
  if (!(value > static_cast<float>(low))) return low;
  if (value >= static_cast<float>(high)) return high;
  return static_cast<int>(value);
}

// The texture's alpha at (u, v), 0..1, filtered bilinearly between the four
// nearest texels as GL_LINEAR does, the edges clamped.
float Sample(const AlphaTexture& t, float u, float v) {
  if (t.pixels == nullptr || t.width <= 0 || t.height <= 0) return 1;
  const float tx =
      std::clamp(u * static_cast<float>(t.width) - 0.5f, -1.0f, static_cast<float>(t.width));
  const float ty =
      std::clamp(v * static_cast<float>(t.height) - 0.5f, -1.0f, static_cast<float>(t.height));
  if (std::isnan(tx) || std::isnan(ty)) return 0;
  const float fx0 = std::floor(tx), fy0 = std::floor(ty);
  const float fx = tx - fx0, fy = ty - fy0;
  const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  auto at = [&t](int x, int y) {
    x = std::clamp(x, 0, t.width - 1);
    y = std::clamp(y, 0, t.height - 1);
    return static_cast<float>(t.pixels[static_cast<std::size_t>(y) * t.width + x]);
  };
  const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
  return (top * (1 - fy) + bottom * fy) * (1.0f / 255.0f);
}

// One edge of a triangle, from (x, y) by (dx, dy). Its function is positive
// on the triangle's side. In double precision: the products of coordinates
// far outside the frame must neither overflow nor lose the frame's pixels.
struct Edge {
  double x, y, dx, dy;
  // A pixel centre exactly on the edge belongs to the triangle only for
  // edges in one half of the directions: the two triangles that share an
  // edge see it in opposite directions, so exactly one of them takes it.
  bool owns_boundary;

  Edge(const Vert& from, const Vert& to)
      : x(from.x),
        y(from.y),
        dx(to.x - from.x),
        dy(to.y - from.y),
        owns_boundary(dy > 0 || (dy == 0 && dx > 0)) {}

  double At(double px, double py) const { return dx * (py - y) - dy * (px - x); }
  bool Inside(double w) const { return w > 0 || (w == 0 && owns_boundary); }

  // Narrows [first, last] (pixel columns) towards those whose centres on
  // row `py` may be on the triangle's side: found by division, whose
  // rounding a column to spare at either end covers, so it keeps a column or
  // two too many, never drops one. An edge along the row leaves the run
  // whole or empties it.
  void Bound(double py, double& first, double& last) const {
    // At the row, the function is slope * px + offset.
    const double slope = -dy, offset = dx * (py - y) + dy * x;
    if (slope == 0) {
      if (!Inside(offset)) last = first - 1;
      return;
    }
    const double crossing = -offset / slope - 0.5;  // the column whose centre is on the edge
    if (slope > 0) {
      first = std::max(first, std::floor(crossing) - 1);
    } else {
      last = std::min(last, std::ceil(crossing) + 1);
    }
  }
};

std::uint8_t Blend(float source, float alpha, std::uint32_t destination) {
  const float mixed = source * 255.0f * alpha + static_cast<float>(destination) * (1 - alpha);
  return static_cast<std::uint8_t>(std::clamp(mixed + 0.5f, 0.0f, 255.0f));
}

void DrawTriangle(const Vert& a, Vert b, Vert c, const Box& clip, const AlphaTexture& texture,
                  PixelFrame& frame) {
  double area =
      (double{b.x} - a.x) * (double{c.y} - a.y) - (double{b.y} - a.y) * (double{c.x} - a.x);
  if (!(std::abs(area) > 0) || std::isinf(area)) return;  // degenerate, or not a number
  if (area < 0) {
    std::swap(b, c);
    area = -area;
  }
  const Box box{
      ClampToInt(std::floor(std::min({a.x, b.x, c.x})), clip.x0, clip.x1),
      ClampToInt(std::floor(std::min({a.y, b.y, c.y})), clip.y0, clip.y1),
      ClampToInt(std::ceil(std::max({a.x, b.x, c.x})), clip.x0, clip.x1),
      ClampToInt(std::ceil(std::max({a.y, b.y, c.y})), clip.y0, clip.y1),
  };
  // The weight of a vertex is the function of the edge facing it.
  const Edge facing_a(b, c), facing_b(c, a), facing_c(a, b);
  const double inverse_area = 1 / area;
  // Solid fills take the atlas's white texel at all three corners, and most
  // triangles have one colour: those are read once, not per pixel.
  const bool one_texel = a.u == b.u && a.u == c.u && a.v == b.v && a.v == c.v;
  const float texel = one_texel ? Sample(texture, a.u, a.v) : 0;
  const bool one_colour = a.r == b.r && a.r == c.r && a.g == b.g && a.g == c.g && a.b == b.b &&
                          a.b == c.b && a.a == b.a && a.a == c.a;

  // A solid opaque triangle (every fill of the window's background, bars
  // and frames) writes its colour as it is: the blend would give the same.
  const bool opaque = one_colour && one_texel && a.a * texel >= 1;
  const std::uint32_t solid = std::uint32_t{Blend(a.r, 1, 0)} << 16 |
                              std::uint32_t{Blend(a.g, 1, 0)} << 8 | Blend(a.b, 1, 0);

  for (int y = box.y0; y < box.y1; ++y) {
    const double py = y + 0.5;
    std::uint32_t* row = frame.pixels.data() + static_cast<std::size_t>(y) * frame.width;
    // A row's pixels inside a triangle are one run: its ends are found from
    // the edges, then settled by the exact test of each end.
    double first = box.x0, last = box.x1 - 1;
    for (const Edge* edge : {&facing_a, &facing_b, &facing_c}) edge->Bound(py, first, last);
    if (first > last) continue;
    auto inside = [&](int x) {
      const double px = x + 0.5;
      return facing_a.Inside(facing_a.At(px, py)) && facing_b.Inside(facing_b.At(px, py)) &&
             facing_c.Inside(facing_c.At(px, py));
    };
    int from = static_cast<int>(std::max(first, double(box.x0)));
    int to = static_cast<int>(std::min(last, double(box.x1 - 1)));
    while (from <= to && !inside(from)) ++from;
    while (to >= from && !inside(to)) --to;
    if (opaque) {
      std::fill(row + from, row + to + 1, solid);
      continue;
    }
    for (int x = from; x <= to; ++x) {
      const double px = x + 0.5;
      const double wa = facing_a.At(px, py), wb = facing_b.At(px, py), wc = facing_c.At(px, py);
      const auto la = static_cast<float>(wa * inverse_area);
      const auto lb = static_cast<float>(wb * inverse_area);
      const auto lc = static_cast<float>(wc * inverse_area);
      auto mix = [&](float Vert::*field) { return la * a.*field + lb * b.*field + lc * c.*field; };
      const float cover = one_texel ? texel : Sample(texture, mix(&Vert::u), mix(&Vert::v));
      float r = a.r, g = a.g, bl = a.b, alpha = a.a;
      if (!one_colour) {
        r = mix(&Vert::r);
        g = mix(&Vert::g);
        bl = mix(&Vert::b);
        alpha = mix(&Vert::a);
      }
      alpha = std::clamp(alpha * cover, 0.0f, 1.0f);
      if (alpha <= 0) continue;
      std::uint32_t& pixel = row[x];
      pixel = std::uint32_t{Blend(r, alpha, (pixel >> 16) & 0xFF)} << 16 |
              std::uint32_t{Blend(g, alpha, (pixel >> 8) & 0xFF)} << 8 |
              std::uint32_t{Blend(bl, alpha, pixel & 0xFF)};
    }
  }
}

}  // namespace

void RasterizeDrawData(const ImDrawData& data, const AlphaTexture& texture, int width, int height,
                       std::uint32_t background, PixelFrame& frame) {
  frame.width = std::max(width, 0);
  frame.height = std::max(height, 0);
  frame.pixels.assign(static_cast<std::size_t>(frame.width) * frame.height, background);
  if (frame.pixels.empty()) return;
  const ImVec2 offset = data.DisplayPos, scale = data.FramebufferScale;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList* list = data.CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // As the OpenGL back end's scissor box: whole pixels from the corner.
      const float left = (cmd.ClipRect.x - offset.x) * scale.x;
      const float top = (cmd.ClipRect.y - offset.y) * scale.y;
      const float right = (cmd.ClipRect.z - offset.x) * scale.x;
      const float bottom = (cmd.ClipRect.w - offset.y) * scale.y;
      if (!(right > left) || !(bottom > top)) continue;
      const int x0 = ClampToInt(left, -1, frame.width), y0 = ClampToInt(top, -1, frame.height);
      const Box clip{
          std::max(x0, 0), std::max(y0, 0),
          std::clamp(x0 + ClampToInt(right - left, 0, frame.width + 1), 0, frame.width),
          std::clamp(y0 + ClampToInt(bottom - top, 0, frame.height + 1), 0, frame.height)};
      if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) continue;
      const ImDrawVert* vertices = list->VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* indices = list->IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        DrawTriangle(Place(vertices[indices[i]], offset, scale),
                     Place(vertices[indices[i + 1]], offset, scale),
                     Place(vertices[indices[i + 2]], offset, scale), clip, texture, frame);
      }
    }
  }
}

}  // namespace tb
