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

}  // namespace
}  // namespace tb
