/*
 * Checks that the chain of documents read back from the cache is the one the managers fetched. The
 * launcher manifest names the index, the index names a manifest for each runtime, and each
 * manifest describes a tree. The managers have to run first, because they fill `.cache`;
 * ReadCachedChain and CachedTreeChecks are then given nothing but the directory and have to find
 * the same addresses, cache files and roots.
 */
#include "install/start_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/jvm_manager.h"
#include "install/launcher_manager.h"
#include "install/prehash.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Exists;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestServer;

// Keeps the order of the checks, which the tests compare too: main runtime, legacy runtime,
// launcher.
std::vector<std::string> Roots(const std::vector<TreeCheck>& checks) {
  std::vector<std::string> roots;
  for (const TreeCheck& check : checks) roots.push_back(check.params.root);
  return roots;
}

// A distribution whose documents the managers fetch and cache, as the
// stages of a start do; the work ahead then reads the same chain from the
// cache files.
class StartChain : public ::testing::Test {
 protected:
  // `index_` can be served here because members are initialised before the constructor's body
  // runs.
  StartChain() {
    server_.Route("/latest.json", R"({"main_class":"x.Main","files":[
        {"type":"classpath","path":"lib/launcher.jar","hash":")" +
                                      Sha256Hex("jar") + R"(","url":"uj","size":3}],
        "jre":{"manifest":")" + server_.Url("/index.json") +
                                      R"(","component":"main","componentLegacy":"legacy"}})");
    server_.Route("/index.json", index_);
    // The digest is taken from the component's name, so the two runtime manifests differ.
    for (const char* name : {"main", "legacy"}) {
      server_.Route(std::string("/") + name + ".json",
                    R"({"files":{"bin":{"type":"directory"},"bin/java":{"type":"file",
                        "downloads":{"raw":{"sha1":")" +
                        Sha1Hex(name) + R"(","size":4,"url":"u"}}}}})");
    }
  }

  std::string At(const std::string& rel) const { return dir_ / rel; }

  TempDir dir_;
  TestServer server_;
  // Has to stay below `server_`, whose address it uses while it is initialised. It is kept as a
  // member so that a test can put the usual index back after serving another.
  const std::string index_ = R"({"linux":{"main":[{"manifest":{"url":")" +
                             server_.Url("/main.json") + R"("}}],"legacy":[{"manifest":{"url":")" +
                             server_.Url("/legacy.json") + R"("}}]}})";
  FetchOptions fetch_;
};

// What the stages fetch, cache and check is what the work ahead reads back:
// the same addresses, cache files and roots, and checks that a manager's
// check finds hashed ahead (same root, same digest).
TEST_F(StartChain, StagesAndTheWorkAheadReadTheSameChain) {
  auto launcher = GetLauncherManager(dir_.path(), server_.Url("/latest.json"), fetch_);
  ASSERT_TRUE(launcher) << launcher.error().text();
  // Refers into `launcher`, which has to outlive it.
  const LauncherJavaManifest& jre = launcher->Manifest().Java;
  auto index = FetchJavaIndex(dir_.path(), jre, fetch_);
  ASSERT_TRUE(index) << index.error().text();
  auto main = GetJvmManager(dir_.path(), jre, *index, fetch_);
  ASSERT_TRUE(main) << main.error().text();
  auto legacy = GetJvmManagerLegacy(dir_.path(), jre, *index, fetch_);
  ASSERT_TRUE(legacy) << legacy.error().text();

  CachedChain cached = ReadCachedChain(dir_.path());
  // There are two levels here: the outer one is empty when the cache file could not be read, and
  // the inner one has to be set before its fields are used.
  ASSERT_TRUE(cached.launcher && *cached.launcher);
  EXPECT_EQ((*cached.launcher)->Java.ManifestURL, server_.Url("/index.json"));
  ASSERT_TRUE(cached.index && *cached.index);
  // Each source holds the address of the manifest, its cache file and the root of the tree, main
  // before legacy.
  const std::vector<RuntimeSource> want = {
      {server_.Url("/main.json"), At(".cache/java_linux_main.json"), main->GetPath()},
      {server_.Url("/legacy.json"), At(".cache/java_linux_legacy.json"), legacy->GetPath()}};
  EXPECT_EQ(cached.runtimes, want);
  for (const RuntimeSource& source : cached.runtimes) EXPECT_TRUE(Exists(source.cache));

  const std::vector<TreeCheck> checks = CachedTreeChecks(dir_.path());
  EXPECT_EQ(Roots(checks),
            (std::vector<std::string>{main->GetPath(), legacy->GetPath(), launcher->GetPath()}));
  // The lookup goes by root and kind of digest: SHA-1 for runtimes, SHA-256 for the launcher. This
  // test puts no file into the trees, so a match does not depend on their content.
  const Prehash prehash(checks);
  EXPECT_NE(prehash.For(main->GetPath(), DigestKind::kSha1), nullptr);
  EXPECT_NE(prehash.For(legacy->GetPath(), DigestKind::kSha1), nullptr);
  EXPECT_NE(prehash.For(launcher->GetPath(), DigestKind::kSha256), nullptr);
}

// A tree is hashed ahead only when every document that leads to it is cached
// and readable; a cache file that cannot be read leaves out what it names.
TEST_F(StartChain, CachedChecksLeaveOutTreesWhoseDocumentsAreNotAllCached) {
  // Made once, for the addresses and components that each case uses; the manager made again inside
  // the loop is there to refill the cache.
  auto launcher = GetLauncherManager(dir_.path(), server_.Url("/latest.json"), fetch_);
  ASSERT_TRUE(launcher) << launcher.error().text();
  const std::string main_root = At("runtime/main/linux");
  const std::string legacy_root = At("runtime/legacy/linux");
  const std::string launcher_root = At("launcher");
  const struct {
    const char* name;
    std::string index;       // the index served, or "" for the usual one
    std::string unreadable;  // a cache file made a directory, or ""
    std::string removed;     // a cache file removed, or ""
    std::vector<std::string> roots;
    bool launcher_readable;
  } cases[] = {
      {"all cached", "", "", "", {main_root, legacy_root, launcher_root}, true},
      {"legacy runtime manifest missing",
       "",
       "",
       "java_linux_legacy.json",
       {main_root, launcher_root},
       true},
      {"main runtime manifest unreadable",
       "",
       "java_linux_main.json",
       "",
       {legacy_root, launcher_root},
       true},
      {"index without the legacy component",
       R"({"linux":{"main":[{"manifest":{"url":")" + server_.Url("/main.json") + R"("}}]}})",
       "",
       "",
       {main_root, launcher_root},
       true},
      {"index missing", "", "", "main_java_manifest.json", {launcher_root}, true},
      {"launcher manifest unreadable", "", "launcher_manifest.json", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache, or a document left by the case before could stand in
    // for one that should be absent.
    std::filesystem::remove_all(At(".cache"));
    ASSERT_TRUE(GetLauncherManager(dir_.path(), server_.Url("/latest.json"), fetch_));
    const LauncherJavaManifest& jre = launcher->Manifest().Java;
    // The route has to be set before the fetch below, which writes the case's index into the
    // cache.
    server_.Route("/index.json", c.index.empty() ? index_ : c.index);
    auto index = FetchJavaIndex(dir_.path(), jre, fetch_);
    ASSERT_TRUE(index) << index.error().text();
    // The results are dropped because a failure is part of one case: with no legacy component in
    // the index, that manager cannot be made and leaves no manifest behind.
    for (JvmFace face : {JvmFace::kMain, JvmFace::kLegacy}) {
      (void)GetJvmManagerFor(face, dir_.path(), jre, *index, fetch_);
    }
    if (!c.removed.empty()) {
      ASSERT_EQ(::unlink(At(".cache/" + c.removed).c_str()), 0);
    }
    if (!c.unreadable.empty()) {
      // A directory in place of the file makes reading fail even for root, whom permission bits
      // would not stop. The file has to go first, since mkdir fails on an existing path.
      ASSERT_EQ(::unlink(At(".cache/" + c.unreadable).c_str()), 0);
      ASSERT_EQ(::mkdir(At(".cache/" + c.unreadable).c_str(), 0755), 0);
    }
    // A loss carries down the chain. Without the index both runtimes drop out although their
    // manifests are still cached, and without the launcher manifest no tree is left.
    EXPECT_EQ(Roots(CachedTreeChecks(dir_.path())), c.roots);
    EXPECT_EQ(ReadCachedChain(dir_.path()).launcher.has_value(), c.launcher_readable);
  }
}

}  // namespace
}  // namespace tb
