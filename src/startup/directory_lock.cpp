/*
 * Takes an exclusive flock on a descriptor of the launcher directory, which the returned
 * DirectoryLock then owns. Both entry points open the directory and try once without blocking.
 * Only Take goes on to wait.
 */
#include "startup/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "base/fs_error.h"

namespace tb {

namespace {

// flock, tried again when a signal interrupts it.
int Flock(int fd, int operation) {
  int taken;
  do {
    taken = ::flock(fd, operation);
  } while (taken != 0 && errno == EINTR);
  return taken;
}

// A descriptor of the directory `path` itself, to lock; only read.
UniqueFd OpenDirectory(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Result<DirectoryLock> DirectoryLock::Take(const std::string& launcher_dir,
                                          const std::function<void()>& on_wait) {
  UniqueFd fd = OpenDirectory(launcher_dir);
  if (!fd) return Fail(FsError("open", launcher_dir, errno));
  int taken = Flock(fd.get(), LOCK_EX | LOCK_NB);
  // The first try does not block, so on_wait runs only when there is something to wait for, and
  // before the blocking call.
  if (taken != 0 && errno == EWOULDBLOCK) {
    on_wait();
    taken = Flock(fd.get(), LOCK_EX);
  }
  if (taken != 0) return Fail(FsError("flock", launcher_dir, errno));
  return DirectoryLock(std::move(fd));
}

EarlyLock DirectoryLock::TakeIfFree(const std::string& launcher_dir) {
  UniqueFd fd = OpenDirectory(launcher_dir);
  if (!fd) return {.free = errno == ENOENT, .lock = std::nullopt};
  // A failure of any kind, not just a held lock, reads as not free.
  if (Flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return {.free = true, .lock = DirectoryLock(std::move(fd))};
}

}  // namespace tb
