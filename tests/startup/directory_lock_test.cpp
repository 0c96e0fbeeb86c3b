#include "startup/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Exists;
using testing::TempDir;
using testing::WriteFile;

// The look a start takes before it may write: it neither waits nor writes,
// and takes the lock only when it is free.
TEST(DirectoryLock, TakeIfFreeNeitherWaitsNorWrites) {
  TempDir dir;
  EarlyLock absent = DirectoryLock::TakeIfFree(dir / "missing");
  EXPECT_TRUE(absent.free);
  EXPECT_FALSE(absent.lock);
  EXPECT_FALSE(Exists(dir / "missing"));

  auto held = DirectoryLock::Take(dir.path(), [] { FAIL() << "nobody holds it"; });
  ASSERT_TRUE(held) << held.error().text();
  EarlyLock busy = DirectoryLock::TakeIfFree(dir.path());
  EXPECT_FALSE(busy.free);
  EXPECT_FALSE(busy.lock);

  held->Release();
  EarlyLock taken = DirectoryLock::TakeIfFree(dir.path());
  EXPECT_TRUE(taken.free);
  ASSERT_TRUE(taken.lock);
  EXPECT_FALSE(DirectoryLock::TakeIfFree(dir.path()).free);  // it is held now
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));        // nothing was made
}

// The lock is the directory's own, whatever lies in it and whichever name
// reaches it: a leftover lock file, locked or not, neither stops a start nor
// is touched, and a link to the directory locks the directory.
TEST(DirectoryLock, IsTheDirectorysOwn) {
  TempDir dir;
  const std::string leftover = dir / ".bootstrap.lock";
  WriteFile(leftover, "left by an older start");
  const int old = ::open(leftover.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::flock(old, LOCK_EX), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);

  auto through_link = DirectoryLock::Take(dir / "link", [] { FAIL() << "nobody holds it"; });
  ASSERT_TRUE(through_link) << through_link.error().text();
  EXPECT_FALSE(DirectoryLock::TakeIfFree(dir.path()).free);
  through_link->Release();
  EXPECT_TRUE(DirectoryLock::TakeIfFree(dir.path()).free);
  EXPECT_EQ(testing::ReadFile(leftover), "left by an older start");
  ::close(old);
}

// A start that cannot take turns fails with the directory's name.
TEST(DirectoryLock, TakeFailsWithTheDirectoryNamed) {
  TempDir dir;
  WriteFile(dir / "file", "");
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
      {dir / "file", "open " + (dir / "file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto lock = DirectoryLock::Take(c.path, [] { FAIL() << "nothing to wait for"; });
    ASSERT_FALSE(lock) << c.path;
    EXPECT_EQ(lock.error().text(), c.text);
  }
  EXPECT_FALSE(DirectoryLock::TakeIfFree(dir / "file").free);
}

}  // namespace
}  // namespace tb
