#include "startup/folders_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {

Result<std::string> GetLauncherDirectory(const BootstrapSettings& settings) {
  std::string path = settings.LauncherPath;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
    path = JoinPath({home, ".local", "share", settings.FolderName});
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(FsError("stat", path, errno));
    if (Status made = MakeDirs(path); !made) return Fail(made.error());
  }
  return path;
}

}  // namespace tb
