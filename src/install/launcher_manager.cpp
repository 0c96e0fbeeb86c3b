/*
 * Fetches the launcher manifest and checks the launcher tree against it. The manager keeps the
 * manifest and the launcher directory, and each check derives its root and entries afresh from
 * these two. No manager exists without a manifest, since a failed fetch returns first.
 */
#include "install/launcher_manager.h"

#include "base/launcher_layout.h"
#include "install/install_check.h"
#include "install/prehash.h"
#include "manifests/cached_fetch.h"

namespace tb {

Result<LauncherManager> GetLauncherManager(const std::string& launcher_dir,
                                           const std::string& manifest_url,
                                           const FetchOptions& fetch,
                                           const FetchedAhead<LauncherManifest>& ahead) {
  auto manifest = GetOrCached<LauncherManifest>(fetch, LauncherManifestCache(launcher_dir),
                                                manifest_url, ahead);
  if (!manifest) return Fail(manifest.error());
  return LauncherManager(std::move(*manifest), launcher_dir);
}

std::string LauncherManager::GetPath() const { return LauncherRoot(launcher_dir_); }

Result<std::vector<Downloadable>> LauncherManager::ValidateInstallation(
    const LineSink& removed, const Prehash* prehash) const {
  TreeCheck check = LauncherTreeCheck(launcher_dir_, launcher_manifest_);
  // The lookup needs both root and digest kind to match a prehashed tree, and may wait for its
  // hashing to end; otherwise it gives null and files are read.
  if (prehash != nullptr)
    check.params.prehashed = prehash->For(check.params.root, check.params.digest);
  return RunInstallationCheck(check.params, check.entries, removed);
}

}  // namespace tb
