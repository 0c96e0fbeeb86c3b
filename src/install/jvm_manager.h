// The two Java runtimes: the main one, which runs the launcher, and the legacy
// one, which is only kept installed. Both are one implementation; the face
// chosen at construction decides which component of the launcher manifest's
// "jre" block a manager serves and which error values it reports.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "install/downloadable.h"
#include "install/install_check.h"
#include "manifests/cached_fetch.h"
#include "manifests/manifests.h"

namespace tb {

// Lookup failures in the runtime index. Each pair shares its text; Error::Is
// tells the main face's value from the legacy face's.
extern const NamedError ErrNoJavaForOs;               // "no java found for this os"
extern const NamedError ErrNoJavaForOsLegacy;         // same text
extern const NamedError ErrNoJavaVersionForOs;        // "java version for this os doesn't
                                                      //  include the required component"
extern const NamedError ErrNoJavaVersionForOsLegacy;  // same text

enum class JvmFace { kMain, kLegacy };

class Prehash;

// The runtime index key of this platform.
inline constexpr const char* kJavaOs = "linux";

class JvmManager {
 public:
  // The install root: the launcher directory joined with "runtime", the
  // component and Os().
  std::string GetPath() const;

  // Checks the runtime tree against the runtime manifest's files, in key
  // order: the root is not created beforehand, "directory" entries are
  // created, "file" entries are compared by SHA-1 and intact executable ones
  // get 0777 less the umask, other types are only kept from removal, and
  // unlisted files are pruned, each announced to `removed`. Returns the
  // records to download (Sha1 and Executable filled, and Lzma when the
  // entry offers an "lzma" download with a url and a sha1); fails as the
  // installation check does, e.g. "lstat <root>: no such file or directory"
  // when no entry made the root. Digests that `prehash` holds for this tree
  // stand in where they provably still hold (see RunInstallationCheck).
  // ValidateInstallationLegacy is the same operation under the legacy face's
  // name. Worker thread only.
  Result<std::vector<Downloadable>> ValidateInstallation(const LineSink& removed,
                                                         const Prehash* prehash = nullptr) const;
  Result<std::vector<Downloadable>> ValidateInstallationLegacy(
      const LineSink& removed, const Prehash* prehash = nullptr) const {
    return ValidateInstallation(removed, prehash);
  }

  // The runtime index key of this platform: "linux".
  const std::string& Os() const { return os_; }
  // The component this manager serves.
  const std::string& Component() const;

 private:
  friend Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                             LauncherJavaManifest jre, MainJavaManifest index,
                                             const FetchOptions& fetch,
                                             const FetchedAhead<JavaManifest>& ahead);
  JvmManager(JvmFace face, LauncherJavaManifest jre, std::string launcher_dir)
      : face_(face), launcher_manifest_(std::move(jre)), launcher_dir_(std::move(launcher_dir)) {}

  JvmFace face_;
  MainJavaManifest cached_main_manifest_;
  JavaManifest cached_version_manifest_;
  LauncherJavaManifest launcher_manifest_;
  std::string os_ = kJavaOs;
  std::string launcher_dir_;
};

// The legacy runtime's manager is the same type, made with the legacy face.
using JvmManagerLegacy = JvmManager;

// The runtime index's cache file: <launcher_dir>/.cache/main_java_manifest.json.
std::string JavaIndexCache(const std::string& launcher_dir);

// Fetches the runtime index from jre.ManifestURL through its cache file with
// GetOrCached, `fetch` and what `ahead` holds. One index serves both
// runtimes. A failed fetch is returned unchanged.
Result<MainJavaManifest> FetchJavaIndex(const std::string& launcher_dir,
                                        const LauncherJavaManifest& jre, const FetchOptions& fetch,
                                        const FetchedAhead<MainJavaManifest>& ahead = {});

// The root of `component`'s runtime tree: <launcher_dir>/runtime/<component>/linux.
std::string RuntimeRoot(const std::string& launcher_dir, const std::string& component);

// Where one runtime's manifest comes from, and where its tree lies.
struct RuntimeSource {
  std::string url;    // the runtime manifest's address
  std::string cache;  // its cache file
  std::string root;   // the runtime tree's root
};

// Finds `face`'s component (jre.Component or jre.ComponentLegacy) in the
// runtime index `index`:
//  1. looks up "linux" (else ErrNoJavaForOs / ErrNoJavaForOsLegacy), then the
//     component in it (else ErrNoJavaVersionForOs / ErrNoJavaVersionForOsLegacy);
//  2. refuses a component that is not a single path element ("", ".", "..",
//     or holding "/"), one that the file system cannot hold in a name (a
//     control character, or a cache file name longer than 255 bytes: see
//     PathFault), and an empty version list, each with a text naming the
//     component, quoted with QuoteText;
//  3. gives the first version's manifest URL, the cache file
//     <launcher_dir>/.cache/java_linux_<component>.json and the tree's root.
Result<RuntimeSource> FindRuntime(JvmFace face, const std::string& launcher_dir,
                                  const LauncherJavaManifest& jre, const MainJavaManifest& index);

// The check of the runtime tree at `root` that `manifest` describes (see
// JvmManager::ValidateInstallation), without running it.
TreeCheck RuntimeTreeCheck(const std::string& root, const JavaManifest& manifest);

// Makes the manager of `face`'s component, its tree under the launcher
// directory `launcher_dir`, from the runtime index `index`: finds the
// component with FindRuntime (a failure is returned unchanged), then fetches
// the runtime manifest through its cache file with GetOrCached, `fetch` and
// what `ahead` holds (a failure is returned unchanged). Worker thread only.
Result<JvmManager> GetJvmManagerFor(JvmFace face, const std::string& launcher_dir,
                                    LauncherJavaManifest jre, MainJavaManifest index,
                                    const FetchOptions& fetch,
                                    const FetchedAhead<JavaManifest>& ahead = {});

// GetJvmManagerFor with the main face: the component jre.Component.
Result<JvmManager> GetJvmManager(const std::string& launcher_dir, LauncherJavaManifest jre,
                                 MainJavaManifest index, const FetchOptions& fetch,
                                 const FetchedAhead<JavaManifest>& ahead = {});

// GetJvmManagerFor with the legacy face: the component jre.ComponentLegacy.
Result<JvmManagerLegacy> GetJvmManagerLegacy(const std::string& launcher_dir,
                                             LauncherJavaManifest jre, MainJavaManifest index,
                                             const FetchOptions& fetch,
                                             const FetchedAhead<JavaManifest>& ahead = {});

}  // namespace tb
