#include "ui/text_layout.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

using Lines = std::vector<std::string>;

// Every character one unit wide, but "W" three: lines are easy to count.
float Mono(char32_t c) { return c == U'W' ? 3 : 1; }

TEST(TextLayout, WrapsAtSpacesInsideLongWordsAndAtLineFeeds) {
  const struct {
    const char* text;
    float width;
    Lines lines;
  } cases[] = {
      {"fits on one line", 16, {"fits on one line"}},
      {"", 10, {""}},
      {"break at the space", 10, {"break at", "the space"}},
      // The spaces of a break are dropped at either end of it.
      {"aaaa    bbbb", 6, {"aaaa", "bbbb"}},
      {"aaaa bbbb   ", 4, {"aaaa", "bbbb"}},
      // A word wider than a line breaks inside itself, from a fresh line.
      {"see https://example.test/a/very/long/path",
       12,
       {"see", "https://exam", "ple.test/a/v", "ery/long/pat", "h"}},
      {"one\ntwo three\n\nfour", 5, {"one", "two", "three", "", "four"}},
      // Width counts in the font's units, not in characters.
      {"WWW aa", 9, {"WWW", "aa"}},
      {"abcWd", 4, {"abc", "Wd"}},
      // Narrower than one character: still one character a line.
      {"WaW", 1, {"W", "a", "W"}},
      // Multibyte characters are never split; a bad byte reads as one.
      {"Путь к файлу", 6, {"Путь к", "файлу"}},
      {"数据目录无法写入", 3, {"数据目", "录无法", "写入"}},
      {"ab\xff"
       "cd",
       2,
       {"ab",
        "\xff"
        "c",
        "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapText(c.text, c.width, Mono), c.lines) << c.text;
}

TEST(TextLayout, CutEndsTheLastKeptLineWithAnEllipsisThatFits) {
  const Lines lines{"first line", "second line", "third"};
  EXPECT_EQ(CutLines(lines, 3, 11, Mono), lines);
  EXPECT_EQ(CutLines(lines, 5, 11, Mono), lines);
  EXPECT_EQ(CutLines(lines, 2, 12, Mono), (Lines{"first line", "second line…"}));
  // No room for the ellipsis beside the whole line: characters give way,
  // and a space left at the end goes too.
  EXPECT_EQ(CutLines(lines, 2, 11, Mono), (Lines{"first line", "second lin…"}));
  EXPECT_EQ(CutLines(lines, 1, 7, Mono), (Lines{"first…"}));
  EXPECT_EQ(CutLines(lines, 0, 7, Mono), (Lines{"first…"}));
  EXPECT_EQ(CutLines({"Путь", "x"}, 1, 3, Mono), (Lines{"Пу…"}));
}

TEST(TextLayout, DecodesUtf8AndReplacesWhatIsNotACharacter) {
  const struct {
    std::string_view bytes;
    std::vector<char32_t> code_points;
  } cases[] = {
      {"aé€😀", {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},                          // overlong
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate
      {"\xe2\x82", {0xFFFD, 0xFFFD}},                          // cut short
      {"\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    for (std::size_t pos = 0; pos < c.bytes.size();) got.push_back(NextCodePoint(c.bytes, pos));
    EXPECT_EQ(got, c.code_points) << c.bytes;
  }
}

}  // namespace
}  // namespace tb
