// Digests read on several threads in the order of one, and digests hashed
// ahead of the check taken only while they still hold.
#include "install/install_check.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "install/install_check_fixture.h"
#include "install/look.h"
#include "install/prehash.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Check;
using testing::Dir;
using testing::File;
using testing::InstallCheck;
using testing::Line;
using testing::ModeOf;
using testing::Outcome;
using testing::RuntimeParams;
using testing::Sha1Hex;
using testing::WriteFile;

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
