// The launcher directory's lock: two starts on one directory take turns.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace tb {

// Holds the launcher directory's lock from the first fetch until just before
// the launcher starts: a second start waits (showing its first screen) until
// the first has finished its checks and downloads, so no file is written by
// two processes. The kernel releases the lock if the process dies. The lock
// file stands at the directory's top level, outside every tree the checks
// prune.
class DirectoryLock {
 public:
  // Opens the lock file (LockFile of `launcher_dir`; never through a link,
  // made when missing) and takes the lock; when another start holds it,
  // calls `on_wait` once and waits. Fails with "open <lock file>: …" or
  // "flock <lock file>: …": a start that cannot take turns must not go on
  // unlocked.
  static Result<DirectoryLock> Take(const std::string& launcher_dir,
                                    const std::function<void()>& on_wait);

  // Takes the lock when it is free at once, neither waiting nor writing (see
  // EarlyLock).
  static struct EarlyLock TakeIfFree(const std::string& launcher_dir);

  // Lets the next start go on.
  void Release() { fd_.reset(); }

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

// What DirectoryLock::TakeIfFree found: `free` when no other start holds the
// lock, with `lock` taken when the lock file exists (with no lock file,
// nobody can hold it, and none is made there).
struct EarlyLock {
  bool free = false;
  std::optional<DirectoryLock> lock;
};

}  // namespace tb
