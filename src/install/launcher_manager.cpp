#include "install/launcher_manager.h"

#include "base/paths.h"
#include "install/install_check.h"
#include "manifests/cached_fetch.h"

namespace tb {

Result<LauncherManager> GetLauncherManager(const BootstrapSettings& settings) {
  const std::string cache = JoinPath({settings.LauncherPath, ".cache", "launcher_manifest.json"});
  auto manifest = GetOrCached<LauncherManifest>(settings, cache, settings.ManifestURL);
  if (!manifest) return Fail(manifest.error());
  return LauncherManager(std::move(*manifest), settings);
}

std::string LauncherManager::GetPath() const {
  return JoinPath({b_settings_->LauncherPath, "launcher"});
}

Result<std::vector<Downloadable>> LauncherManager::ValidateInstallation() const {
  std::vector<CheckEntry> entries;
  if (launcher_manifest_.Files) {
    entries.reserve(launcher_manifest_.Files->size());
    for (const ManifestFile& f : *launcher_manifest_.Files) {
      // The launcher manifest has no executable flag.
      entries.push_back({f.Path, f.Type, f.Hash, f.Url, f.Size, false});
    }
  }
  CheckParams params;
  params.root = GetPath();
  params.create_root = true;
  params.file_types = {"file", "classpath"};
  params.digest = DigestKind::kSha256;
  params.handles_executables = false;
  return RunInstallationCheck(params, entries);
}

}  // namespace tb
