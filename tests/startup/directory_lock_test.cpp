#include "startup/directory_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Exists;
using testing::TempDir;

// The look a start takes before it may write: it neither waits nor makes
// the lock file, and takes the lock only when it is free.
TEST(DirectoryLock, TakeIfFreeNeitherWaitsNorWrites) {
  TempDir dir;
  EarlyLock absent = DirectoryLock::TakeIfFree(dir / "missing");
  EXPECT_TRUE(absent.free);
  EXPECT_FALSE(absent.lock);
  EarlyLock no_file = DirectoryLock::TakeIfFree(dir.path());
  EXPECT_TRUE(no_file.free);
  EXPECT_FALSE(no_file.lock);
  EXPECT_FALSE(Exists(dir / ".bootstrap.lock"));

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
}

}  // namespace
}  // namespace tb
