#include "ui/font_atlas.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ui/text_layout.h"
#include "ui/translations.h"

// DejaVu Sans, embedded at build time.
std::string_view EmbeddedFont();

namespace tb {

namespace {

// How many installed fonts one search may add: enough for a text mixing
// scripts, and a bound on the memory their files take.
constexpr int kMaxFontsPerSearch = 4;

// A character the atlas should hold: printable and in the Basic
// Multilingual Plane, the toolkit's 16-bit characters.
bool Drawable(char32_t c) { return c >= 0x20 && !(c >= 0x7F && c < 0xA0) && c <= 0xFFFF; }

void AddCodePoints(std::string_view text, std::set<char32_t>& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = NextCodePoint(text, pos);
    if (Drawable(c)) out.insert(c);
  }
}

// What every screen may draw before its texts are known: ASCII, Latin-1,
// the separators and ellipsis of the labels, the replacement character, and
// every character of the catalogs.
std::set<char32_t> BaseCharacters() {
  std::set<char32_t> chars;
  for (char32_t c = 0x20; c <= 0xFF; ++c) {
    if (Drawable(c)) chars.insert(c);
  }
  chars.insert({U'\u00b7', U'\u2026', U'\ufffd'});
  for (const auto& [name, bytes] : LocalesFS()) AddCodePoints(bytes, chars);
  return chars;
}

// `chars` as ImGui glyph ranges: pairs of first and last, then 0.
std::vector<ImWchar> Ranges(const std::set<char32_t>& chars) {
  std::vector<ImWchar> ranges;
  for (const char32_t c : chars) {
    if (!ranges.empty() && ranges.back() + 1u == c) {
      ranges.back() = static_cast<ImWchar>(c);
    } else {
      ranges.push_back(static_cast<ImWchar>(c));
      ranges.push_back(static_cast<ImWchar>(c));
    }
  }
  ranges.push_back(0);
  return ranges;
}

// An installed font file and the characters it was loaded for.
struct FoundFont {
  std::string bytes;
  int index = 0;  // the face in a collection (.ttc)
  std::set<char32_t> chars;
};

// The height from the ascender to the descender of face `index` of an
// OpenType file or collection, in ems, from its 'hhea' and 'head' tables:
// the height that ImGui fits into the pixel size it is given. Nothing when
// the bytes do not hold these tables.
std::optional<float> LineHeightInEms(std::string_view font, int index) {
  auto u16 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 2 > font.size()) return {};
    return (static_cast<unsigned char>(font[at]) << 8) | static_cast<unsigned char>(font[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::optional<std::size_t> {
    const auto high = u16(at), low = u16(at + 2);
    if (!high || !low) return {};
    return (std::size_t{*high} << 16) | *low;
  };
  auto i16 = [&](std::size_t at) -> std::optional<int> {
    const auto v = u16(at);
    if (!v) return {};
    return static_cast<int>(static_cast<std::int16_t>(*v));
  };
  std::size_t face = 0;
  if (font.substr(0, 4) == "ttcf") {
    const auto offset = u32(12 + 4 * static_cast<std::size_t>(index));
    if (!offset) return {};
    face = *offset;
  }
  const auto tables = u16(face + 4);
  if (!tables) return {};
  std::optional<std::size_t> head, hhea;
  for (std::size_t i = 0; i < *tables; ++i) {
    const std::size_t record = face + 12 + 16 * i;
    if (record + 16 > font.size()) return {};
    const std::string_view tag = font.substr(record, 4);
    if (tag == "head") head = u32(record + 8);
    if (tag == "hhea") hhea = u32(record + 8);
  }
  if (!head || !hhea) return {};
  const auto units = u16(*head + 18);
  const auto ascender = i16(*hhea + 4), descender = i16(*hhea + 6);
  if (!units || *units == 0 || !ascender || !descender || *ascender <= *descender) return {};
  return static_cast<float>(*ascender - *descender) / static_cast<float>(*units);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks fontconfig for installed outline fonts that have `wanted`, best
// first, and reads the files of those that add characters. Runs on a
// background thread: fontconfig may scan the fonts on its first use.
std::vector<FoundFont> FindFonts(const std::set<char32_t>& wanted) {
  std::vector<FoundFont> found;
  if (!FcInit()) return found;
  FcCharSet* charset = FcCharSetCreate();
  for (const char32_t c : wanted) FcCharSetAddChar(charset, c);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddCharSet(pattern, FC_CHARSET, charset);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcFontSet* fonts = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  std::set<char32_t> left = wanted;
  for (int i = 0; fonts != nullptr && i < fonts->nfont && !left.empty(); ++i) {
    if (static_cast<int>(found.size()) == kMaxFontsPerSearch) break;
    FcPattern* font = fonts->fonts[i];
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    FcBool outline = FcFalse;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) {
      continue;
    }
    // Bitmap fonts cannot be scaled to the window's size.
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    FoundFont f;
    for (const char32_t c : left) {
      if (FcCharSetHasChar(has, c)) f.chars.insert(c);
    }
    if (f.chars.empty()) continue;
    f.bytes = ReadFile(reinterpret_cast<const char*>(file));
    if (f.bytes.empty()) continue;
    // The face index of a variable font carries its instance above 16 bits.
    f.index = index & 0xFFFF;
    for (const char32_t c : f.chars) left.erase(c);
    found.push_back(std::move(f));
  }
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcPatternDestroy(pattern);
  FcCharSetDestroy(charset);
  return found;
}

}  // namespace

struct FontAtlas::State {
  float pixel_size;
  std::function<void()> waker;

  std::set<char32_t> requested;              // every character asked of the atlas
  std::set<char32_t> unavailable;            // no installed font has them
  std::set<char32_t> searching;              // asked of the running search
  std::list<FoundFont> fonts;                // merged after DejaVu, in this order
  std::vector<std::vector<ImWchar>> ranges;  // alive while the atlas is
  std::uint64_t seen_version = ~std::uint64_t{0};

  std::mutex mutex;  // guards what the search hands back
  std::thread search;
  bool search_done = false;
  std::vector<FoundFont> search_result;

  void Build();
  void StartSearch();
};

void FontAtlas::State::Build() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  ranges.clear();
  ranges.reserve(fonts.size() + 1);
  const std::string_view dejavu = EmbeddedFont();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes belong to the program or to `fonts`
  // DejaVu is asked for every character: it draws all those it has.
  ranges.push_back(Ranges(requested));
  atlas->AddFontFromMemoryTTF(const_cast<char*>(dejavu.data()), static_cast<int>(dejavu.size()),
                              pixel_size, &config, ranges.back().data());
  for (FoundFont& f : fonts) {
    std::set<char32_t> chars;
    std::set_intersection(f.chars.begin(), f.chars.end(), requested.begin(), requested.end(),
                          std::inserter(chars, chars.end()));
    if (chars.empty()) continue;
    // ImGui fits a font's ascender-to-descender height into the pixel size:
    // a font with a taller line (CJK fonts have one) is given a larger size,
    // so that its characters stand as tall as DejaVu's beside them.
    float size = pixel_size;
    const auto ems = LineHeightInEms(f.bytes, f.index), dejavu_ems = LineHeightInEms(dejavu, 0);
    if (ems && dejavu_ems) size = std::round(pixel_size * *ems / *dejavu_ems);
    ImFontConfig merged;
    merged.FontDataOwnedByAtlas = false;
    merged.MergeMode = true;
    merged.FontNo = f.index;
    ranges.push_back(Ranges(chars));
    atlas->AddFontFromMemoryTTF(f.bytes.data(), static_cast<int>(f.bytes.size()), size, &merged,
                                ranges.back().data());
  }
  atlas->Build();
}

void FontAtlas::State::StartSearch() {
  std::set<char32_t> wanted;
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  for (const char32_t c : requested) {
    if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr && !unavailable.contains(c))
      wanted.insert(c);
  }
  if (wanted.empty()) return;
  searching = wanted;
  search = std::thread([this, wanted] {
    std::vector<FoundFont> found = FindFonts(wanted);
    {
      std::lock_guard lock(mutex);
      search_result = std::move(found);
      search_done = true;
    }
    if (waker) waker();
  });
}

FontAtlas::FontAtlas(float pixel_size, std::function<void()> waker)
    : state_(std::make_unique<State>()) {
  state_->pixel_size = pixel_size;
  state_->waker = std::move(waker);
  state_->requested = BaseCharacters();
  state_->Build();
}

FontAtlas::~FontAtlas() {
  if (state_->search.joinable()) state_->search.join();
}

bool FontAtlas::Prepare(const WindowSnapshot& snap) {
  State& s = *state_;
  bool rebuild = false;
  bool ended = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.search_done) {
      s.search_done = false;
      ended = true;
      for (FoundFont& f : s.search_result) s.fonts.push_back(std::move(f));
      s.search_result.clear();
    }
  }
  if (ended) {
    s.search.join();
    // What the search did not find, no installed font has: never asked again.
    for (const FoundFont& f : s.fonts) {
      for (const char32_t c : f.chars) s.searching.erase(c);
    }
    s.unavailable.merge(s.searching);
    s.searching.clear();
    rebuild = true;
  }
  if (snap.version != s.seen_version) {
    s.seen_version = snap.version;
    const std::size_t before = s.requested.size();
    for (const std::string_view text : DrawnTexts(snap)) AddCodePoints(text, s.requested);
    rebuild = rebuild || s.requested.size() != before;
  }
  if (!rebuild) return false;
  s.Build();
  if (!s.search.joinable()) s.StartSearch();
  return true;
}

std::u32string FontAtlas::Missing(std::string_view text) const {
  std::u32string missing;
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = NextCodePoint(text, pos);
    if (Drawable(c) && font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr)
      missing.push_back(c);
  }
  return missing;
}

namespace {

void AddTexts(const std::vector<Widget>& widgets, std::vector<std::string_view>& out) {
  for (const Widget& w : widgets) {
    if (w.kind == Widget::Kind::kLabel) out.push_back(w.text);
    AddTexts(w.children, out);
  }
}

}  // namespace

std::vector<std::string_view> DrawnTexts(const WindowSnapshot& snap) {
  std::vector<std::string_view> texts;
  AddTexts(snap.content, texts);
  if (!snap.hint.empty()) texts.push_back(snap.hint);
  return texts;
}

}  // namespace tb
