#include "ui/text_layout.h"

#include <algorithm>

namespace tb {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

float Width(std::string_view text, const Advance& advance) {
  float width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += advance(NextCodePoint(text, pos));
  return width;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Wraps one paragraph (no line feeds) into `lines`.
void WrapParagraph(std::string_view text, float max_width, const Advance& advance,
                   std::vector<std::string>& lines) {
  constexpr auto kNone = std::string_view::npos;
  std::size_t start = 0;  // of the line being filled
  float width = 0;        // of text[start, pos)
  // The last place where the line may break: the end of the word before a
  // run of spaces, and the start of the word after it.
  std::size_t break_end = kNone, break_next = 0;
  bool after_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = NextCodePoint(text, pos);
    const float w = advance(c);
    if (c == ' ') {
      if (at == start) {
        start = pos;  // a line never starts with the spaces of a break
        continue;
      }
      if (!after_space) break_end = at;
      break_next = pos;
      after_space = true;
      width += w;  // spaces may hang past the edge: they end the line
      continue;
    }
    after_space = false;
    // Twice at most: at the last space, then inside the word when the word
    // alone is still too wide.
    while (width + w > max_width && at > start) {
      if (break_end != kNone) {
        lines.emplace_back(text.substr(start, break_end - start));
        start = break_next;
      } else {
        lines.emplace_back(text.substr(start, at - start));
        start = at;
      }
      break_end = kNone;
      width = Width(text.substr(start, at - start), advance);
    }
    width += w;
  }
  lines.emplace_back(TrimSpaces(text.substr(start)));
}

}  // namespace

char32_t NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, c = lead & 0x07;
  }
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return c;
}

std::vector<std::string> WrapText(std::string_view text, float max_width, const Advance& advance) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    WrapParagraph(text.substr(start, end - start), max_width, advance, lines);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> CutLines(std::vector<std::string> lines, std::size_t max_lines,
                                  float max_width, const Advance& advance) {
  max_lines = std::max<std::size_t>(max_lines, 1);
  if (lines.size() <= max_lines) return lines;
  lines.resize(max_lines);
  std::string& last = lines.back();
  const float room = max_width - Width(kEllipsis, advance);
  // Keep the longest prefix, in whole characters, that leaves room for "…".
  std::size_t keep = 0;
  float width = 0;
  for (std::size_t pos = 0; pos < last.size();) {
    const float w = advance(NextCodePoint(last, pos));
    if (width + w > room) break;
    width += w;
    keep = pos;
  }
  last = std::string(TrimSpaces(std::string_view(last).substr(0, keep))) + std::string(kEllipsis);
  return lines;
}

}  // namespace tb
