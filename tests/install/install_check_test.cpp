#include "install/install_check.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "install/look.h"
#include "install/prehash.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;

ManifestEntry Dir(std::string path) {
  ManifestEntry entry{.type = "directory", .file = {}};
  entry.file.Path = std::move(path);
  return entry;
}

// A file entry whose digest stands in the field its length tells: 64
// characters for SHA-256, any other for SHA-1 (as the check's kind must be).
ManifestEntry File(std::string path, std::string digest, bool executable = false,
                   std::string type = "file") {
  ManifestEntry entry{.type = std::move(type), .file = {}};
  entry.file.Url = "https://dist.example/" + path;
  entry.file.Path = std::move(path);
  entry.file.Expected(digest.size() == 64 ? DigestKind::kSha256 : DigestKind::kSha1) =
      std::move(digest);
  entry.file.Size = 42;
  entry.file.Executable = executable;
  return entry;
}

CheckParams RuntimeParams(std::string root, unsigned threads = 0) {
  return {std::move(root), false, {"file"}, DigestKind::kSha1, true, threads, {}};
}

CheckParams LauncherParams(std::string root) {
  return {std::move(root), true, {"file", "classpath"}, DigestKind::kSha256, false, 0, {}};
}

struct Outcome {
  Result<std::vector<Downloadable>> result;
  std::string out;  // standard output during the check
};

Outcome Check(const CheckParams& params, const std::vector<ManifestEntry>& entries) {
  std::string out;
  auto result = RunInstallationCheck(
      params, entries, [&out](std::string_view line) { out.append(line).push_back('\n'); });
  return {std::move(result), std::move(out)};
}

// A removal line as the check hands it over, with a line feed added.
std::string Line(const std::string& path) {
  return "File / dir " + path + " should not exist. Removing it.\n";
}

std::vector<std::string> Paths(const std::vector<Downloadable>& records) {
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r.Path);
  return paths;
}

bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }

void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

class InstallCheck : public ::testing::Test {
 protected:
  std::string R() const { return tmp_ / "root"; }
  std::string At(const std::string& rel) const { return R() + "/" + rel; }

  TempDir tmp_;
};

TEST_F(InstallCheck, IntactTreeGivesNoRecordAndNoLine) {
  WriteFile(At("bin/java"), "java");
  WriteFile(At("lib/modules"), "modules");
  ::mkdir(At("empty").c_str(), 0755);
  Outcome o = Check(RuntimeParams(R()), {Dir("bin"), File("bin/java", Sha1Hex("java"), true),
                                         Dir("lib"), File("lib/modules", Sha1Hex("modules"))});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(*o.result, IsEmpty());
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(IsDir(At("empty")));  // unlisted directories stay
}

TEST_F(InstallCheck, DamagedFileIsListedAndKept) {
  WriteFile(At("bin/java"), "old java");
  Outcome o = Check(RuntimeParams(R()), {Dir("bin"), File("bin/java", Sha1Hex("java"), true)});
  ASSERT_TRUE(o.result) << o.result.error().text();
  Downloadable want{
      "https://dist.example/bin/java", At("bin/java"), Sha1Hex("java"), "", 42, true, std::nullopt};
  EXPECT_THAT(*o.result, ElementsAre(want));
  EXPECT_EQ(ReadFile(At("bin/java")), "old java");
  EXPECT_EQ(o.out, "");
}

TEST_F(InstallCheck, LauncherRecordsCarrySha256AndNeverExecutable) {
  WriteFile(At("launcher.jar"), "jar");
  ::chmod(At("launcher.jar").c_str(), 0600);
  Outcome o = Check(LauncherParams(R()), {File("launcher.jar", Sha256Hex("jar"), true, "classpath"),
                                          File("lib.jar", Sha256Hex("lib"), true, "classpath")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  Downloadable want{
      "https://dist.example/lib.jar", At("lib.jar"), "", Sha256Hex("lib"), 42, false, std::nullopt};
  EXPECT_THAT(*o.result, ElementsAre(want));
  EXPECT_EQ(ModeOf(At("launcher.jar")), 0600u);  // this check never sets bits
}

TEST_F(InstallCheck, LauncherRootIsCreatedFirst) {
  Outcome o = Check(LauncherParams(At("deep/launcher")), {});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_TRUE(IsDir(At("deep/launcher")));
}

// What stands at the file's path, against the expected digest.
enum class Standing { kMissing, kFile, kDirectory };

struct DigestCase {
  const char* name;
  Standing standing;
  std::string expected;
  bool damaged;
};

TEST_F(InstallCheck, DigestComparisonIsByteExact) {
  const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const DigestCase cases[] = {
      {"upper-case digest", Standing::kFile, upper, true},
      {"empty digest, missing file", Standing::kMissing, "", true},
      {"empty digest, readable file", Standing::kFile, "", true},
      // A directory opens but cannot be read: its digest text is empty too.
      {"empty digest, unreadable", Standing::kDirectory, "", false},
      {"directory where a file belongs", Standing::kDirectory, Sha1Hex("abc"), true},
      {"intact", Standing::kFile, Sha1Hex("abc"), false},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(R());
    ::mkdir(R().c_str(), 0755);
    if (c.standing == Standing::kFile) WriteFile(At("f"), "abc");
    if (c.standing == Standing::kDirectory) WriteFile(At("f/inner"), "x");
    Outcome o = Check(RuntimeParams(R()), {File("f", c.expected), File("f/inner", Sha1Hex("x"))});
    ASSERT_TRUE(o.result) << o.result.error().text();
    std::vector<std::string> want;
    if (c.damaged) want.push_back(At("f"));
    if (c.standing != Standing::kDirectory) want.push_back(At("f/inner"));
    EXPECT_EQ(Paths(*o.result), want);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Exists(At("f")), c.standing != Standing::kMissing);
  }
}

TEST_F(InstallCheck, StrayFilesAreRemovedDepthFirstInByteOrder) {
  WriteFile(At("a/sub/y"), "y");
  WriteFile(At("a/x"), "x");
  WriteFile(At("a/keep"), "keep");
  WriteFile(At("B"), "B");
  WriteFile(At("b"), "b");
  WriteFile(At("unlisted/only/z"), "z");
  Outcome o = Check(RuntimeParams(R()), {Dir("a"), File("a/keep", Sha1Hex("keep"))});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(*o.result, IsEmpty());
  EXPECT_EQ(o.out, Line(At("B")) + Line(At("a/sub/y")) + Line(At("a/x")) + Line(At("b")) +
                       Line(At("unlisted/only/z")));
  EXPECT_EQ(ReadFile(At("a/keep")), "keep");
  for (const char* gone : {"B", "a/sub/y", "a/x", "b", "unlisted/only/z"}) {
    EXPECT_FALSE(Exists(At(gone))) << gone;
  }
  // Directories stay, listed or not, even when left empty.
  for (const char* dir : {"a/sub", "unlisted/only"}) EXPECT_TRUE(IsDir(At(dir))) << dir;
}

TEST_F(InstallCheck, StraySymlinksAreRemovedButNeverTheirTargets) {
  WriteFile(tmp_ / "outside/file", "outside");
  WriteFile(At("data/content"), "content");
  ::mkdir(At("links").c_str(), 0755);
  Symlink(tmp_ / "outside/file", At("links/to-outside-file"));
  Symlink(tmp_ / "outside", At("links/to-outside-dir"));
  Symlink(At("data"), At("links/to-inside-dir"));
  Symlink(At("nowhere"), At("links/dangling"));
  Outcome o = Check(RuntimeParams(R()), {Dir("data"), File("data/content", Sha1Hex("content"))});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.out, Line(At("links/dangling")) + Line(At("links/to-inside-dir")) +
                       Line(At("links/to-outside-dir")) + Line(At("links/to-outside-file")));
  EXPECT_TRUE(std::filesystem::is_empty(At("links")));
  EXPECT_EQ(ReadFile(tmp_ / "outside/file"), "outside");
  EXPECT_EQ(ReadFile(At("data/content")), "content");
}

TEST_F(InstallCheck, NonDirectoryAtRootIsStrayUnlessListed) {
  struct Case {
    const char* name;
    bool listed;
  };
  for (Case c : {Case{"file", false}, Case{"listed file", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(R());
    WriteFile(R(), "root");
    std::vector<ManifestEntry> entries;
    if (c.listed) entries.push_back(File(".", Sha1Hex("root")));
    Outcome o = Check(RuntimeParams(R()), entries);
    ASSERT_TRUE(o.result) << o.result.error().text();
    EXPECT_THAT(*o.result, IsEmpty());
    EXPECT_EQ(o.out, c.listed ? "" : Line(R()));
    EXPECT_EQ(Exists(R()), c.listed);
  }
}

// Players move the launcher directory to another disk and leave a link: the
// root is followed once, and the walk works below it.
TEST_F(InstallCheck, RootThatIsALinkToADirectoryIsFollowed) {
  WriteFile(tmp_ / "moved/bin/java", "java");
  WriteFile(tmp_ / "moved/stray", "stray");
  Symlink(tmp_ / "moved", R());
  Outcome o =
      Check(RuntimeParams(R()), {Dir("bin"), File("bin/java", Sha1Hex("java"), true), Dir("lib")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(*o.result, IsEmpty());
  EXPECT_EQ(o.out, Line(At("stray")));
  EXPECT_TRUE(IsDir(tmp_ / "moved/lib"));
  EXPECT_FALSE(Exists(tmp_ / "moved/stray"));
  EXPECT_EQ(ReadFile(tmp_ / "moved/bin/java"), "java");
}

TEST_F(InstallCheck, OtherTypesOnlyProtectTheirPath) {
  WriteFile(At("jre/link"), "whatever");
  WriteFile(At("jre/Upper"), "not hashed");
  Outcome o = Check(RuntimeParams(R()), {Dir("jre"), File("jre/link", "", true, "link"),
                                         File("jre/Upper", Sha1Hex("x"), true, "File"),
                                         File("jre/absent", Sha1Hex("x"), false, "dir")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(*o.result, IsEmpty());
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(At("jre/link")), "whatever");
  EXPECT_EQ(ReadFile(At("jre/Upper")), "not hashed");
  EXPECT_FALSE(Exists(At("jre/absent")));
}

TEST_F(InstallCheck, FileWhereDirectoryBelongsFailsWithoutPrune) {
  WriteFile(At("a"), "file");
  WriteFile(At("stray"), "stray");
  Outcome o = Check(RuntimeParams(R()), {Dir("first"), Dir("a/b"), Dir("later")});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "mkdir " + At("a") + ": not a directory");
  EXPECT_TRUE(IsDir(At("first")));
  EXPECT_FALSE(Exists(At("later")));
  EXPECT_EQ(ReadFile(At("a")), "file");
  EXPECT_TRUE(Exists(At("stray")));
  EXPECT_EQ(o.out, "");
}

TEST_F(InstallCheck, EquivalentSpellingsJoinToOnePath) {
  std::vector<ManifestEntry> entries;
  for (const char* p : {"bin//java", "./bin/java", "bin/java/", "/bin/java", "Bin/java"}) {
    entries.push_back(File(p, Sha1Hex("java")));
  }
  ::mkdir(R().c_str(), 0755);
  Outcome missing = Check(RuntimeParams(R()), entries);
  ASSERT_TRUE(missing.result) << missing.result.error().text();
  // Records are not merged: each entry names its own.
  EXPECT_THAT(Paths(*missing.result), ElementsAre(At("bin/java"), At("bin/java"), At("bin/java"),
                                                  At("bin/java"), At("Bin/java")));

  WriteFile(At("bin/java"), "java");
  WriteFile(At("Bin/java"), "java");
  entries.pop_back();
  Outcome intact = Check(RuntimeParams(R()), entries);
  ASSERT_TRUE(intact.result) << intact.result.error().text();
  EXPECT_THAT(*intact.result, IsEmpty());
  EXPECT_EQ(intact.out, Line(At("Bin/java")));
  EXPECT_TRUE(Exists(At("bin/java")));
}

TEST_F(InstallCheck, EntryOutsideRootIsRefusedBeforeAnythingElse) {
  for (const char* bad : {"../x", "a/../../x", "../root-sibling/y"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(tmp_.path() + "/x");
    std::filesystem::remove_all(R());
    WriteFile(At("stray"), "stray");
    Outcome o = Check(RuntimeParams(R()), {Dir("before"), Dir(bad), Dir("after")});
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(),
              std::string("entry path \"") + bad + "\" leads outside the install root");
    EXPECT_TRUE(IsDir(At("before")));
    EXPECT_FALSE(Exists(At("after")));
    EXPECT_FALSE(Exists(tmp_ / "x"));
    EXPECT_FALSE(Exists(tmp_ / "root-sibling"));
    EXPECT_TRUE(Exists(At("stray")));  // no prune
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(InstallCheck, DotDotThatStaysInsideIsAccepted) {
  ::mkdir(R().c_str(), 0755);
  Outcome o = Check(RuntimeParams(R()), {File("a/../x", Sha1Hex("x"))});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("x")));
}

TEST_F(InstallCheck, MissingRootFailsTheWalk) {
  Outcome o = Check(RuntimeParams(R()), {File("bin/java", Sha1Hex("java"), true)});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "lstat " + R() + ": no such file or directory");
  EXPECT_FALSE(Exists(R()));
}

TEST_F(InstallCheck, DirectoryEntryInAnyPositionCreatesTheRoot) {
  Outcome o = Check(RuntimeParams(R()), {File("bin/java", Sha1Hex("java"), true),
                                         File("lib/x", Sha1Hex("x")), Dir("lib")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("bin/java"), At("lib/x")));
  EXPECT_TRUE(IsDir(At("lib")));
}

TEST_F(InstallCheck, IntactExecutablesGetAllBitsLessTheUmask) {
  for (auto [mask, want] : {std::pair<mode_t, mode_t>{022, 0755}, {077, 0700}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(R());
    WriteFile(At("bin/java"), "java");
    WriteFile(At("bin/damaged"), "old");
    WriteFile(At("lib/plain"), "plain");
    WriteFile(tmp_ / "target", "t");
    Symlink(tmp_ / "target", At("bin/link"));
    for (const char* f : {"bin/java", "bin/damaged", "lib/plain"}) ::chmod(At(f).c_str(), 0604);
    ::chmod((tmp_ / "target").c_str(), 0604);
    ScopedUmask scoped(mask);
    Outcome o = Check(RuntimeParams(R()),
                      {Dir("bin"), File("bin/java", Sha1Hex("java"), true),
                       File("bin/damaged", Sha1Hex("new"), true),
                       File("bin/link", Sha1Hex("t"), true), File("lib/plain", Sha1Hex("plain"))});
    ASSERT_TRUE(o.result) << o.result.error().text();
    // A link at a file's path is damaged: the download replaces it.
    EXPECT_THAT(Paths(*o.result), ElementsAre(At("bin/damaged"), At("bin/link")));
    EXPECT_EQ(ModeOf(At("bin/java")), want);
    EXPECT_EQ(ModeOf(tmp_ / "target"), 0604u);  // never through the link
    EXPECT_EQ(ModeOf(At("bin/damaged")), 0604u);
    EXPECT_EQ(ModeOf(At("lib/plain")), 0604u);
  }
}

// What stands at a listed file's path that no download may leave in place.
TEST_F(InstallCheck, OnlyRegularFilesAreReadAndOtherKindsAreDamaged) {
  ::mkdir(R().c_str(), 0755);
  WriteFile(tmp_ / "outside/file", "x");
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
  Symlink(tmp_ / "outside/file", At("link-to-file"));
  Symlink(tmp_ / "outside", At("link-to-dir"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = At("socket");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A FIFO once blocked the check, and every later start behind the lock.
  ::alarm(20);
  Outcome o = Check(RuntimeParams(R()),
                    {File("fifo", Sha1Hex("x"), true), File("link-to-file", Sha1Hex("x"), true),
                     File("link-to-dir/file", Sha1Hex("x")), File("link-to-dir", ""),
                     File("socket", Sha1Hex("x"))});
  ::alarm(0);
  ::close(sock);
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("fifo"), At("link-to-file"), At("link-to-dir/file"),
                                            At("link-to-dir"), At("socket")));
  EXPECT_EQ(o.out, "");  // listed, so kept for the download to replace
  EXPECT_EQ(ModeOf(tmp_ / "outside/file") & 0111, 0u);
}

TEST_F(InstallCheck, LinkWhereADirectoryBelongsIsReplacedByADirectory) {
  WriteFile(tmp_ / "outside/keep", "keep");
  ::mkdir(R().c_str(), 0755);
  Symlink(tmp_ / "outside", At("lib"));
  Symlink(tmp_ / "outside", At("bin"));  // in the way of a listed directory below it
  Outcome o = Check(RuntimeParams(R()), {Dir("lib"), Dir("bin/sub"), File("lib/keep", "")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("lib/keep")));
  for (const char* dir : {"lib", "bin", "bin/sub"}) {
    EXPECT_TRUE(IsDir(At(dir)) && !std::filesystem::is_symlink(At(dir))) << dir;
  }
  EXPECT_FALSE(Exists(tmp_ / "outside/sub"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/keep"), "keep");
}

TEST_F(InstallCheck, NamesTheFileSystemCannotHoldAreRefusedInEntryOrder) {
  std::string deep;
  for (int i = 0; i < 24000; ++i) deep += "a/";
  const std::string long_name(256, 'n');
  struct Case {
    std::vector<ManifestEntry> entries;  // after Dir("before")
    std::string error;
  } cases[] = {
      {{Dir(std::string("..\0", 3))}, R"(entry path "..\x00" holds a control character)"},
      {{File("bin/\x01java", "")}, R"(entry path "bin/\x01java" holds a control character)"},
      {{Dir("lib/" + long_name)},
       "entry path \"lib/" + long_name + "\" has an element longer than 255 bytes"},
      {{Dir(deep), Dir("../x")}, "entry path \"" + deep + "\" is longer than 4095 bytes"},
      {{Dir("../x"), Dir(deep)}, R"(entry path "../x" leads outside the install root)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 40));
    std::filesystem::remove_all(R());
    WriteFile(At("stray"), "stray");
    std::vector<ManifestEntry> entries{Dir("before")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back(Dir("after"));
    Outcome o = Check(RuntimeParams(R()), entries);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(), c.error);
    EXPECT_TRUE(IsDir(At("before")));
    EXPECT_FALSE(Exists(At("after")));
    EXPECT_FALSE(Exists(At("a")) || Exists(At("lib")) || Exists(At("bin")));
    EXPECT_TRUE(Exists(At("stray")));  // no prune
  }
}

// The walk once re-opened a directory by name after looking at it: a link
// swapped in between sent its removals outside the tree.
TEST_F(InstallCheck, LinkSwappedInDuringTheWalkIsNeverFollowed) {
  WriteFile(tmp_ / "outside/precious", "precious");
  WriteFile(At("a/stray"), "stray");
  CheckParams params = RuntimeParams(R());
  std::vector<std::string> seen;
  params.before_walk_open = [&](const std::string& path) {
    seen.push_back(path);
    if (path != At("a")) return;
    std::filesystem::rename(At("a"), At("a-moved"));
    Symlink(tmp_ / "outside", At("a"));
  };
  std::string out;
  auto result = RunInstallationCheck(
      params, {}, [&out](std::string_view line) { out.append(line).push_back('\n'); });
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), ::testing::StartsWith("open " + At("a") + ": "));
  EXPECT_THAT(seen, ElementsAre(At("a")));
  EXPECT_EQ(ReadFile(tmp_ / "outside/precious"), "precious");
  EXPECT_EQ(out, "");
}

// Deeper than the walk keeps descriptors open: the directories it closed on
// the way down are reopened on the way up, and the order stays depth first.
TEST_F(InstallCheck, DeepTreeIsWalkedInOrder) {
  std::string rel, want;
  for (int i = 0; i < 80; ++i) {
    rel += "d/";
    WriteFile(At(rel + "s"), "s");
    WriteFile(At(rel + "z"), "z");
  }
  // "d" sorts before "s" and "z": the deepest strays come first.
  for (std::string prefix = rel; !prefix.empty(); prefix.resize(prefix.size() - 2)) {
    want += Line(At(prefix + "s")) + Line(At(prefix + "z"));
  }
  WriteFile(At("e"), "e");
  want += Line(At("e"));
  Outcome o = Check(RuntimeParams(R()), {});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_EQ(o.out, want);
  EXPECT_TRUE(IsDir(At(rel)));
}

// Runs the check in a child process that has dropped to the user nobody, since
// permission bits do not stop root. Returns false when the drop is not possible.
bool CheckAsNobody(const CheckParams& params, const std::vector<ManifestEntry>& entries,
                   const std::string& out_file, std::string* error) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::FILE* out = std::fopen(out_file.c_str(), "w");
    auto result = RunInstallationCheck(params, entries, [out](std::string_view line) {
      if (out) std::fprintf(out, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    if (out) std::fflush(out);
    std::string text = result ? "<success>" : result.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  error->clear();
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) error->append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InstallCheck, FailuresOfTheWalkAndOfChmodEndTheCheck) {
  struct Case {
    const char* name;
    const char* dir;  // made by root under R, holding the file "f"
    mode_t mode;      // of that directory
    std::vector<ManifestEntry> entries;
    std::string error;  // with R for the root
    bool line;          // the line for R/<dir>/f was written before the failure
  };
  const Case cases[] = {
      {"unlistable directory", "d", 0700, {Dir("made")}, "open R/d: permission denied", false},
      {"status of an entry", "d", 0744, {Dir("made")}, "lstat R/d/f: permission denied", false},
      {"removal", "d", 0755, {Dir("made")}, "remove R/d/f: permission denied", true},
      {"chmod of an intact executable",
       "d",
       0755,
       {Dir("made"), File("d/f", Sha1Hex("f"), true), Dir("never")},
       "chmod R/d/f: operation not permitted",
       false},
  };
  ::chmod(tmp_.path().c_str(), 0755);  // let nobody reach the tree
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(R());
    ::mkdir(R().c_str(), 0777);
    ::chmod(R().c_str(), 0777);  // nobody may create and remove entries in R itself
    WriteFile(At("loose"), "nobody could remove this one");
    WriteFile(At(std::string(c.dir) + "/f"), "f");
    ::chmod(At(c.dir).c_str(), c.mode);
    WriteFile(tmp_ / "out.txt", "");
    ::chmod((tmp_ / "out.txt").c_str(), 0666);
    std::string error;
    if (!CheckAsNobody(RuntimeParams(R()), c.entries, tmp_ / "out.txt", &error)) {
      GTEST_SKIP() << "cannot run a child as the user nobody here";
    }
    std::string want = c.error;
    want.replace(want.find('R'), 1, R());
    EXPECT_EQ(error, want);
    EXPECT_EQ(ReadFile(tmp_ / "out.txt"), c.line ? Line(At(std::string(c.dir) + "/f")) : "");
    EXPECT_TRUE(IsDir(At("made")));  // what was done before the failure stays
    EXPECT_FALSE(Exists(At("never")));
    // The walk reaches "d" before "loose" and stops there, and after a failed
    // chmod it never runs: "loose", which nobody could remove, stays.
    EXPECT_TRUE(Exists(At("loose")));
  }
}

// A tree that exercises every decision: intact, damaged, missing, unreadable,
// executable, stray, and a file entry whose path a later directory entry makes.
void BuildMixedTree(const std::string& root) {
  for (int i = 0; i < 40; ++i) {
    std::string name = root + "/lib/f" + std::to_string(i);
    WriteFile(name, std::string(1000 * i, static_cast<char>('a' + i % 26)));
  }
  WriteFile(root + "/lib/unreadable/inner", "");
  WriteFile(root + "/stray/s", "s");
}

std::vector<ManifestEntry> MixedEntries() {
  std::vector<ManifestEntry> entries{Dir("lib")};
  for (int i = 0; i < 48; ++i) {
    std::string content(1000 * i, static_cast<char>('a' + i % 26));
    // Every third file is damaged; the ones past 40 are missing.
    std::string digest = i % 3 == 0 ? Sha1Hex("other") : Sha1Hex(content);
    entries.push_back(File("lib/f" + std::to_string(i), digest, i % 2 == 0));
    entries.back().file.Size = 1000 * i;
  }
  entries.push_back(File("lib/unreadable", ""));
  entries.push_back(File("lib/unreadable2", Sha1Hex("x")));
  entries.push_back(File("made/later", ""));  // missing at its turn: damaged
  entries.push_back(Dir("made/later"));
  entries.push_back(Dir("made/earlier"));
  entries.push_back(File("made/earlier", ""));  // a directory at its turn: intact
  return entries;
}

TEST_F(InstallCheck, ParallelDigestsMatchTheSequentialOrder) {
  const std::string seq = tmp_ / "seq", par = tmp_ / "par";
  BuildMixedTree(seq);
  BuildMixedTree(par);
  Outcome a = Check(RuntimeParams(seq, 1), MixedEntries());
  Outcome b = Check(RuntimeParams(par, 4), MixedEntries());
  ASSERT_TRUE(a.result) << a.result.error().text();
  ASSERT_TRUE(b.result) << b.result.error().text();
  ASSERT_EQ(a.result->size(), b.result->size());
  EXPECT_GT(a.result->size(), 20u);
  for (std::size_t i = 0; i < a.result->size(); ++i) {
    Downloadable x = (*a.result)[i], y = (*b.result)[i];
    EXPECT_EQ(x.Path.substr(seq.size()), y.Path.substr(par.size()));
    x.Path = y.Path = "";
    EXPECT_EQ(x, y) << i;
  }
  EXPECT_EQ(a.out, Line(seq + "/lib/unreadable/inner") + Line(seq + "/stray/s"));
  EXPECT_EQ(b.out, Line(par + "/lib/unreadable/inner") + Line(par + "/stray/s"));
  EXPECT_EQ(a.result->back().Path, seq + "/made/later");
  EXPECT_EQ(b.result->back().Path, par + "/made/later");
  // The same tree afterwards, bits included.
  auto listing = [](const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out.push_back(e.path().string().substr(root.size()) + " " +
                    std::to_string(ModeOf(e.path().string())));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(listing(seq), listing(par));
}

// A digest hashed ahead stands in for reading the file only while the entry
// expects what it expected then and the file is the one that was hashed. The
// digests held here are made up, so that a check that took one shows it.
TEST_F(InstallCheck, DigestsHashedAheadAreTakenOnlyForTheSameFileAndExpectation) {
  const struct {
    const char* name;
    std::string expected_then;  // what the entry expected when it was hashed
    bool replaced;              // the file was replaced since (a new inode)
    std::vector<std::string> damaged;
  } cases[] = {
      {"same file, same expectation: taken", Sha1Hex("java"), false, {"bin/java"}},
      {"another expectation: hashed again", Sha1Hex("older"), false, {}},
      {"replaced since: hashed again", Sha1Hex("java"), true, {"bin/java"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(At("bin/java"), "java");
    UniqueFd fd(::open(At("bin/java").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::optional<FileIdentity> identity = IdentityOf(fd.get());
    ASSERT_TRUE(identity);
    fd.reset();
    // Taken, the made-up digest marks the intact file damaged; the replaced
    // file holds other bytes of the same size, so reading it finds it damaged.
    PrehashedFiles prehashed{.root = R(), .digest = DigestKind::kSha1, .files = {}};
    prehashed.files["bin/java"] = {c.expected_then, Sha1Hex("made up"), *identity};
    if (c.replaced) {
      WriteFile(At("bin/java.new"), "JAVA");
      ASSERT_EQ(::rename(At("bin/java.new").c_str(), At("bin/java").c_str()), 0);
    }
    for (unsigned threads : {1u, 4u}) {
      CheckParams params = RuntimeParams(R(), threads);
      params.prehashed = &prehashed;
      Outcome o = Check(params, {Dir("bin"), File("bin/java", Sha1Hex("java"))});
      ASSERT_TRUE(o.result) << o.result.error().text();
      std::vector<std::string> damaged;
      for (const auto& r : *o.result) damaged.push_back(r.Path.substr(R().size() + 1));
      EXPECT_EQ(damaged, c.damaged) << threads << " threads";
    }
  }
}

// A file changed just before the hashing ahead began is not kept: a change in
// the same tick of the file system's clock would leave its status as it was.
TEST_F(InstallCheck, FilesChangedJustBeforeTheHashingAheadAreNotKept) {
  WriteFile(At("bin/java"), "java");
  CheckParams params = RuntimeParams(R());
  Prehash prehash({TreeCheck{params, {Dir("bin"), File("bin/java", Sha1Hex("java"))}}});
  const PrehashedFiles* files = prehash.For(R() + "/", DigestKind::kSha1);
  ASSERT_NE(files, nullptr);
  EXPECT_TRUE(files->files.empty());
  EXPECT_EQ(prehash.For(R(), DigestKind::kSha256), nullptr);
  EXPECT_EQ(prehash.For(tmp_ / "other", DigestKind::kSha1), nullptr);
}

}  // namespace
}  // namespace tb
