#include "install/launcher_manager.h"

#include "base/paths.h"
#include "install/install_check.h"
#include "install/prehash.h"
#include "manifests/cached_fetch.h"

namespace tb {

std::string LauncherManifestCache(const std::string& launcher_dir) {
  return JoinPath({launcher_dir, ".cache", "launcher_manifest.json"});
}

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

std::string LauncherRoot(const std::string& launcher_dir) {
  return JoinPath({launcher_dir, "launcher"});
}

TreeCheck LauncherTreeCheck(const std::string& launcher_dir, const LauncherManifest& manifest) {
  constexpr DigestKind kDigest = DigestKind::kSha256;
  TreeCheck check;
  std::vector<ManifestEntry>& entries = check.entries;
  if (manifest.Files) {
    entries.reserve(manifest.Files->size());
    for (const ManifestFile& f : *manifest.Files) {
      // The launcher manifest has no executable flag.
      ManifestEntry& entry = entries.emplace_back();
      entry.type = f.Type;
      entry.file.Url = f.Url;
      entry.file.Path = f.Path;
      entry.file.Expected(kDigest) = f.Hash;
      entry.file.Size = f.Size;
    }
  }
  CheckParams& params = check.params;
  params.root = LauncherRoot(launcher_dir);
  params.create_root = true;
  params.file_types = {"file", "classpath"};
  params.digest = kDigest;
  params.handles_executables = false;
  return check;
}

Result<std::vector<Downloadable>> LauncherManager::ValidateInstallation(
    const LineSink& removed, const Prehash* prehash) const {
  TreeCheck check = LauncherTreeCheck(launcher_dir_, launcher_manifest_);
  if (prehash != nullptr)
    check.params.prehashed = prehash->For(check.params.root, check.params.digest);
  return RunInstallationCheck(check.params, check.entries, removed);
}

}  // namespace tb
