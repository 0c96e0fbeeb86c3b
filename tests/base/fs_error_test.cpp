/*
 * Checks the wording of file system errors and the making of directories with their parents. A
 * repeated call succeeds, and a failure names the operation and the element at fault. Names that
 * cannot work must fail before the first directory is made.
 */
#include "base/fs_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace tb {
namespace {

TEST(FsError, LowerCaseReasonAfterOperationAndPath) {
  EXPECT_EQ(FsError("lstat", "/x/runtime/c/linux", ENOENT).text(),
            "lstat /x/runtime/c/linux: no such file or directory");
  EXPECT_EQ(FsError("mkdir", "/x/launcher/a", ENOTDIR).text(),
            "mkdir /x/launcher/a: not a directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(FsError, MakeDirsCreatesParentsAndNamesTheBlockingElement) {
  testing::TempDir dir;
  EXPECT_TRUE(MakeDirs(dir / "a/b/c"));
  EXPECT_TRUE(MakeDirs(dir / "a/b/c"));
  testing::WriteFile(dir / "f", "x");
  auto made = MakeDirs(dir / "f/sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + (dir / "f") + ": not a directory");
}

// A path of 24,000 elements once overflowed the stack, one call per element.
TEST(FsError, MakeDirsRefusesNamesTheSystemCannotHoldBeforeMakingAnything) {
  testing::TempDir dir;
  std::string deep = dir.path();
  // This makes 48,000 bytes, far beyond Linux's PATH_MAX of 4096, though each element alone is
  // valid.
  for (int i = 0; i < 24000; ++i) deep += "/a";
  auto made = MakeDirs(deep);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + deep + ": file name too long");
  // The length of 3 keeps the NUL in the name. A C call would stop there and make "x", which the
  // last check looks for.
  made = MakeDirs(dir / std::string("x\0y", 3));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + (dir / std::string("x\0y", 3)) + ": invalid argument");
  EXPECT_FALSE(testing::Exists(dir / "a"));
  EXPECT_FALSE(testing::Exists(dir / "x"));
}

}  // namespace
}  // namespace tb
