/*
 * Runs the launcher manager and the runtime managers against a test server and a temporary
 * directory. Making a manager fetches its manifest into `.cache`; its check then compares the tree
 * under the manager's root with that manifest, makes listed directories, removes strays and
 * returns records of what has to be downloaded. A runtime needs one step more, because the address
 * of its manifest is looked up in an index fetched before it. Routes therefore have to be set
 * before a manager is made, and files on disk placed before its check runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "install/jvm_manager.h"
#include "install/launcher_manager.h"
#include "manifests/cached_fetch.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using testing::ModeOf;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

// Keeps the order of the records, so a comparison with ElementsAre tests the order of the check's
// result as well as its content.
std::vector<std::string> Paths(const std::vector<Downloadable>& records) {
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r.Path);
  return paths;
}

// Names whatever lies directly in `.cache`, so a comparison with the full list also shows that no
// other document and no leftover file is there. The directory has to exist, or the iterator
// throws.
std::vector<std::string> CacheFiles(const std::string& launcher_dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(launcher_dir + "/.cache")) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator gives its entries in no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so no cache file, route or request count carries
// over from one test to the next.
class Managers : public ::testing::Test {
 protected:
  Managers() { fetch_.user_agent = "Brand (TarvolinBootstrap v1, linux, amd64)"; }

  // A runtime index offering `component` (and "legacy") under "linux"; the
  // second version of each list must never be fetched.
  std::string Index(const std::string& component) const {
    // For "main" this gives a list of two versions, whose first address ends in "/main.json" and
    // whose second ends in "/never.json".
    auto versions = [&](const std::string& name) {
      return R"([{"manifest":{"sha1":"","size":0,"url":")" + server_.Url("/" + name + ".json") +
             R"("}},{"manifest":{"url":")" + server_.Url("/never.json") + R"("}}])";
    };
    // Whatever `component` is called, its list leads to "/main.json". The empty list under
    // "windows" would make a lookup under the wrong system fail.
    return R"({"windows":{"main":[]},"linux":{")" + component + R"(":)" + versions("main") +
           R"(,"legacy":)" + versions("legacy") + "}}";
  }

  // The fields are filled by position: address of the index, component of the main face, component
  // of the legacy face.
  LauncherJavaManifest Jre(std::string component = "main") const {
    return {server_.Url("/index.json"), std::move(component), "legacy"};
  }

  std::string At(const std::string& rel) const { return dir_ / rel; }

  // The manager of `face` as a start makes it: the index fetched, then the
  // runtime manifest.
  Result<JvmManager> Jvm(JvmFace face, const LauncherJavaManifest& jre) {
    // An error of the index is handed on as it is, so a caller sees one Result whichever of the
    // two fetches failed. The index is moved into the manager; a test that shares one index
    // between both faces has to call the steps itself.
    auto index = FetchJavaIndex(dir_.path(), jre, fetch_);
    if (!index) return Fail(index.error());
    return GetJvmManagerFor(face, dir_.path(), jre, std::move(*index), fetch_);
  }

  // Stands for the launcher directory: `.cache`, `launcher` and `runtime` all lie below it.
  TempDir dir_;
  TestServer server_;
  FetchOptions fetch_;
};

// Covers the three outcomes for a file in one pass: an intact one is left alone, a missing one
// gets a record, and an unlisted one is removed with a line written about it.
TEST_F(Managers, LauncherManagerFetchesItsManifestAndChecksTheLauncherTree) {
  server_.Route("/latest.json", R"({"version":"7","main_class":"x.Main","files":[
      {"type":"directory","path":"lib"},
      {"type":"classpath","path":"lib/launcher.jar","hash":")" +
                                    Sha256Hex("jar") +
                                    R"(","url":"u1","size":3},
      {"type":"file","path":"lib/missing.txt","hash":")" +
                                    Sha256Hex("m") +
                                    R"(","url":"u2","size":1}],
      "jre":{"manifest":"i","component":"c","componentLegacy":"l"}})");
  // The content has the digest and the 3 bytes the manifest gives, so this file must yield no
  // record; the next one is in no entry and is a stray.
  WriteFile(At("launcher/lib/launcher.jar"), "jar");
  WriteFile(At("launcher/old.jar"), "old");

  auto manager = GetLauncherManager(dir_.path(), server_.Url("/latest.json"), fetch_);
  ASSERT_TRUE(manager) << manager.error().text();
  EXPECT_EQ(manager->Manifest().MainClass, "x.Main");
  EXPECT_EQ(manager->Manifest().Java.ComponentLegacy, "l");
  EXPECT_EQ(manager->GetPath(), At("launcher"));
  // Making the launcher manager caches its own manifest and nothing else: the index named under
  // "jre" is left to a later step.
  EXPECT_THAT(CacheFiles(dir_.path()), ElementsAre("launcher_manifest.json"));

  std::string out;
  auto records = manager->ValidateInstallation(
      [&out](std::string_view line) { out.append(line).push_back('\n'); });
  ASSERT_TRUE(records) << records.error().text();
  // Launcher manifests carry SHA-256, so the SHA-1 field stays empty, and there is no compressed
  // form.
  Downloadable want{"u2",        At("launcher/lib/missing.txt"), "", Sha256Hex("m"), 1, false,
                    std::nullopt};
  EXPECT_THAT(*records, ElementsAre(want));
  EXPECT_EQ(out, "File / dir " + At("launcher/old.jar") + " should not exist. Removing it.\n");
  EXPECT_TRUE(Exists(At("launcher/lib/launcher.jar")));
}

// A null list counts as an empty one. With no directory entry to make the root, it is still there
// afterwards, unlike a runtime's root, whose absence ends the check when the manifest lists no
// directory.
TEST_F(Managers, LauncherManagerCreatesItsRootForAnEmptyList) {
  server_.Route("/latest.json", R"({"files":null})");
  auto manager = GetLauncherManager(dir_.path(), server_.Url("/latest.json"), fetch_);
  ASSERT_TRUE(manager) << manager.error().text();
  auto records = manager->ValidateInstallation({});
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_TRUE(records->empty());
  EXPECT_TRUE(std::filesystem::is_directory(At("launcher")));
}

// No server here: nothing is fetched, and a test server must not be left
// without a request (its shutdown can miss an accept loop that never started).
TEST(ManagersOffline, FailedFetchIsReturnedUnchanged) {
  // The empty address makes each fetch below fail without a request being sent to any server.
  TempDir dir;
  const FetchOptions fetch;
  auto manager = GetLauncherManager(dir.path(), "", fetch);
  ASSERT_FALSE(manager);
  // The same fetch without a manager around it gives the text to compare with, so any prefix a
  // manager added would show.
  auto direct = GetOrCached<LauncherManifest>(fetch, dir / ".cache/launcher_manifest.json", "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(manager.error().text(), direct.error().text());

  // The index is cached under another file name, yet the text has to be the same.
  auto index = FetchJavaIndex(dir.path(), {"", "main", "legacy"}, fetch);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().text(), direct.error().text());
}

// One index serves both faces, and each face then fetches the manifest of its own component and
// checks a root of its own.
TEST_F(Managers, RuntimeManagersShareTheIndexAndFetchTheirOwnManifest) {
  server_.Route("/index.json", Index("main"));
  server_.Route("/main.json", R"({"files":{
      "bin":{"type":"directory"},
      "bin/java":{"type":"file","executable":true,
                  "downloads":{"raw":{"sha1":")" +
                                  Sha1Hex("java") + R"(","size":4,"url":"uj"}}}}})");
  server_.Route("/legacy.json", R"({"files":{
      "lib":{"type":"directory"},
      "lib/rt":{"type":"file","downloads":{"raw":{"sha1":")" +
                                    Sha1Hex("rt") + R"(","size":2,"url":"ur"}}}}})");

  auto index = FetchJavaIndex(dir_.path(), Jre(), fetch_);
  ASSERT_TRUE(index) << index.error().text();
  auto main = GetJvmManager(dir_.path(), Jre(), *index, fetch_);
  ASSERT_TRUE(main) << main.error().text();
  auto legacy = GetJvmManagerLegacy(dir_.path(), Jre(), *index, fetch_);
  ASSERT_TRUE(legacy) << legacy.error().text();

  // A count of 1 shows that neither manager fetched the index again, and 0 for "/never.json" that
  // the lookup took the first version of the list.
  EXPECT_EQ(server_.Count("/index.json"), 1u);
  EXPECT_EQ(server_.Count("/main.json"), 1u);
  EXPECT_EQ(server_.Count("/legacy.json"), 1u);
  EXPECT_EQ(server_.Count("/never.json"), 0u);
  EXPECT_THAT(CacheFiles(dir_.path()), ElementsAre("java_linux_legacy.json", "java_linux_main.json",
                                                   "main_java_manifest.json"));

  // A runtime's root is `runtime/<component>/<os>`, so the two faces cannot remove each other's
  // files as strays.
  EXPECT_EQ(main->Os(), "linux");
  EXPECT_EQ(main->GetPath(), At("runtime/main/linux"));
  EXPECT_EQ(legacy->GetPath(), At("runtime/legacy/linux"));

  // Nothing of this tree is on disk yet. The "bin" entry has the directory made, and the root with
  // it, so the walk finds a root and the missing file becomes a record.
  auto main_records = main->ValidateInstallation({});
  ASSERT_TRUE(main_records) << main_records.error().text();
  // Runtime manifests carry SHA-1, so here the SHA-256 field is the empty one.
  Downloadable want{"uj",        At("runtime/main/linux/bin/java"), Sha1Hex("java"), "", 4, true,
                    std::nullopt};
  EXPECT_THAT(*main_records, ElementsAre(want));
  auto legacy_records = legacy->ValidateInstallationLegacy({});
  ASSERT_TRUE(legacy_records) << legacy_records.error().text();
  EXPECT_THAT(Paths(*legacy_records), ElementsAre(At("runtime/legacy/linux/lib/rt")));
}

// A file's compressed form goes into its record only when it has both an
// address and a digest; the record's own fields stay those of "raw", and the
// cache file carries the "lzma" member as the document gave it.
TEST_F(Managers, RuntimeRecordsOfferTheCompressedFormOnlyWithAnAddressAndADigest) {
  // Each file's "raw" names the file itself; "lzma" is as given.
  const std::pair<std::string, std::string> files[] = {
      {"both", R"({"sha1":"5d","size":9,"url":"l"})"},
      {"no-sha1", R"({"size":9,"url":"l"})"},
      {"no-url", R"({"sha1":"5d","size":9})"},
      {"null", "null"},
  };
  // The empty path is the root itself. Its directory entry has the root made before the walk, and
  // as the first member it lets each file below start with a comma.
  std::string manifest = R"({"files":{"":{"type":"directory"})";
  for (const auto& [name, lzma] : files) {
    // For "null" this appends a file whose "raw" has size 4 and the address "u-null", followed by
    // "lzma":null. The closing braces end "downloads" and the file; those of "files" and of the
    // document are added at the route.
    manifest += ",\"" + name + R"(":{"type":"file","downloads":{"raw":{"sha1":")" + Sha1Hex(name) +
                R"(","size":)" + std::to_string(name.size()) + R"(,"url":"u-)" + name +
                R"("},"lzma":)" + lzma + "}}";
  }
  server_.Route("/index.json", Index("main"));
  server_.Route("/main.json", manifest + "}}");

  auto main = Jvm(JvmFace::kMain, Jre());
  ASSERT_TRUE(main) << main.error().text();
  auto records = main->ValidateInstallation({});
  ASSERT_TRUE(records) << records.error().text();

  // Asserted rather than expected, because the records are indexed below.
  ASSERT_THAT(Paths(*records),
              ElementsAre(At("runtime/main/linux/both"), At("runtime/main/linux/no-sha1"),
                          At("runtime/main/linux/no-url"), At("runtime/main/linux/null")));
  // Size is 4, the length of "both", and not the 9 of the compressed form, which stays inside
  // Lzma.
  const Downloadable want{.Url = "u-both",
                          .Path = At("runtime/main/linux/both"),
                          .Sha1 = Sha1Hex("both"),
                          .Sha256 = "",
                          .Size = 4,
                          .Executable = false,
                          .Lzma = CompressedDownload{"l", "5d", 9}};
  EXPECT_EQ((*records)[0], want);
  for (std::size_t i = 1; i < records->size(); ++i) EXPECT_FALSE((*records)[i].Lzma) << i;
  // The document was served without spaces and with "raw" first. The cache file holds it indented,
  // and the comma after "lzma" shows that another member follows.
  EXPECT_THAT(testing::ReadFile(At(".cache/java_linux_main.json")),
              ::testing::HasSubstr(R"("lzma": {
          "sha1": "5d",
          "size": 9,
          "url": "l"
        },)"));
}

// An entry that is neither a file nor a directory still counts as listed: what lies at its path is
// kept, and nothing is made or reported when the path is empty. The entry for "lib" comes after
// its children, so the order in the document does not matter either.
TEST_F(Managers, RuntimeCheckSetsBitsAndKeepsOtherTypes) {
  server_.Route("/index.json", Index("main"));
  server_.Route("/main.json", R"({"files":{
      "bin/java":{"type":"file","executable":true,
                  "downloads":{"raw":{"sha1":")" +
                                  Sha1Hex("java") +
                                  R"(","size":4,"url":"uj"}}},
      "lib/link":{"type":"link"},
      "lib/absent":{"type":"link"},
      "lib":{"type":"directory"}}})");
  WriteFile(At("runtime/main/linux/bin/java"), "java");
  WriteFile(At("runtime/main/linux/lib/link"), "kept");
  ::chmod(At("runtime/main/linux/bin/java").c_str(), 0600);

  auto main = Jvm(JvmFace::kMain, Jre());
  ASSERT_TRUE(main) << main.error().text();
  // Fixed so that the mode expected below does not depend on the umask the tests are started with.
  ScopedUmask mask(022);
  auto records = main->ValidateInstallation({});
  ASSERT_TRUE(records) << records.error().text();
  // The content is intact, so wrong permission bits are put right in place and cost no download.
  EXPECT_TRUE(records->empty());
  struct stat st;
  ASSERT_EQ(::stat(At("runtime/main/linux/bin/java").c_str(), &st), 0);
  // The mask drops the file type from st_mode and leaves the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(Exists(At("runtime/main/linux/lib/link")));
  EXPECT_FALSE(Exists(At("runtime/main/linux/lib/absent")));
}

// The manager itself is made without trouble; the failure comes from the check. No entry is a
// directory, so nothing makes the root before the walk looks at it.
TEST_F(Managers, RuntimeWithoutDirectoryEntriesFailsOnTheMissingRoot) {
  server_.Route("/index.json", Index("main"));
  server_.Route("/main.json", R"({"files":{"bin/java":{"type":"file",
      "downloads":{"raw":{"sha1":"x","size":1,"url":"u"}}}}})");
  auto main = Jvm(JvmFace::kMain, Jre());
  ASSERT_TRUE(main) << main.error().text();
  auto records = main->ValidateInstallation({});
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().text(),
            "lstat " + At("runtime/main/linux") + ": no such file or directory");
}

// Each case runs for both faces. The lookup of the component comes before the check of its name:
// an empty component without a member is reported as missing, one with a member as a bad path
// element.
TEST_F(Managers, IndexLookupFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string index;
    std::string component;
    const NamedError* main;    // expected error value of the main face, or
    const NamedError* legacy;  // of the legacy face; null: `text` below
    std::string text;
  };
  const std::string version = R"([{"manifest":{"url":")" + server_.Url("/main.json") + R"("}}])";
  // The 240-byte component would fit into a path by itself, but "java_linux_" and ".json" add 11
  // and 5 bytes, and 256 is one over the limit. The NUL case gives its length of 3 because a
  // string built from the bare literal would end at "..".
  const Case cases[] = {
      {"no linux member", R"({"windows":{"main":)" + version + "}}", "main", &ErrNoJavaForOs,
       &ErrNoJavaForOsLegacy, "no java found for this os"},
      {"absent index", "null", "main", &ErrNoJavaForOs, &ErrNoJavaForOsLegacy,
       "no java found for this os"},
      {"no component", R"({"linux":{"other":)" + version + "}}", "main", &ErrNoJavaVersionForOs,
       &ErrNoJavaVersionForOsLegacy,
       "java version for this os doesn't include the required component"},
      {"empty component, no member", R"({"linux":{"main":)" + version + "}}", "",
       &ErrNoJavaVersionForOs, &ErrNoJavaVersionForOsLegacy,
       "java version for this os doesn't include the required component"},
      {"empty list", R"({"linux":{"main":[]}})", "main", nullptr, nullptr,
       "java version list for component \"main\" is empty"},
      {"null list", R"({"linux":{"main":null}})", "main", nullptr, nullptr,
       "java version list for component \"main\" is empty"},
      {"dot-dot", R"({"linux":{"..":)" + version + "}}", "..", nullptr, nullptr,
       "java component \"..\" is not a single path element"},
      {"dot", R"({"linux":{".":)" + version + "}}", ".", nullptr, nullptr,
       "java component \".\" is not a single path element"},
      {"slash", R"({"linux":{"a/b":)" + version + "}}", "a/b", nullptr, nullptr,
       "java component \"a/b\" is not a single path element"},
      {"empty component with a member", R"({"linux":{"":)" + version + "}}", "", nullptr, nullptr,
       "java component \"\" is not a single path element"},
      // A NUL once cut the runtime's root short at "runtime/..".
      {"NUL", R"({"linux":{"..\u0000":)" + version + "}}", std::string("..\0", 3), nullptr, nullptr,
       R"(java component "..\x00" holds a control character)"},
      {"line feed", R"({"linux":{"a\nb":)" + version + "}}", "a\nb", nullptr, nullptr,
       R"(java component "a\nb" holds a control character)"},
      {"cache file name too long",
       R"({"linux":{")" + std::string(240, 'c') + R"(":)" + version + "}}", std::string(240, 'c'),
       nullptr, nullptr,
       "java component \"" + std::string(240, 'c') + "\" has an element longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("/index.json", c.index);
    // Counts have to start at zero for each case, since the server is shared by all of them.
    server_.ClearRequests();
    // The other face's component is "x", which no index here offers, so a lookup that read the
    // wrong field would report a missing component.
    auto main = Jvm(JvmFace::kMain, {server_.Url("/index.json"), c.component, "x"});
    auto legacy = Jvm(JvmFace::kLegacy, {server_.Url("/index.json"), "x", c.component});
    ASSERT_FALSE(main);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(main.error().text(), c.text);
    EXPECT_EQ(legacy.error().text(), c.text);
    // Both faces give the same text, so the error value alone tells them apart.
    if (c.main) {
      EXPECT_TRUE(main.error().Is(*c.main));
      EXPECT_FALSE(main.error().Is(*c.legacy));
      EXPECT_TRUE(legacy.error().Is(*c.legacy));
      EXPECT_FALSE(legacy.error().Is(*c.main));
    }
    // Nothing past the index is fetched or named.
    EXPECT_EQ(server_.Count("/main.json"), 0u);
    // `.cache` is not emptied between cases, so a manifest cached by an earlier case would show
    // here too.
    EXPECT_THAT(CacheFiles(dir_.path()), ElementsAre("main_java_manifest.json"));
  }
}

}  // namespace
}  // namespace tb
