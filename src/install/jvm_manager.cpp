/*
 * Builds the manager of one Java component and runs the check of its installed tree. Control goes
 * from the launcher manifest's block to the index, from the index to the component's source, and
 * from there to the runtime manifest that the manager keeps. Both faces share this path and differ
 * only in the component served. Each fetch or lookup failure ends the construction, so a returned
 * manager holds both manifests.
 */
#include "install/jvm_manager.h"

#include "install/install_check.h"
#include "install/prehash.h"
#include "manifests/cached_fetch.h"

namespace tb {

Result<MainJavaManifest> FetchJavaIndex(const std::string& launcher_dir,
                                        const LauncherJavaManifest& jre, const FetchOptions& fetch,
                                        const FetchedAhead<MainJavaManifest>& ahead) {
  return GetOrCached<MainJavaManifest>(fetch, JavaIndexCache(launcher_dir), jre.ManifestURL, ahead);
}

Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                    LauncherJavaManifest jre, MainJavaManifest index,
                                    const FetchOptions& fetch,
                                    const FetchedAhead<JavaManifest>& ahead) {
  // The lookup reads `jre` and `index`, so it must come before both are moved into the manager
  // below.
  Result<RuntimeSource> source = FindRuntime(face, launcher_dir, jre, index);
  if (!source) return Fail(source.error());
  JvmManager manager(face, std::move(jre), std::move(source->root));
  manager.cached_main_manifest_ = std::move(index);
  // Only the root has been moved out of `source`; its cache, url and pin are still intact here,
  // and `source` has to outlive this call because the pin is passed by address.
  auto runtime = GetOrCached<JavaManifest>(fetch, source->cache, source->url, ahead, &source->pin);
  if (!runtime) return Fail(runtime.error());
  manager.cached_version_manifest_ = std::move(*runtime);
  return manager;
}

Result<JvmManager> GetJvmManager(const std::string& launcher_dir, LauncherJavaManifest jre,
                                 MainJavaManifest index, const FetchOptions& fetch,
                                 const FetchedAhead<JavaManifest>& ahead) {
  return GetJvmManagerFor(JvmFace::kMain, launcher_dir, std::move(jre), std::move(index), fetch,
                          ahead);
}

Result<JvmManagerLegacy> GetJvmManagerLegacy(const std::string& launcher_dir,
                                             LauncherJavaManifest jre, MainJavaManifest index,
                                             const FetchOptions& fetch,
                                             const FetchedAhead<JavaManifest>& ahead) {
  return GetJvmManagerFor(JvmFace::kLegacy, launcher_dir, std::move(jre), std::move(index), fetch,
                          ahead);
}

const std::string& JvmManager::Component() const {
  return face_ == JvmFace::kLegacy ? launcher_manifest_.ComponentLegacy
                                   : launcher_manifest_.Component;
}

Result<std::vector<Downloadable>> JvmManager::ValidateInstallation(const LineSink& removed,
                                                                   const Prehash* prehash) const {
  TreeCheck check = RuntimeTreeCheck(GetPath(), cached_version_manifest_);
  // This may block until the background threads have finished this tree. A null result leaves no
  // digests to reuse, so files are read as usual; `prehash` must outlive the check, which uses its
  // records in place.
  if (prehash != nullptr)
    check.params.prehashed = prehash->For(check.params.root, check.params.digest);
  return RunInstallationCheck(check.params, check.entries, removed);
}

}  // namespace tb
