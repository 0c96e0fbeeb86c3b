// The glyphs the window draws with: the embedded DejaVu Sans for every
// character it has, and installed fonts, found with fontconfig, for the
// characters it lacks (CJK, for instance). Only the characters of the texts
// on screen and of the catalogs are rasterised, so an ordinary start builds a
// small atlas and never asks fontconfig anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/status_window.h"

namespace tb {

class FontAtlas {
 public:
  // Fonts of `pixel_size` pixels. `waker` is called from a background thread
  // when fonts were found for missing characters, so that the event loop
  // calls Prepare again.
  FontAtlas(float pixel_size, std::function<void()> waker);
  // Waits for a font search that still runs.
  ~FontAtlas();
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;

  // Makes the ImGui atlas (of the current ImGui context) hold glyphs for
  // every character of `snap`'s texts that some font has: rebuilds it when
  // new characters appear or a font search ended, and starts a search in the
  // background for characters that no loaded font has. Returns whether the
  // atlas was rebuilt: its texture must then be made again. Main thread,
  // between frames.
  bool Prepare(const WindowSnapshot& snap);

  // The characters of `text` that the atlas has no glyph for (controls and
  // characters past the Basic Multilingual Plane left out: the toolkit
  // draws only the plane's characters). Main thread.
  std::u32string Missing(std::string_view text) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Every text of `snap` that the window draws: labels, in rows too, and the
// hint.
std::vector<std::string_view> DrawnTexts(const WindowSnapshot& snap);

}  // namespace tb
