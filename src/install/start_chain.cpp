#include "install/start_chain.h"

#include "base/launcher_layout.h"
#include "base/paths.h"
#include "base/quote.h"
#include "manifests/cached_fetch.h"

namespace tb {

const NamedError ErrNoJavaForOs{"no java found for this os"};
const NamedError ErrNoJavaForOsLegacy{"no java found for this os"};
const NamedError ErrNoJavaVersionForOs{
    "java version for this os doesn't include the required component"};
const NamedError ErrNoJavaVersionForOsLegacy{
    "java version for this os doesn't include the required component"};

namespace {

// A component names one directory of the runtime trees and part of a cache
// file name, so it must be exactly one path element. The empty name is
// refused as well: it would put the runtime directly under the trees'
// directory, and its cache file name would end in "_" and the suffix,
// outside the one-folder-per-component layout.
bool IsSinglePathElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string LauncherManifestCache(const std::string& launcher_dir) {
  return CacheFile(launcher_dir, kLauncherManifestCacheName);
}

std::string JavaIndexCache(const std::string& launcher_dir) {
  return CacheFile(launcher_dir, kJavaIndexCacheName);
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
  const std::string cache_name = RuntimeManifestCacheName(kJavaOs, component);
  if (std::string_view fault = PathFault(cache_name); !fault.empty()) {
    return Fail("java component " + QuoteText(component) + " " + std::string(fault));
  }
  if (!*versions || (*versions)->empty()) {
    return Fail("java version list for component \"" + component + "\" is empty");
  }
  const JavaManifestFileDownload& manifest = (*versions)->front().Manifest;
  return RuntimeSource{.url = manifest.Url,
                       .cache = CacheFile(launcher_dir, cache_name),
                       .root = RuntimeRoot(launcher_dir, component, kJavaOs),
                       .pin = {.sha1 = manifest.Hash, .size = manifest.Size}};
}

std::vector<RuntimeSource> NamedRuntimes(const std::string& launcher_dir,
                                         const LauncherJavaManifest& jre,
                                         const MainJavaManifest& index) {
  std::vector<RuntimeSource> runtimes;
  for (JvmFace face : {JvmFace::kMain, JvmFace::kLegacy}) {
    Result<RuntimeSource> source = FindRuntime(face, launcher_dir, jre, index);
    if (source) runtimes.push_back(std::move(*source));
  }
  return runtimes;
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

CachedChain ReadCachedChain(const std::string& launcher_dir, const SignaturePolicy* signatures) {
  CachedChain cached{.launcher = std::optional<LauncherManifest>(),
                     .index = std::optional<MainJavaManifest>(),
                     .runtimes = {},
                     .trust = {}};
  if (HasKeys(signatures)) {
    cached.trust = ReadTrustState(TrustStateFor(LauncherManifestCache(launcher_dir)), {})
                       .value_or(TrustState{});
  }
  const TrustState* trust = cached.trust ? &*cached.trust : nullptr;
  cached.launcher = LoadFromCache<LauncherManifest>(LauncherManifestCache(launcher_dir), {}, trust);
  cached.index = LoadFromCache<MainJavaManifest>(JavaIndexCache(launcher_dir), {}, trust);
  if (cached.launcher && *cached.launcher && cached.index && *cached.index) {
    cached.runtimes = NamedRuntimes(launcher_dir, (*cached.launcher)->Java, **cached.index);
  }
  return cached;
}

std::vector<TreeCheck> CachedTreeChecks(const std::string& launcher_dir,
                                        const SignaturePolicy* signatures) {
  std::vector<TreeCheck> checks;
  CachedChain cached = ReadCachedChain(launcher_dir, signatures);
  if (!cached.launcher || !*cached.launcher) return checks;
  const TrustState* trust = cached.trust ? &*cached.trust : nullptr;
  for (const RuntimeSource& source : cached.runtimes) {
    auto runtime = LoadFromCache<JavaManifest>(source.cache, {}, trust);
    if (runtime && *runtime) checks.push_back(RuntimeTreeCheck(source.root, **runtime));
  }
  checks.push_back(LauncherTreeCheck(launcher_dir, **cached.launcher));
  return checks;
}

}  // namespace tb
