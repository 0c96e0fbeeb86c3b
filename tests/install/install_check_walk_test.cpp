// The walk of the tree: strays removed depth first, directories made, links
// and roots, and the failures that end the check.
#include "install/install_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_check_fixture.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Check;
using testing::Dir;
using ::testing::ElementsAre;
using testing::Exists;
using testing::File;
using testing::InstallCheck;
using testing::IsDir;
using ::testing::IsEmpty;
using testing::Line;
using testing::Outcome;
using testing::Paths;
using testing::ReadFile;
using testing::RuntimeParams;
using testing::Sha1Hex;
using testing::Symlink;
using testing::WriteFile;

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

}  // namespace
}  // namespace tb
