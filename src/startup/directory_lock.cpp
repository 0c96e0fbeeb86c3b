#include "startup/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "base/fs_error.h"
#include "base/launcher_layout.h"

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

}  // namespace

Result<DirectoryLock> DirectoryLock::Take(const std::string& launcher_dir,
                                          const std::function<void()>& on_wait) {
  const std::string path = LockFile(launcher_dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return Fail(FsError("open", path, errno));
  int taken = Flock(fd.get(), LOCK_EX | LOCK_NB);
  if (taken != 0 && errno == EWOULDBLOCK) {
    on_wait();
    taken = Flock(fd.get(), LOCK_EX);
  }
  if (taken != 0) return Fail(FsError("flock", path, errno));
  return DirectoryLock(std::move(fd));
}

EarlyLock DirectoryLock::TakeIfFree(const std::string& launcher_dir) {
  const std::string path = LockFile(launcher_dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {.free = errno == ENOENT, .lock = std::nullopt};
  if (Flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return {.free = true, .lock = DirectoryLock(std::move(fd))};
}

}  // namespace tb
