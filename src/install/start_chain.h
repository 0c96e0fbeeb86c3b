// The chain of a start's documents, and the trees they describe: what each
// stage needs, read alike by the stages (the managers) and by the work begun
// ahead of them (the fetch and the hashing ahead).
//
//   the settings' address      -> the launcher manifest, cached at
//                                 LauncherManifestCache;
//   the launcher manifest      -> the runtime index's address (Java.ManifestURL),
//                                 cached at JavaIndexCache, and the two
//                                 components (Java.Component, ComponentLegacy);
//   the runtime index          -> each runtime manifest's address, its cache
//                                 file and its tree's root (FindRuntime);
//   the launcher manifest      -> the launcher tree's check (LauncherTreeCheck);
//   a runtime manifest         -> its runtime tree's check (RuntimeTreeCheck).
//
// Only names and descriptions: nothing here fetches; ReadCachedChain and
// CachedTreeChecks only read cache files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "install/tree_check.h"
#include "manifests/manifests.h"
#include "manifests/minisign.h"
#include "manifests/signed_document.h"
#include "manifests/trust_state.h"

namespace tb {

// Lookup failures in the runtime index. Each pair shares its text; Error::Is
// tells the main face's value from the legacy face's.
extern const NamedError ErrNoJavaForOs;               // "no java found for this os"
extern const NamedError ErrNoJavaForOsLegacy;         // same text
extern const NamedError ErrNoJavaVersionForOs;        // "java version for this os doesn't
                                                      //  include the required component"
extern const NamedError ErrNoJavaVersionForOsLegacy;  // same text

// The two runtimes: the main one, which runs the launcher, and the legacy
// one, which is only kept installed.
enum class JvmFace { kMain, kLegacy };

// The runtime index key of this platform.
inline constexpr const char* kJavaOs = "linux";

// The launcher manifest's cache file under `launcher_dir`.
std::string LauncherManifestCache(const std::string& launcher_dir);

// The runtime index's cache file under `launcher_dir`.
std::string JavaIndexCache(const std::string& launcher_dir);

// Where one runtime's manifest comes from, and where its tree lies.
struct RuntimeSource {
  std::string url;       // the runtime manifest's address
  std::string cache;     // its cache file
  std::string root;      // the runtime tree's root
  ManifestPin pin = {};  // the index's "manifest" sha1 and size, which pin it

  bool operator==(const RuntimeSource&) const = default;
};

// Finds `face`'s component (jre.Component or jre.ComponentLegacy) in the
// runtime index `index`:
//  1. looks up kJavaOs (else ErrNoJavaForOs / ErrNoJavaForOsLegacy), then the
//     component in it (else ErrNoJavaVersionForOs / ErrNoJavaVersionForOsLegacy);
//  2. refuses a component that is not a single path element ("", ".", "..",
//     or holding "/"), one that the file system cannot hold in a name (a
//     control character, or a cache file name longer than 255 bytes: see
//     PathFault of RuntimeManifestCacheName), and an empty version list, each
//     with a text naming the component, quoted with QuoteText;
//  3. gives the first version's manifest URL and pin, the cache file
//     (RuntimeManifestCacheName in the cache directory) and the tree's root
//     (RuntimeRoot), both under `launcher_dir`.
Result<RuntimeSource> FindRuntime(JvmFace face, const std::string& launcher_dir,
                                  const LauncherJavaManifest& jre, const MainJavaManifest& index);

// The runtimes that `index` gives for `jre`, main first, each as FindRuntime
// finds it; a face whose lookup fails is left out.
std::vector<RuntimeSource> NamedRuntimes(const std::string& launcher_dir,
                                         const LauncherJavaManifest& jre,
                                         const MainJavaManifest& index);

// The check of the launcher tree under `launcher_dir` that `manifest`
// describes, without running it: the root (LauncherRoot) created first,
// "file" and "classpath" entries compared by SHA-256, no executable flags.
TreeCheck LauncherTreeCheck(const std::string& launcher_dir, const LauncherManifest& manifest);

// The check of the runtime tree at `root` that `manifest` describes, without
// running it: the entries in key order, the root not created beforehand,
// "file" entries compared by SHA-1, executable flags kept, and a compressed
// download offered when the entry's "lzma" has a url and a sha1.
TreeCheck RuntimeTreeCheck(const std::string& root, const JavaManifest& manifest);

// The chain as the cache files under one launcher directory hold it. Each
// file is read with LoadFromCache, silently (a file that does not decode
// counts as none), and never written. With keys, the trust state is read
// too (silently; one that cannot be read counts as empty), and a cache file
// whose bytes it does not record counts as none.
struct CachedChain {
  // The launcher manifest's and the runtime index's cache files as read: an
  // error when a file cannot be read, no record when it holds none.
  Result<std::optional<LauncherManifest>> launcher;
  Result<std::optional<MainJavaManifest>> index;
  // NamedRuntimes of the cached launcher manifest and index; empty unless
  // both are cached.
  std::vector<RuntimeSource> runtimes;
  // With keys, the trust state as read; nothing without keys.
  std::optional<TrustState> trust;
};

// Reads the chain's cache files under `launcher_dir` (see CachedChain), as a
// build with `signatures` trusts them (nullptr or no keys: every cache
// file). Safe to call from any thread.
CachedChain ReadCachedChain(const std::string& launcher_dir,
                            const SignaturePolicy* signatures = nullptr);

// The checks of the three trees (main runtime, legacy runtime, launcher) as
// the cached documents under `launcher_dir` describe them, for hashing
// ahead; a tree whose documents are not all cached and readable is left
// out. The cache files are read silently, and trusted as ReadCachedChain
// trusts them. Safe to call from any thread.
std::vector<TreeCheck> CachedTreeChecks(const std::string& launcher_dir,
                                        const SignaturePolicy* signatures = nullptr);

}  // namespace tb
