/*
 * Checks path functions on literal strings alone, so no case depends on files that exist.
 * CleanPath and JoinPath give a normalized path, IsWithin compares two paths element by element,
 * and PathFault returns an empty text for a usable path or the words that say what is wrong with
 * it. The tables hold relative and absolute paths side by side, because ".." behaves differently
 * at the root.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

// A ".." cancels the element before it. In "a/../../x" the first one removes "a" and the second
// has nothing left to cancel, so it stays: "../x". At the root it is dropped instead, as in
// "/../x".
TEST(Paths, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},        {"a//b", "a/b"},       {"./a/./b/", "a/b"}, {"a/../x", "x"},
      {"../x", "../x"}, {"a/../../x", "../x"}, {"/../x", "/x"},     {"/", "/"},
      {"//a//", "/a"},  {"..", ".."},          {"a/..", "."},       {"../../a/b/..", "../../a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A later element that starts with "/" does not replace the earlier ones, but ".." still climbs:
// "R" with "../x" gives "x", so joining alone does not confine a path. Joining only empty elements
// gives "", where CleanPath gives ".".
TEST(Paths, JoinKeepsLaterElementsUnderEarlierOnes) {
  struct Case {
    std::initializer_list<std::string_view> in;
    const char* want;
  } cases[] = {
      {{"R", "bin//java"}, "R/bin/java"},
      {{"R", "./bin/java"}, "R/bin/java"},
      {{"R", "bin/java/"}, "R/bin/java"},
      {{"R", "/bin/java"}, "R/bin/java"},
      {{"R", "Bin/java"}, "R/Bin/java"},
      {{"R", "../x"}, "x"},
      {{"/h", ".local", "share", ""}, "/h/.local/share"},
      {{"", ""}, ""},
      {{"rel/dir", ".cache", "f.json"}, "rel/dir/.cache/f.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.in), c.want);
}

TEST(Paths, IsWithin) {
  EXPECT_TRUE(IsWithin("/x/launcher", "/x/launcher"));
  EXPECT_TRUE(IsWithin("/x/launcher", "/x/launcher/a"));
  // A shared string prefix is not enough: the match has to end at an element boundary.
  EXPECT_FALSE(IsWithin("/x/launcher", "/x/launcher2"));
  EXPECT_FALSE(IsWithin("/x/launcher", "/x"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
  EXPECT_TRUE(IsWithin("rel", "rel/a"));
  EXPECT_FALSE(IsWithin("rel", "x"));
  // "." contains each relative path here that does not climb above it, though the two share no
  // leading text.
  EXPECT_TRUE(IsWithin(".", "x"));
  EXPECT_FALSE(IsWithin(".", "../x"));
  EXPECT_TRUE(IsWithin("..", "../x"));
  EXPECT_FALSE(IsWithin("..", "../.."));  // one level higher, not below
  EXPECT_FALSE(IsWithin("../..", "../../../x"));
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Paths, PathFaultNamesWhatTheFileSystemCannotHold) {
  using namespace std::string_literals;
  const std::string name255(255, 'n'), name256(256, 'n');
  struct Case {
    // A std::string, not a C string, so that the case with a NUL byte keeps it.
    std::string path;
    std::string_view want;
  } cases[] = {
      {"/home/u/.local/share/game/launcher/lib/a.jar", ""},
      {"", ""},
      {"caf\xc3\xa9 <&> \x80 ~", ""},  // bytes above 0x7f are the system's business
      {"..\0"s, "holds a control character"},
      {"a/\x01"
       "b",
       "holds a control character"},
      {"a/b\x1f", "holds a control character"},
      {"tab\there", "holds a control character"},
      {"del\x7f", "holds a control character"},
      {"x/" + name255 + "/y", ""},
      {"x/" + name256 + "/y", "has an element longer than 255 bytes"},
      {name256, "has an element longer than 255 bytes"},
      {Repeat("/" + name255, 16).substr(0, 4095), ""},
      {Repeat("/" + name255, 16).substr(0, 4096), "is longer than 4095 bytes"},
      {Repeat("/a", 12000), "is longer than 4095 bytes"},
      // The first rule that fails is named.
      {"\x01" + name256 + Repeat("/a", 3000), "holds a control character"},
      {name256 + Repeat("/a", 3000), "has an element longer than 255 bytes"},
  };
  // Sixteen times "/" plus 255 bytes is exactly 4096 bytes, so cutting it to 4095 or 4096 leaves
  // elements of legal length and tests the total limit alone. A failure prints the size, as a path
  // here can hold control bytes or run to 24000 characters.
  for (const Case& c : cases) EXPECT_EQ(PathFault(c.path), c.want) << c.path.size();
}

}  // namespace
}  // namespace tb
