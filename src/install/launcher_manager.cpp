#include "install/launcher_manager.h"

#include "base/paths.h"
#include "install/install_check.h"
#include "manifests/cached_fetch.h"

namespace tb {

Result<LauncherManager> GetLauncherManager(const std::string& launcher_dir,
                                           const std::string& manifest_url,
                                           const FetchOptions& fetch) {
  const std::string cache = JoinPath({launcher_dir, ".cache", "launcher_manifest.json"});
  auto manifest = GetOrCached<LauncherManifest>(fetch, cache, manifest_url);
  if (!manifest) return Fail(manifest.error());
  return LauncherManager(std::move(*manifest), launcher_dir);
}

std::string LauncherManager::GetPath() const { return JoinPath({launcher_dir_, "launcher"}); }

Result<std::vector<Downloadable>> LauncherManager::ValidateInstallation(
    const LineSink& removed) const {
  constexpr DigestKind kDigest = DigestKind::kSha256;
  std::vector<ManifestEntry> entries;
  if (launcher_manifest_.Files) {
    entries.reserve(launcher_manifest_.Files->size());
    for (const ManifestFile& f : *launcher_manifest_.Files) {
      // The launcher manifest has no executable flag.
      ManifestEntry& entry = entries.emplace_back();
      entry.type = f.Type;
      entry.file.Url = f.Url;
      entry.file.Path = f.Path;
      entry.file.Expected(kDigest) = f.Hash;
      entry.file.Size = f.Size;
    }
  }
  CheckParams params;
  params.root = GetPath();
  params.create_root = true;
  params.file_types = {"file", "classpath"};
  params.digest = kDigest;
  params.handles_executables = false;
  return RunInstallationCheck(params, entries, removed);
}

}  // namespace tb
