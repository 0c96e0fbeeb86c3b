#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/fs_error.h"

namespace tb {
namespace {

// Set once the kernel has said it has no openat2 (before 5.6).
std::atomic<bool> openat2_missing{false};

// Tries openat2 for the whole path: -2 when the kernel or a filter refuses the
// call itself, and the caller must go element by element.
int OpenAt2(int dir, const std::string& rel, int flags) {
  if (openat2_missing.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return static_cast<int>(fd);
  // ENOSYS: no openat2 at all. EINVAL and EPERM: a kernel or a seccomp filter
  // that refuses the call or its resolve flags; the element-by-element walk
  // gives the same answer.
  if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM) return -2;
  return -1;
}

// Opens the element `name` of `dir` as a directory to go on from, never
// through a link: a link there fails with ELOOP, as openat2 reports it.
int OpenStep(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

}  // namespace

UniqueFd OpenBeneath(int dir, std::string_view rel, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (const int fd = OpenAt2(dir, std::string(rel), flags); fd != -2) return UniqueFd(fd);
  return OpenBeneathByElements(dir, rel, flags);
}

UniqueFd OpenBeneathByElements(int dir, std::string_view rel, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const std::string path(rel);
  UniqueFd held;  // the directory reached so far, once below `dir`
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash - start);
    if (name == "..") {
      errno = EXDEV;
      return {};
    }
    const int at = held ? held.get() : dir;
    if (slash == std::string::npos) return UniqueFd(::openat(at, name.c_str(), flags));
    const int next = OpenStep(at, name);
    if (next < 0) return {};
    held.reset(next);
    start = slash + 1;
  }
}

Status MakeDirsBeneath(int dir, std::string_view rel, std::string_view path) {
  // `path` ends with `rel`: an element's path is `path` cut after it.
  const std::size_t base = path.size() - rel.size();
  UniqueFd held;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    const std::string name(rel.substr(start, end - start));
    const std::string_view shown = path.substr(0, base + end);
    const int at = held ? held.get() : dir;
    // A few rounds at most: one to remove a link, one to make the
    // directory, one more for a directory that another process removed
    // meanwhile.
    int next = -1;
    int err = 0;
    for (int round = 0; round < 4 && next < 0; ++round) {
      next = OpenStep(at, name);
      if (next >= 0) break;
      err = errno;
      if (err == ELOOP) {
        // A link where a directory belongs: the link goes, never its target.
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
          return Fail(FsError("mkdir", shown, errno));
        }
      } else if (err == ENOENT) {
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
          return Fail(FsError("mkdir", shown, errno));
        }
      } else {
        return Fail(FsError("mkdir", shown, err));
      }
    }
    if (next < 0) return Fail(FsError("mkdir", shown, err));
    held.reset(next);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace tb
