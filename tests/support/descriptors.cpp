/*
 * Reads this process's own descriptor table from /proc/self/fd and keeps the entries an exec would
 * pass on.
 */
#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tb::testing {

std::vector<int> InheritedDescriptors() {
  std::vector<int> inherited;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return inherited;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    // The listing also shows the descriptor opendir itself holds, which closes on return, so
    // dirfd(d) is left out.
    if (fd > 2 && fd != ::dirfd(d) && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      inherited.push_back(fd);
    }
  }
  ::closedir(d);
  std::ranges::sort(inherited);
  return inherited;
}

}  // namespace tb::testing
