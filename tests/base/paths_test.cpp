#include "base/paths.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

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
  EXPECT_FALSE(IsWithin("/x/launcher", "/x/launcher2"));
  EXPECT_FALSE(IsWithin("/x/launcher", "/x"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
  EXPECT_TRUE(IsWithin("rel", "rel/a"));
  EXPECT_FALSE(IsWithin("rel", "x"));
  EXPECT_TRUE(IsWithin(".", "x"));
  EXPECT_FALSE(IsWithin(".", "../x"));
  EXPECT_TRUE(IsWithin("..", "../x"));
  EXPECT_FALSE(IsWithin("..", "../.."));  // one level higher, not below
  EXPECT_FALSE(IsWithin("../..", "../../../x"));
}

}  // namespace
}  // namespace tb
