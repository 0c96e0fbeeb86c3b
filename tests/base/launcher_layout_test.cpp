#include "base/launcher_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace tb {
namespace {

// Every path of the layout for one directory and component: the e2e tests,
// the players' installs and the distributors' tools rely on these.
TEST(LauncherLayout, EachPathOfASampleDirectory) {
  const std::string dir = "/home/p/.local/share/brand";
  const std::string runtime_cache = RuntimeManifestCacheName("linux", "jre-main");
  const struct {
    const char* what;
    std::string path;
    std::string want;
  } cases[] = {
      {"launcher tree", LauncherRoot(dir), dir + "/launcher"},
      {"runtime tree", RuntimeRoot(dir, "jre-main", "linux"), dir + "/runtime/jre-main/linux"},
      {"launcher manifest cache", CacheFile(dir, kLauncherManifestCacheName),
       dir + "/.cache/launcher_manifest.json"},
      {"runtime index cache", CacheFile(dir, kJavaIndexCacheName),
       dir + "/.cache/main_java_manifest.json"},
      {"runtime manifest cache name", runtime_cache, "java_linux_jre-main.json"},
      {"runtime manifest cache", CacheFile(dir, runtime_cache),
       dir + "/.cache/java_linux_jre-main.json"},
      {"partials", PartialDir(dir), dir + "/.cache/partial"},
      {"log", StartLogFile(dir), dir + "/.bootstrap.log"},
      // The directory as stored may be relative or end in "/": joined and
      // cleaned, never doubled.
      {"relative directory", LauncherRoot("data/"), "data/launcher"},
      {"directory with a trailing slash", CacheFile(dir + "/", kJavaIndexCacheName),
       dir + "/.cache/main_java_manifest.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path, c.want) << c.what;
}

// Each own path's depth leaves exactly the launcher directory above it.
TEST(LauncherLayout, DepthsLeaveTheLauncherDirectory) {
  const std::string dir = "/home/p/brand";
  auto above = [](std::string path, int depth) {
    for (int i = 0; i < depth; ++i) path.resize(path.rfind('/'));
    return path;
  };
  EXPECT_EQ(above(CacheFile(dir, kLauncherManifestCacheName), kCacheFileDepth), dir);
  EXPECT_EQ(above(CacheFile(dir, kTrustStateName), kCacheFileDepth), dir);
  EXPECT_EQ(above(PartialDir(dir), kPartialDirDepth), dir);
  EXPECT_EQ(above(StartLogFile(dir), kStartLogDepth), dir);
}

}  // namespace
}  // namespace tb
