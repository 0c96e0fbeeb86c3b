/*
 * Checks text helpers that work byte by byte and know only ASCII, so UTF-8 sequences pass through
 * them whole.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(Text, TrimDropsAsciiSpaceAtBothEndsOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\tgzip\r\n", "gzip"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

TEST(Text, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("HTTPS://Ex-1.ORG/\xc3\x89"), "https://ex-1.org/\xc3\x89");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-Encoding", "content-encoding"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("gzip", "gzip "));
  // The two characters are upper and lower case of one accented letter and differ only by 0x20 in
  // their last byte, just as ASCII letters do, yet they must not match.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xc3\x89", "\xc3\xa9"));
}

// Pieces number one more than separators, so empty input gives one empty piece, not an empty list.
TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace tb
