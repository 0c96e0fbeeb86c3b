/*
 * Joins the caller's directory with the header's name constants, outermost element first; only the
 * runtime manifest's name is built by plain appending, as a single element for CacheFile.
 */
#include "base/launcher_layout.h"

#include "base/paths.h"

namespace tb {

std::string LauncherRoot(std::string_view launcher_dir) {
  return JoinPath({launcher_dir, kLauncherTreeName});
}

std::string RuntimeRoot(std::string_view launcher_dir, std::string_view component,
                        std::string_view os) {
  return JoinPath({launcher_dir, kRuntimeTreesName, component, os});
}

// Takes `os` before `component`, the reverse of RuntimeRoot; swapped arguments still compile.
// "linux" and "jre" give "java_linux_jre.json".
std::string RuntimeManifestCacheName(std::string_view os, std::string_view component) {
  std::string name(kRuntimeManifestCachePrefix);
  name.append(os).append("_").append(component).append(kRuntimeManifestCacheSuffix);
  return name;
}

std::string CacheFile(std::string_view launcher_dir, std::string_view name) {
  return JoinPath({launcher_dir, kCacheDirName, name});
}

std::string PartialDir(std::string_view launcher_dir) {
  // Two elements follow the launcher directory, which kPartialDirDepth must match.
  return JoinPath({launcher_dir, kCacheDirName, kPartialDirName});
}

std::string StartLogFile(std::string_view launcher_dir) {
  return JoinPath({launcher_dir, kStartLogName});
}

}  // namespace tb
