/*
 * Exercises the saved trust state through real files in a temporary directory: what was accepted
 * and cached has to survive a write and a read, and trouble at the path must not stop the caller.
 * The fixture holds the path and collects the notes a read gives. Reads turn a missing or unusable
 * file into an empty state, while failed writes report an error and leave the old file alone.
 * Write failures are provoked through a process-wide hook, which has to be cleared after use.
 */
#include "manifests/trust_state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/file.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The entries of a directory, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one with no entries.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting is what makes the list comparable.
  std::ranges::sort(names);
  return names;
}

class TrustStateFile : public ::testing::Test {
 protected:
  Result<TrustState> Read() {
    // Cleared first, so that notes_ holds just what the latest read said.
    notes_.clear();
    return ReadTrustState(path_, [this](std::string_view line) { notes_.append(line) += '\n'; });
  }

  // Must stay declared before path_, whose initializer uses it.
  TempDir dir_;
  std::string path_ = dir_ / ".cache/trust_state.json";
  std::string notes_;
};

TEST_F(TrustStateFile, WrittenStateReadsBackAndTrustsOnlyTheRecordedBytes) {
  // A file that does not exist is the normal first start: an empty state and, unlike the unusable
  // files in the next test, no note.
  Result<TrustState> missing = Read();
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(AcceptedTimestamp(*missing, SignedRole::kLauncherManifest));
  EXPECT_EQ(notes_, "");

  TrustState state;
  Accept(state, SignedRole::kRuntimeIndex, 1793613600);
  RecordCache(state, "launcher_manifest.json", "cached bytes", "abc");
  ASSERT_TRUE(WriteTrustState(path_, state));
  Result<TrustState> read = Read();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(AcceptedTimestamp(*read, SignedRole::kRuntimeIndex), 1793613600);
  EXPECT_FALSE(AcceptedTimestamp(*read, SignedRole::kLauncherManifest));
  const TrustedCache* trusted = TrustedCacheOf(*read, "launcher_manifest.json", "cached bytes");
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(trusted->sha1, "abc");
  // The name and the bytes must both match the record: one extra byte, or the same bytes under
  // another name, finds nothing.
  EXPECT_EQ(TrustedCacheOf(*read, "launcher_manifest.json", "cached bytes!"), nullptr);
  EXPECT_EQ(TrustedCacheOf(*read, "main_java_manifest.json", "cached bytes"), nullptr);
}

// Whatever stands at the path, the start goes on as without a state, and
// says why; a link is never followed and a FIFO never blocks the read.
TEST_F(TrustStateFile, AnythingButASmallGoodFileIsIgnoredWithOneNote) {
  // Kept outside .cache, which each case deletes. The good state in it holds timestamp 5, so a
  // read that followed the link would show up as an accepted timestamp.
  const std::string target = dir_ / "elsewhere.json";
  TrustState good;
  Accept(good, SignedRole::kLauncherManifest, 5);
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"undecodable", [&] { WriteFile(path_, R"({"timestamps": {"launcher_manifest": "5"}})"); }},
      {"too long", [&] { WriteFile(path_, std::string(kMaxTrustStateBytes + 1, ' ')); }},
      {"a link to a good state",
       [&] {
         ASSERT_TRUE(WriteTrustState(target, good));
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".cache");
    // Brings back the directory just removed, since symlink, mkfifo and mkdir do not create
    // missing parents.
    WriteFile(dir_ / ".cache/other", "");
    c.arrange();
    Result<TrustState> read = Read();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(AcceptedTimestamp(*read, SignedRole::kLauncherManifest));
    // Read ends each note with a newline, so counting newlines counts notes.
    EXPECT_EQ(std::ranges::count(notes_, '\n'), 1) << notes_;
    // A search backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(notes_.rfind("trust state " + path_ + " ignored: ", 0), 0u) << notes_;
  }
}

// The state is replaced whole or not at all: a write or a rename that fails
// leaves the old state as it was, and no temporary file.
TEST_F(TrustStateFile, FailedReplaceKeepsTheOldStateWhole) {
  TrustState old_state;
  Accept(old_state, SignedRole::kLauncherManifest, 1);
  ASSERT_TRUE(WriteTrustState(path_, old_state));
  const std::string before = ReadFile(path_);
  TrustState new_state;
  Accept(new_state, SignedRole::kLauncherManifest, 2);

  const struct {
    // Asked at each step of the replacement: an errno value makes that step fail, 0 lets it go
    // ahead. The first case thus fails at the write, the second only once the new content is ready
    // to be renamed.
    ReplaceFault fault;
    std::string error;
  } cases[] = {
      {[](ReplaceStep step) { return step == ReplaceStep::kWrite ? ENOSPC : 0; },
       "write " + path_ + ": no space left on device"},
      {[](ReplaceStep step) { return step == ReplaceStep::kRename ? EIO : 0; },
       "rename " + path_ + ": input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SetReplaceFaultForTesting(c.fault);
    Status written = WriteTrustState(path_, new_state);
    // Cleared before any assertion, because a failing ASSERT leaves the test at once and the fault
    // would then hit later writes too.
    SetReplaceFaultForTesting(nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
    EXPECT_EQ(ReadFile(path_), before);
    // The whole listing is compared, so a leftover temporary file of any name would be noticed.
    EXPECT_EQ(Entries(dir_ / ".cache"), std::vector<std::string>{"trust_state.json"});
  }
  // The same state goes through once the fault is gone, and timestamp 2 replaces 1, so the
  // failures above came from the injected errors and left nothing that blocks a later write.
  ASSERT_TRUE(WriteTrustState(path_, new_state));
  EXPECT_EQ(AcceptedTimestamp(*Read(), SignedRole::kLauncherManifest), 2);
}

}  // namespace
}  // namespace tb
