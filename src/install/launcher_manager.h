// The launcher's own files: the launcher manifest and the check of the tree
// "launcher" in the launcher directory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "install/downloadable.h"
#include "manifests/manifests.h"
#include "startup/settings.h"

namespace tb {

class LauncherManager {
 public:
  // The install root: LauncherPath joined with "launcher".
  std::string GetPath() const;

  // Checks the launcher tree against the manifest's files, in list order: the
  // root is created first (a failure there is ignored), "directory" entries
  // are created, "file" and "classpath" entries are compared by SHA-256, other
  // types are only kept from removal, and unlisted files are pruned. Returns
  // the records to download (Sha256 filled, never Executable); fails as the
  // installation check does. Worker thread only.
  Result<std::vector<Downloadable>> ValidateInstallation() const;

  // The launcher manifest as fetched; never changed after construction.
  const LauncherManifest& Manifest() const { return launcher_manifest_; }

 private:
  friend Result<LauncherManager> GetLauncherManager(const BootstrapSettings& settings);
  LauncherManager(LauncherManifest manifest, const BootstrapSettings& settings)
      : launcher_manifest_(std::move(manifest)), b_settings_(&settings) {}

  LauncherManifest launcher_manifest_;
  const BootstrapSettings* b_settings_;  // the one settings record; outlives the manager
};

// Fetches the launcher manifest from settings.ManifestURL through the cache
// file LauncherPath/.cache/launcher_manifest.json and returns its manager. A
// failed fetch is returned unchanged. `settings` must outlive the manager.
Result<LauncherManager> GetLauncherManager(const BootstrapSettings& settings);

}  // namespace tb
