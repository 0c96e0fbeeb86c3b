#include "net/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/fs_error.h"

namespace tb {

OpenFileLimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return {};
  const OpenFileLimit previous{.raised = true, .soft = limit.rlim_cur};
  limit.rlim_cur = limit.rlim_max;
  // Best effort: the old limit still works, with fewer transfers at once.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return previous;
}

Status RestoreOpenFileLimit(const OpenFileLimit& previous) {
  if (!previous.raised) return {};
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("getrlimit: " + ErrnoText(errno));
  limit.rlim_cur = static_cast<rlim_t>(previous.soft);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("setrlimit: " + ErrnoText(errno));
  return {};
}

std::size_t FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Counted from /proc, whose listing takes one descriptor itself: when even
  // that one is refused, none is free. Without /proc (a bare container),
  // the count is unknown and taken as none open.
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
  } else if (errno == EMFILE || errno == ENFILE) {
    return 0;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX - open;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > open ? soft - open : 0;
}

}  // namespace tb
