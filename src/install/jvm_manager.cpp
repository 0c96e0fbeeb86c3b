#include "install/jvm_manager.h"

#include "base/paths.h"
#include "base/quote.h"
#include "install/install_check.h"
#include "install/prehash.h"
#include "manifests/cached_fetch.h"

namespace tb {

const NamedError ErrNoJavaForOs{"no java found for this os"};
const NamedError ErrNoJavaForOsLegacy{"no java found for this os"};
const NamedError ErrNoJavaVersionForOs{
    "java version for this os doesn't include the required component"};
const NamedError ErrNoJavaVersionForOsLegacy{
    "java version for this os doesn't include the required component"};

namespace {

// A component names one directory under "runtime" and part of a cache file
// name, so it must be exactly one path element. The empty name is refused as
// well: it would put the runtime at "runtime/linux" and its cache file at
// "java_linux_.json", outside the one-folder-per-component layout.
bool IsSinglePathElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string JavaIndexCache(const std::string& launcher_dir) {
  return JoinPath({launcher_dir, ".cache", "main_java_manifest.json"});
}

Result<MainJavaManifest> FetchJavaIndex(const std::string& launcher_dir,
                                        const LauncherJavaManifest& jre, const FetchOptions& fetch,
                                        const FetchedAhead<MainJavaManifest>& ahead) {
  return GetOrCached<MainJavaManifest>(fetch, JavaIndexCache(launcher_dir), jre.ManifestURL, ahead);
}

std::string RuntimeRoot(const std::string& launcher_dir, const std::string& component) {
  return JoinPath({launcher_dir, "runtime", component, kJavaOs});
}

Result<RuntimeSource> FindRuntime(JvmFace face, const std::string& launcher_dir,
                                  const LauncherJavaManifest& jre, const MainJavaManifest& index) {
  const bool legacy = face == JvmFace::kLegacy;
  const std::string& component = legacy ? jre.ComponentLegacy : jre.Component;
  // The lookups come before the path check, so that a component missing from
  // the index (the empty one included) reports the lookup's own error.
  const Map<List<MainJavaManifestVersion>>* components = nullptr;
  if (index.Index) {
    if (auto it = index.Index->find(kJavaOs); it != index.Index->end()) components = &it->second;
  }
  if (components == nullptr) return Fail(legacy ? ErrNoJavaForOsLegacy : ErrNoJavaForOs);
  const List<MainJavaManifestVersion>* versions = nullptr;
  if (*components) {
    if (auto it = (*components)->find(component); it != (*components)->end()) {
      versions = &it->second;
    }
  }
  if (versions == nullptr) {
    return Fail(legacy ? ErrNoJavaVersionForOsLegacy : ErrNoJavaVersionForOs);
  }
  if (!IsSinglePathElement(component)) {
    return Fail("java component " + QuoteText(component) + " is not a single path element");
  }
  // The component is one element of the runtime's root and part of the cache
  // file's name: the longer of the two elements is the cache file's.
  const std::string cache_name = "java_" + std::string(kJavaOs) + "_" + component + ".json";
  if (std::string_view fault = PathFault(cache_name); !fault.empty()) {
    return Fail("java component " + QuoteText(component) + " " + std::string(fault));
  }
  if (!*versions || (*versions)->empty()) {
    return Fail("java version list for component \"" + component + "\" is empty");
  }
  return RuntimeSource{.url = (*versions)->front().Manifest.Url,
                       .cache = JoinPath({launcher_dir, ".cache", cache_name}),
                       .root = RuntimeRoot(launcher_dir, component)};
}

TreeCheck RuntimeTreeCheck(const std::string& root, const JavaManifest& manifest) {
  constexpr DigestKind kDigest = DigestKind::kSha1;
  TreeCheck check;
  std::vector<ManifestEntry>& entries = check.entries;
  // The map iterates in key order: the manifest defines no order, and a fixed
  // one makes the records and the first reported failure the same every start.
  if (const auto& files = manifest.Files) {
    entries.reserve(files->size());
    for (const auto& [path, f] : *files) {
      const JavaManifestFileDownload& raw = f.Downloads.Raw;
      ManifestEntry& entry = entries.emplace_back();
      entry.type = f.Type;
      entry.file.Url = raw.Url;
      entry.file.Path = path;
      entry.file.Expected(kDigest) = raw.Hash;
      entry.file.Size = raw.Size;
      entry.file.Executable = f.Executable;
      // The compressed form is offered only when it can be fetched and
      // checked; the installed file and its check stay those of "raw".
      if (const JavaManifestFileDownload& lzma = f.Downloads.LZMA;
          !lzma.Url.empty() && !lzma.Hash.empty()) {
        entry.file.Lzma = CompressedDownload{lzma.Url, lzma.Hash, lzma.Size};
      }
    }
  }
  CheckParams& params = check.params;
  params.root = root;
  params.create_root = false;
  params.file_types = {"file"};
  params.digest = kDigest;
  params.handles_executables = true;
  return check;
}

Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                    LauncherJavaManifest jre, MainJavaManifest index,
                                    const FetchOptions& fetch,
                                    const FetchedAhead<JavaManifest>& ahead) {
  Result<RuntimeSource> source = FindRuntime(face, launcher_dir, jre, index);
  if (!source) return Fail(source.error());
  JvmManager manager(face, std::move(jre), launcher_dir);
  manager.cached_main_manifest_ = std::move(index);
  auto runtime = GetOrCached<JavaManifest>(fetch, source->cache, source->url, ahead);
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

std::string JvmManager::GetPath() const { return RuntimeRoot(launcher_dir_, Component()); }

Result<std::vector<Downloadable>> JvmManager::ValidateInstallation(const LineSink& removed,
                                                                   const Prehash* prehash) const {
  TreeCheck check = RuntimeTreeCheck(GetPath(), cached_version_manifest_);
  if (prehash != nullptr)
    check.params.prehashed = prehash->For(check.params.root, check.params.digest);
  return RunInstallationCheck(check.params, check.entries, removed);
}

}  // namespace tb
