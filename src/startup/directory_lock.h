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
// is taken on the directory itself (flock on a descriptor of it), so there is
// no file to make, to plant or to fail on, and a read-only top level does not
// stop a start.
class DirectoryLock {
 public:
  // Opens `launcher_dir` (a directory, or a link to one) and takes the lock
  // on it; when another start holds it, calls `on_wait` once and waits.
  // Fails with "open <launcher_dir>: …" or "flock <launcher_dir>: …": a start
  // that cannot take turns must not go on unlocked.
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
// lock, with `lock` taken when the directory exists (while it does not,
// nobody can hold it, and it is not made).
struct EarlyLock {
  bool free = false;
  std::optional<DirectoryLock> lock;
};

}  // namespace tb
