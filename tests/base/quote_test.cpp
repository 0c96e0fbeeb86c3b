#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tb {
namespace {

// What a file name, a server's text or a document may bring, and how it is
// shown on one line: every byte that could move the cursor, ring, switch the
// terminal's mode or break the line is escaped; printable text of any script
// is left byte for byte.
TEST(Quote, SafeLineEscapesWhatQuoteTextEscapesWithoutQuoting) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"stray\x1b]0;owned\x07.jar", R"(stray\x1b]0;owned\a.jar)"},  // ESC, BEL
      {"a\x7f"
       "b",
       R"(a\x7fb)"},  // DEL
      {"c1 \xc2\x9b"
       "31m",
       R"(c1 \u009b31m)"},                                    // CSI as C1
      {"bad \xff\xc3(", R"(bad \xff\xc3()"},                  // invalid UTF-8, byte by byte
      {"cut \xe6\x97", R"(cut \xe6\x97)"},                    // a character cut short
      {std::string("a\r\nb\tc\0d", 8), R"(a\r\nb\tc\x00d)"},  // line breaks, tab, NUL
      {"line\xe2\x80\xa8sep", R"(line\u2028sep)"},            // a Unicode line separator
      {"\xe6\x97\xa5\xe6\x9c\xac/\xd0\xb8\xd0\xbc\xd1\x8f \xf0\x9f\x99\x82",
       "\xe6\x97\xa5\xe6\x9c\xac/\xd0\xb8\xd0\xbc\xd1\x8f \xf0\x9f\x99\x82"},  // unchanged
      {R"(Get "http://h/": EOF \ path)", R"(Get "http://h/": EOF \ path)"},    // unchanged
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeLine(c.in), c.out) << QuoteText(c.in);
    // Made safe once is safe: a second pass changes nothing.
    EXPECT_EQ(SafeLine(c.out), c.out) << QuoteText(c.in);
    // The same escapes as QuoteText, which also escapes quotes and backslashes.
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(QuoteText(c.in), "\"" + c.out + "\"");
    }
  }
  EXPECT_EQ(QuoteText(R"(a"b\c)"), R"("a\"b\\c")");
}

}  // namespace
}  // namespace tb
