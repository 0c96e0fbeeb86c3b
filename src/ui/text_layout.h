// Laying out a label's text in a bounded box: lines wrapped to a width and
// cut to a height. Pure: the font is only a function that measures one
// character, so the rules are tested without a window.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// The width of one code point in the font that draws it.
using Advance = std::function<float(char32_t)>;

// The next code point of UTF-8 `text` at `pos`, which moves past it; a byte
// that does not start a well-formed sequence reads as U+FFFD, one byte long.
char32_t NextCodePoint(std::string_view text, std::size_t& pos);

// Splits `text` into lines no wider than `max_width`: at line feeds, at
// spaces (the spaces where a line breaks are dropped), and inside a word
// that is wider than a line by itself (an address, a path). A line holds at
// least one character, however narrow the width.
std::vector<std::string> WrapText(std::string_view text, float max_width, const Advance& advance);

// The first `max_lines` (at least one) of `lines`; when some are left out,
// the last one kept ends with "…", losing characters from its end until it
// fits `max_width` with it.
std::vector<std::string> CutLines(std::vector<std::string> lines, std::size_t max_lines,
                                  float max_width, const Advance& advance);

}  // namespace tb
