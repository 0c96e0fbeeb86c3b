/*
 * Resolves the launcher directory in two steps: the finder only reads the environment and the
 * disk, and the getter calls it and makes the directory when nothing was found there.
 */
#include "startup/folders_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {

Result<FoundDirectory> FindLauncherDirectory(const BootstrapSettings& settings) {
  FoundDirectory found{.path = settings.LauncherPath};
  if (found.path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
    found.path = JoinPath({home, ".local", "share", settings.FolderName});
  }
  struct stat st;
  found.exists = ::stat(found.path.c_str(), &st) == 0;
  // stat follows links, so a link whose target is gone counts as missing here, not as an error.
  if (!found.exists && errno != ENOENT) return Fail(FsError("stat", found.path, errno));
  return found;
}

Result<std::string> GetLauncherDirectory(const BootstrapSettings& settings) {
  auto found = FindLauncherDirectory(settings);
  if (!found) return Fail(found.error());
  if (!found->exists) {
    if (Status made = MakeDirs(found->path); !made) return Fail(made.error());
  }
  return std::move(found->path);
}

}  // namespace tb
