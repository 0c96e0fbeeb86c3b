// The launcher directory's layout: the one place that names what a start
// keeps there. Names only: every function composes a path lexically (see
// JoinPath) and touches nothing on disk.
//
//   <dir>/launcher/                            the launcher's tree
//   <dir>/runtime/<component>/<os>/            one tree per Java runtime
//   <dir>/.cache/launcher_manifest.json        the documents' cache files
//   <dir>/.cache/main_java_manifest.json
//   <dir>/.cache/java_<os>_<component>.json
//   <dir>/.cache/trust_state.json              what a build with keys accepted
//   <dir>/.cache/partial/                      partial downloads
//   <dir>/.bootstrap.log                       the log of the starts
//
// The program's own files lie outside every tree that a check prunes. A new
// file of the program's own in the cache directory gets a name below and is
// reached with CacheFile (as the documents' cache files are); one at the
// top level gets a name and a function beside StartLogFile. The lock between
// starts is taken on the directory itself (see DirectoryLock): it has no
// file.
#pragma once

#include <string>
#include <string_view>

namespace tb {

// The trees' elements.
inline constexpr std::string_view kLauncherTreeName = "launcher";
inline constexpr std::string_view kRuntimeTreesName = "runtime";

// The cache directory and what it holds.
inline constexpr std::string_view kCacheDirName = ".cache";
inline constexpr std::string_view kPartialDirName = "partial";
inline constexpr std::string_view kLauncherManifestCacheName = "launcher_manifest.json";
inline constexpr std::string_view kJavaIndexCacheName = "main_java_manifest.json";
// A runtime manifest's cache file name: prefix, os, "_", component, suffix.
inline constexpr std::string_view kRuntimeManifestCachePrefix = "java_";
inline constexpr std::string_view kRuntimeManifestCacheSuffix = ".json";
// The state of trust (see manifests/trust_state.h): written only by a build
// with signing keys.
inline constexpr std::string_view kTrustStateName = "trust_state.json";

// The file at the directory's top level.
inline constexpr std::string_view kStartLogName = ".bootstrap.log";

// How many trailing elements of each own path lie below the launcher
// directory: what OpenOwnFile and OpenOwnDir (base/own_file.h) take as
// `below`, so that only the launcher directory itself may be a link.
inline constexpr int kCacheFileDepth = 2;   // CacheFile's paths
inline constexpr int kPartialDirDepth = 2;  // PartialDir's path
inline constexpr int kStartLogDepth = 1;    // StartLogFile's path

// The launcher tree's root: <dir>/launcher.
std::string LauncherRoot(std::string_view launcher_dir);

// The root of `component`'s runtime tree for the index key `os`:
// <dir>/runtime/<component>/<os>. The component is expected to be one path
// element (see FindRuntime); it is joined as given.
std::string RuntimeRoot(std::string_view launcher_dir, std::string_view component,
                        std::string_view os);

// The name of `component`'s runtime manifest cache file for the index key
// `os`: java_<os>_<component>.json (a name, not a path, so that a caller can
// ask whether the file system can hold it).
std::string RuntimeManifestCacheName(std::string_view os, std::string_view component);

// The file `name` in the cache directory: <dir>/.cache/<name>, for the
// names above and RuntimeManifestCacheName's.
std::string CacheFile(std::string_view launcher_dir, std::string_view name);

// The directory of the partial downloads: <dir>/.cache/partial.
std::string PartialDir(std::string_view launcher_dir);

// The log of the starts: <dir>/.bootstrap.log.
std::string StartLogFile(std::string_view launcher_dir);

}  // namespace tb
