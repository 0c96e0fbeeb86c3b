// The launcher's own files: the launcher manifest and the check of the
// launcher tree in the launcher directory (where both lie: see start_chain).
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

class LauncherManager {
 public:
  // The install root: LauncherRoot of the launcher directory.
  std::string GetPath() const;

  // Checks the launcher tree against the manifest's files, in list order: the
  // root is created first (a failure there is ignored), "directory" entries
  // are created, "file" and "classpath" entries are compared by SHA-256, other
  // types are only kept from removal, and unlisted files are pruned, each
  // announced to `removed`. Digests that `prehash` holds for this tree stand
  // in where they provably still hold (see RunInstallationCheck). Returns
  // the records to download (Sha256 filled, never Executable); fails as the
  // installation check does. Worker thread only.
  Result<std::vector<Downloadable>> ValidateInstallation(const LineSink& removed,
                                                         const Prehash* prehash = nullptr) const;

  // The launcher manifest as fetched; never changed after construction.
  const LauncherManifest& Manifest() const { return launcher_manifest_; }

 private:
  friend Result<LauncherManager> GetLauncherManager(const std::string& launcher_dir,
                                                    const std::string& manifest_url,
                                                    const FetchOptions& fetch,
                                                    const FetchedAhead<LauncherManifest>& ahead);
  LauncherManager(LauncherManifest manifest, std::string launcher_dir)
      : launcher_manifest_(std::move(manifest)), launcher_dir_(std::move(launcher_dir)) {}

  LauncherManifest launcher_manifest_;
  std::string launcher_dir_;
};

// Fetches the launcher manifest from `manifest_url` through its cache file
// (LauncherManifestCache) with GetOrCached, `fetch` and what `ahead` holds,
// and returns its manager. A failed fetch is returned unchanged.
Result<LauncherManager> GetLauncherManager(const std::string& launcher_dir,
                                           const std::string& manifest_url,
                                           const FetchOptions& fetch,
                                           const FetchedAhead<LauncherManifest>& ahead = {});

}  // namespace tb
