// What each manifest entry asks for against what stands at its path: the
// records handed over, digests, kinds of files, names, and modes.
#include "install/install_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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
using testing::LauncherParams;
using testing::Line;
using testing::ModeOf;
using testing::Outcome;
using testing::Paths;
using testing::ReadFile;
using testing::RuntimeParams;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::Symlink;
using testing::WriteFile;

// WriteFile runs before the plain mkdir because mkdir makes a single level and needs the root to
// exist. Both contents match their digests, so the result must be a success holding an empty list,
// not an error.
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
  // The file holds "old java" while the entry expects the digest of "java", so the bytes differ
  // although the path and type are right.
  Outcome o = Check(RuntimeParams(R()), {Dir("bin"), File("bin/java", Sha1Hex("java"), true)});
  ASSERT_TRUE(o.result) << o.result.error().text();
  // The record carries the entry's own URL, size 42 and executable flag, but its path is joined to
  // the root. Only the SHA-1 field is filled, as RuntimeParams asks for that kind.
  Downloadable want{
      "https://dist.example/bin/java", At("bin/java"), Sha1Hex("java"), "", 42, true, std::nullopt};
  EXPECT_THAT(*o.result, ElementsAre(want));
  EXPECT_EQ(ReadFile(At("bin/java")), "old java");
  EXPECT_EQ(o.out, "");
}

TEST_F(InstallCheck, LauncherRecordsCarrySha256AndNeverExecutable) {
  WriteFile(At("launcher.jar"), "jar");
  ::chmod(At("launcher.jar").c_str(), 0600);
  // Both entries ask for the executable bit. The first matches its digest and the second is
  // missing, so one run covers the kept file's mode and the flag in a record.
  Outcome o = Check(LauncherParams(R()), {File("launcher.jar", Sha256Hex("jar"), true, "classpath"),
                                          File("lib.jar", Sha256Hex("lib"), true, "classpath")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  // The executable flag is false here although the entry said true, and the digest moves to the
  // SHA-256 field with the SHA-1 field left empty.
  Downloadable want{
      "https://dist.example/lib.jar", At("lib.jar"), "", Sha256Hex("lib"), 42, false, std::nullopt};
  EXPECT_THAT(*o.result, ElementsAre(want));
  EXPECT_EQ(ModeOf(At("launcher.jar")), 0600u);  // this check never sets bits
}

TEST_F(InstallCheck, LauncherRootIsCreatedFirst) {
  // Neither "deep" nor the root above it exists yet and the manifest is empty, so the check alone
  // must make every level.
  Outcome o = Check(LauncherParams(At("deep/launcher")), {});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_TRUE(IsDir(At("deep/launcher")));
}

// What stands at the file's path, against the expected digest.
enum class Standing { kMissing, kFile, kDirectory };

// One row of the table: what is put at "f", the digest its entry expects, and whether "f" must
// then be listed. The fate of "f/inner" follows from the standing and needs no field.
struct DigestCase {
  const char* name;
  Standing standing;
  std::string expected;
  bool damaged;
};

TEST_F(InstallCheck, DigestComparisonIsByteExact) {
  // The digits are upper case, and the row that uses this expects damage: digest texts are
  // compared as they are written, without folding case.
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
    // Each row starts from an empty root. A directory "f" left by one row would otherwise stand in
    // the way of the file "f" that a later row writes.
    std::filesystem::remove_all(R());
    ::mkdir(R().c_str(), 0755);
    if (c.standing == Standing::kFile) WriteFile(At("f"), "abc");
    // Writing the inner file is what makes "f" a directory.
    if (c.standing == Standing::kDirectory) WriteFile(At("f/inner"), "x");
    // The inner file is listed in every row, so in the directory rows it is intact and not a stray
    // to remove. In the other rows it is missing and must be listed too.
    Outcome o = Check(RuntimeParams(R()), {File("f", c.expected), File("f/inner", Sha1Hex("x"))});
    ASSERT_TRUE(o.result) << o.result.error().text();
    std::vector<std::string> want;
    // The order matters, as records follow the entries. An intact file "f" leaves only "f/inner"
    // in the list, and a damaged directory "f" leaves only "f".
    if (c.damaged) want.push_back(At("f"));
    if (c.standing != Standing::kDirectory) want.push_back(At("f/inner"));
    EXPECT_EQ(Paths(*o.result), want);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Exists(At("f")), c.standing != Standing::kMissing);
  }
}

TEST_F(InstallCheck, OtherTypesOnlyProtectTheirPath) {
  WriteFile(At("jre/link"), "whatever");
  WriteFile(At("jre/Upper"), "not hashed");
  // RuntimeParams names "file" as the one type to verify, and the match is exact: "File" with a
  // wrong digest gives no record. An absent path of another type is neither listed nor created.
  Outcome o = Check(RuntimeParams(R()), {Dir("jre"), File("jre/link", "", true, "link"),
                                         File("jre/Upper", Sha1Hex("x"), true, "File"),
                                         File("jre/absent", Sha1Hex("x"), false, "dir")});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(*o.result, IsEmpty());
  // No removal line shows that the entries still shield their paths from the prune, even though
  // their contents were not verified.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(At("jre/link")), "whatever");
  EXPECT_EQ(ReadFile(At("jre/Upper")), "not hashed");
  EXPECT_FALSE(Exists(At("jre/absent")));
}

TEST_F(InstallCheck, EquivalentSpellingsJoinToOnePath) {
  std::vector<ManifestEntry> entries;
  // The first four spellings clean to "bin/java". The last differs in case and stays a path of its
  // own, which needs a file system that tells case apart.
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
  // Dropping the last entry, "Bin/java", turns that file into a stray, while the four other
  // spellings must still protect "bin/java".
  entries.pop_back();
  Outcome intact = Check(RuntimeParams(R()), entries);
  ASSERT_TRUE(intact.result) << intact.result.error().text();
  EXPECT_THAT(*intact.result, IsEmpty());
  EXPECT_EQ(intact.out, Line(At("Bin/java")));
  EXPECT_TRUE(Exists(At("bin/java")));
}

TEST_F(InstallCheck, EntryOutsideRootIsRefusedBeforeAnythingElse) {
  // The second path leaves the root only once its ".." elements are resolved. The third lands in a
  // sibling whose name begins with "root", so comparing bare text prefixes would wrongly accept
  // it.
  for (const char* bad : {"../x", "a/../../x", "../root-sibling/y"}) {
    SCOPED_TRACE(bad);
    // This path lies beside the root, so clearing the root does not reach it, and a leftover would
    // spoil the check below that nothing was made there.
    std::filesystem::remove_all(tmp_.path() + "/x");
    std::filesystem::remove_all(R());
    WriteFile(At("stray"), "stray");
    // Entries are taken in order: "before" is already made when the bad one is refused, and
    // "after" is not reached.
    Outcome o = Check(RuntimeParams(R()), {Dir("before"), Dir(bad), Dir("after")});
    ASSERT_FALSE(o.result);
    // The message quotes the path as the manifest spells it, not its cleaned form.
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
  // No directory "a" exists, so the path has to be resolved as text. The file system itself would
  // fail to walk through "a".
  Outcome o = Check(RuntimeParams(R()), {File("a/../x", Sha1Hex("x"))});
  ASSERT_TRUE(o.result) << o.result.error().text();
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("x")));
}

TEST_F(InstallCheck, IntactExecutablesGetAllBitsLessTheUmask) {
  // The wanted mode is 0777 without the mask's bits: 022 gives 0755 and 077 gives 0700. The trace
  // prints the mask in decimal, as 18 or 63.
  for (auto [mask, want] : {std::pair<mode_t, mode_t>{022, 0755}, {077, 0700}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(R());
    WriteFile(At("bin/java"), "java");
    WriteFile(At("bin/damaged"), "old");
    WriteFile(At("lib/plain"), "plain");
    WriteFile(tmp_ / "target", "t");
    Symlink(tmp_ / "target", At("bin/link"));
    // Mode 0604 equals neither wanted mode, so a file whose bits were changed can be told from one
    // left alone.
    for (const char* f : {"bin/java", "bin/damaged", "lib/plain"}) ::chmod(At(f).c_str(), 0604);
    ::chmod((tmp_ / "target").c_str(), 0604);
    ScopedUmask scoped(mask);
    // The link's target holds exactly the bytes its entry expects, so the link can only be listed
    // for being a link. The plain file is intact but not marked executable, so its mode must stay.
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
  // The outside file matches the digest that the link entries expect, so a check that read through
  // a link would take it for intact.
  WriteFile(tmp_ / "outside/file", "x");
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
  Symlink(tmp_ / "outside/file", At("link-to-file"));
  Symlink(tmp_ / "outside", At("link-to-dir"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = At("socket");
  // The strict comparison leaves room for a terminating zero. The copy below adds none, but the
  // zeroed address supplies it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A FIFO once blocked the check, and every later start behind the lock.
  ::alarm(20);
  // Opening a FIFO to read waits for a writer, and none comes here. The alarm ends the process
  // after 20 seconds instead of letting the test hang.
  Outcome o = Check(RuntimeParams(R()),
                    {File("fifo", Sha1Hex("x"), true), File("link-to-file", Sha1Hex("x"), true),
                     File("link-to-dir/file", Sha1Hex("x")), File("link-to-dir", ""),
                     File("socket", Sha1Hex("x"))});
  ::alarm(0);
  ::close(sock);
  ASSERT_TRUE(o.result) << o.result.error().text();
  // A link on the way to the file counts as damage too. "link-to-dir" has an empty digest, which a
  // real directory would satisfy, yet the link to one is listed.
  EXPECT_THAT(Paths(*o.result), ElementsAre(At("fifo"), At("link-to-file"), At("link-to-dir/file"),
                                            At("link-to-dir"), At("socket")));
  EXPECT_EQ(o.out, "");  // listed, so kept for the download to replace
  // The entry for "link-to-file" asks for the executable bit, which must not reach the file behind
  // the link.
  EXPECT_EQ(ModeOf(tmp_ / "outside/file") & 0111, 0u);
}

TEST_F(InstallCheck, NamesTheFileSystemCannotHoldAreRefusedInEntryOrder) {
  std::string deep;
  // This makes 48000 bytes of one-letter elements, so only the limit on the whole path is broken.
  for (int i = 0; i < 24000; ++i) deep += "a/";
  // One byte over the 255 an element may have.
  const std::string long_name(256, 'n');
  struct Case {
    std::vector<ManifestEntry> entries;  // after Dir("before")
    // The error of the first bad entry. The last two rows hold the same two bad paths in opposite
    // order to show that the earlier one is reported.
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
    // The text is cut because the message for the deep path repeats all its 48000 bytes.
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
    // Not even the leading elements of a refused path may be made, such as "lib" ahead of the
    // overlong name.
    EXPECT_FALSE(Exists(At("a")) || Exists(At("lib")) || Exists(At("bin")));
    EXPECT_TRUE(Exists(At("stray")));  // no prune
  }
}

}  // namespace
}  // namespace tb
