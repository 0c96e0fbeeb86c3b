// The two Java runtimes' managers: the main runtime, which runs the launcher,
// and the legacy one, which is only kept installed. Both are one
// implementation; the face chosen at construction decides which component of
// the launcher manifest's "jre" block a manager serves and which error values
// it reports. What each needs and where it lies comes from the start's chain
// (see start_chain).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "install/downloadable.h"
#include "install/start_chain.h"
#include "manifests/cached_fetch.h"
#include "manifests/manifests.h"

namespace tb {

class Prehash;

class JvmManager {
 public:
  // The install root: the runtime tree's root that FindRuntime gave.
  const std::string& GetPath() const { return root_; }

  // Checks the runtime tree against the runtime manifest's files, in key
  // order: the root is not created beforehand, "directory" entries are
  // created, "file" entries are compared by SHA-1 and intact executable ones
  // get 0777 less the umask, other types are only kept from removal, and
  // unlisted files are pruned, each announced to `removed`. Returns the
  // records to download (Sha1 and Executable filled, and Lzma when the
  // entry offers an "lzma" download with a url and a sha1); fails as the
  // installation check does, e.g. "lstat <root>: no such file or directory"
  // when no entry made the root. Digests that `prehash` holds for this tree
  // stand in where they provably still hold (see RunInstallationCheck).
  // ValidateInstallationLegacy is the same operation under the legacy face's
  // name. Worker thread only.
  Result<std::vector<Downloadable>> ValidateInstallation(const LineSink& removed,
                                                         const Prehash* prehash = nullptr) const;
  Result<std::vector<Downloadable>> ValidateInstallationLegacy(
      const LineSink& removed, const Prehash* prehash = nullptr) const {
    return ValidateInstallation(removed, prehash);
  }

  // The runtime index key of this platform: "linux".
  const std::string& Os() const { return os_; }
  // The component this manager serves.
  const std::string& Component() const;

 private:
  friend Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                             LauncherJavaManifest jre, MainJavaManifest index,
                                             const FetchOptions& fetch,
                                             const FetchedAhead<JavaManifest>& ahead);
  JvmManager(JvmFace face, LauncherJavaManifest jre, std::string root)
      : face_(face), launcher_manifest_(std::move(jre)), root_(std::move(root)) {}

  JvmFace face_;
  MainJavaManifest cached_main_manifest_;
  JavaManifest cached_version_manifest_;
  LauncherJavaManifest launcher_manifest_;
  std::string os_ = kJavaOs;
  std::string root_;
};

// The legacy runtime's manager is the same type, made with the legacy face.
using JvmManagerLegacy = JvmManager;

// Fetches the runtime index from jre.ManifestURL through its cache file
// (JavaIndexCache) with GetOrCached, `fetch` and what `ahead` holds. One
// index serves both runtimes. A failed fetch is returned unchanged.
Result<MainJavaManifest> FetchJavaIndex(const std::string& launcher_dir,
                                        const LauncherJavaManifest& jre, const FetchOptions& fetch,
                                        const FetchedAhead<MainJavaManifest>& ahead = {});

// Makes the manager of `face`'s component, its tree under the launcher
// directory `launcher_dir`, from the runtime index `index`: finds the
// component with FindRuntime (a failure is returned unchanged), then fetches
// the runtime manifest through its cache file with GetOrCached, `fetch`, what
// `ahead` holds and the pin the index gives for it (with keys, the manifest
// must match it), a failure returned unchanged. Worker thread only.
Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                    LauncherJavaManifest jre, MainJavaManifest index,
                                    const FetchOptions& fetch,
                                    const FetchedAhead<JavaManifest>& ahead = {});

// GetJvmManagerFor with the main face: the component jre.Component.
Result<JvmManager> GetJvmManager(const std::string& launcher_dir, LauncherJavaManifest jre,
                                 MainJavaManifest index, const FetchOptions& fetch,
                                 const FetchedAhead<JavaManifest>& ahead = {});

// GetJvmManagerFor with the legacy face: the component jre.ComponentLegacy.
Result<JvmManagerLegacy> GetJvmManagerLegacy(const std::string& launcher_dir,
                                             LauncherJavaManifest jre, MainJavaManifest index,
                                             const FetchOptions& fetch,
                                             const FetchedAhead<JavaManifest>& ahead = {});

}  // namespace tb
