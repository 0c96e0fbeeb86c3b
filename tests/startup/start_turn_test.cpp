#include "startup/start_turn.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::TempDir;

// The worker's early look begins the work ahead only when no other start
// holds the lock, and the turn then holds the lock until it is released.
TEST(StartTurn, EarlyLookBeginsTheWorkAheadOnlyWhenTheLockIsFree) {
  TempDir dir;
  const BootstrapSettings settings;  // no manifest address: nothing is sent
  auto other = DirectoryLock::Take(dir.path(), [] { FAIL() << "nobody holds it"; });
  ASSERT_TRUE(other) << other.error().text();
  StartTurn busy;
  busy.TryEarly(dir.path(), settings);
  EXPECT_EQ(busy.Hashes(), nullptr);

  other->Release();
  StartTurn turn;
  turn.TryEarly(dir.path(), settings);
  EXPECT_NE(turn.Hashes(), nullptr);
  EXPECT_FALSE(DirectoryLock::TakeIfFree(dir.path()).free);
  // Held already: taken without a wait.
  EXPECT_TRUE(turn.TakeLock(dir.path(), [] { ADD_FAILURE() << "the turn holds it"; }));
  turn.EndFetching();
  turn.EndHashing();
  EXPECT_EQ(turn.Hashes(), nullptr);
  turn.ReleaseLock();
  EXPECT_TRUE(DirectoryLock::TakeIfFree(dir.path()).free);
}

}  // namespace
}  // namespace tb
