// Links in the tree a run writes, and the roots it stays below: nothing is
// written or removed outside them.
#include "download/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download/downloads_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::CountedUpTo;
using testing::Downloads;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KindOf;
using testing::Names;
using testing::Outcomes;
using testing::PartFiles;
using testing::ReadFile;
using testing::Record;
using testing::TempDir;
using testing::WriteFile;

TEST_F(Downloads, LinkAtTheDestinationIsReplacedAndItsTargetKept) {
  std::string target = dir_ / "elsewhere/target";
  WriteFile(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "bin").c_str()), 0);
  Downloadable record = Served("bin", "downloaded");

  EXPECT_THAT(Outcomes(Run({record})), ElementsAre("ok"));

  EXPECT_EQ(ReadFile(target), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "bin"), "downloaded");
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(1, 1));
}

// With roots given, what stands below a root never leads the run out of it.
// A link to an outside directory in place of a directory of the tree before
// the run, at its top or deeper down, is replaced by a real directory: the
// files land in the tree and nothing outside is written or removed.
TEST_F(Downloads, LinkInPlaceOfATreeDirectoryIsReplacedByARealOneAndNothingLandsOutside) {
  TempDir outside;
  WriteFile(outside / "java", "precious");
  const std::string tree = dir_ / "tree";
  WriteFile(tree + "/lib/kept", "kept");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/bin").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/lib/deep").c_str()), 0);
  std::vector<Downloadable> files = {Served("tree/bin/java", "new java"),
                                     Served("tree/lib/deep/x/y", "y"), Served("tree/top", "top")};

  EXPECT_THAT(Outcomes(RunBelow(files, {tree})), ElementsAre("ok", "ok", "ok"));

  EXPECT_THAT(Names(outside.path()), ElementsAre("java"));
  EXPECT_EQ(ReadFile(outside / "java"), "precious");
  EXPECT_EQ(KindOf(tree + "/bin"), 'd');
  EXPECT_EQ(KindOf(tree + "/lib/deep"), 'd');
  EXPECT_EQ(ReadFile(tree + "/bin/java"), "new java");
  EXPECT_EQ(ReadFile(tree + "/lib/deep/x/y"), "y");
  EXPECT_EQ(ReadFile(tree + "/lib/kept"), "kept");
  EXPECT_EQ(ReadFile(tree + "/top"), "top");
}

// A link swapped in for a directory after the run made it, while the file
// is on its way (the server swaps it before it answers): the file fails with
// the error of opening its directory, whether the link is that directory or
// one above it; nothing lands outside or stays behind in the directory moved
// away, and the other files arrive.
TEST_F(Downloads, LinkSwappedInForATreeDirectoryDuringTheRunFailsTheFileAndNothingLandsOutside) {
  struct Case {
    std::string below_lib, reason;
  };
  int i = 0;
  for (const Case& c : {Case{"modules", "not a directory"},
                        Case{"sub/modules", "too many levels of symbolic links"}}) {
    SCOPED_TRACE(c.below_lib);
    recorder_.Clear();
    TempDir outside;
    const std::string tree = dir_ / ("tree" + std::to_string(i++));
    const std::string route = "/swapped" + std::to_string(i);
    Downloadable swapped = Record(server_.Url(route), tree + "/lib/" + c.below_lib);
    server_.Handle(route, [&](const httplib::Request&, httplib::Response& res) {
      EXPECT_EQ(::rename((tree + "/lib").c_str(), (tree + "/moved").c_str()), 0);
      EXPECT_EQ(::symlink(outside.path().c_str(), (tree + "/lib").c_str()), 0);
      res.set_content("modules", "application/octet-stream");
    });
    const std::string base = tree.substr(dir_.path().size() + 1);
    std::vector<Downloadable> files = {Served(base + "/a", "A"), swapped,
                                       Served(base + "/b/c", "C")};

    EXPECT_THAT(Outcomes(RunBelow(files, {tree})),
                ElementsAre("ok", "open " + swapped.Path + ": " + c.reason, "ok"));

    EXPECT_THAT(Names(outside.path()), IsEmpty());
    EXPECT_THAT(PartFiles(tree + "/moved"), IsEmpty());
    EXPECT_THAT(PartFiles(tree + "/moved/sub"), IsEmpty());
    EXPECT_EQ(KindOf(tree + "/lib"), 'l');
    EXPECT_EQ(ReadFile(tree + "/a"), "A");
    EXPECT_EQ(ReadFile(tree + "/b/c"), "C");
    EXPECT_EQ(recorder_.Counts(), CountedUpTo(2, 3));
  }
}

// A root may itself be a link (a launcher directory moved to another disk):
// it is followed, never replaced. A root below another root is the one its
// files go by, so its link is followed too.
TEST_F(Downloads, RootsThatAreLinksAreFollowedAndTheLongestRootWins) {
  const std::string launcher = dir_ / "launcher";
  const std::string jre = launcher + "/jre";
  ASSERT_EQ(::mkdir((dir_ / "disk").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "disk/launcher").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "disk/launcher").c_str(), launcher.c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "disk/jre").c_str(), jre.c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "disk/jre").c_str(), 0755), 0);
  std::vector<Downloadable> files = {Served("launcher/launcher.jar", "jar"),
                                     Served("launcher/jre/bin/java", "java")};

  EXPECT_THAT(Outcomes(RunBelow(files, {launcher, jre})), ElementsAre("ok", "ok"));

  EXPECT_EQ(KindOf(launcher), 'l');
  EXPECT_EQ(KindOf(jre), 'l');
  EXPECT_EQ(ReadFile(dir_ / "disk/launcher/launcher.jar"), "jar");
  EXPECT_EQ(ReadFile(dir_ / "disk/jre/bin/java"), "java");
}

// A missing root is made, as on a first install. A root that cannot be
// opened fails its own files with that error, without asking for them. A
// file under no root is written by its path, as the system resolves it.
TEST_F(Downloads, MissingRootIsMadeUnusableRootFailsItsFilesAndFileUnderNoRootGoesByPath) {
  WriteFile(dir_ / "plain", "not a directory");
  ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "other").c_str()), 0);
  std::vector<Downloadable> files = {Served("new/tree/a/b", "B"), Served("plain/x", "X"),
                                     Served("plain/y/z", "Z"), Served("other/w", "W")};
  const std::string unusable = "open " + (dir_ / "plain") + ": not a directory";

  EXPECT_THAT(Outcomes(RunBelow(files, {dir_ / "new/tree", dir_ / "plain"})),
              ElementsAre("ok", unusable, unusable, "ok"));

  EXPECT_EQ(ReadFile(dir_ / "new/tree/a/b"), "B");
  EXPECT_EQ(ReadFile(dir_ / "elsewhere/w"), "W");
  EXPECT_EQ(ReadFile(dir_ / "plain"), "not a directory");
  EXPECT_EQ(server_.Count("/plain/x") + server_.Count("/plain/y/z"), 0u);
}

}  // namespace
}  // namespace tb
