// The launcher directory on Linux.
#pragma once

#include <string>

#include "base/error.h"
#include "startup/settings.h"

namespace tb {

// Where the launcher directory is, as GetLauncherDirectory resolves it, and
// whether something is there, found without changing the disk. Fails as
// GetLauncherDirectory does before it would make the directory.
struct FoundDirectory {
  std::string path;
  bool exists = false;
};
Result<FoundDirectory> FindLauncherDirectory(const BootstrapSettings& settings);

// Resolves the launcher directory and makes sure it exists: LauncherPath
// verbatim when set, else $HOME/.local/share/<FolderName> joined and cleaned
// (an empty FolderName gives $HOME/.local/share). A missing directory is made
// with its parents (0777 less the umask); an existing path of any kind is
// accepted. Fails with "$HOME is not defined" when HOME is unset or empty,
// with the "stat" error when the path's status cannot be read for another
// reason than its absence, or with the "mkdir" error. Does not change
// `settings`.
Result<std::string> GetLauncherDirectory(const BootstrapSettings& settings);

}  // namespace tb
