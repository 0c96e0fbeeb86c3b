// Large files written in the partial directory, kept between runs and
// continued with a Range, and whatever else may stand there.
#include "download/downloads.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/downloads_fixture.h"
#include "download/partials.h"
#include "net/http_get.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Downloads;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::kAgent;
using testing::kRetryDelay;
using testing::Names;
using testing::Outcomes;
using testing::ReadFile;
using testing::Record;
using testing::Sha1Hex;
using ::testing::StartsWith;
using testing::WriteFile;

// Large files and the partial directory they are written in, kept between
// runs as between starts.
class Partials : public Downloads {
 protected:
  Partials() : big_(Big()) {
    big_record_ = Record(server_.Url("/big"), dir_ / "tree/big.bin", Sha1Hex(big_), "",
                         static_cast<std::int64_t>(big_.size()));
  }

  static std::string Big() {
    std::string big(2 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    return big;
  }

  std::vector<Status> RunKeeping(const std::vector<Downloadable>& files) {
    return RunDownloads(files,
                        {.user_agent = kAgent,
                         .roots = {dir_ / "tree"},
                         .partial_dir = partials(),
                         .retry_delay = kRetryDelay},
                        recorder_);
  }

  // A first run whose big file breaks off after `kCut` bytes on every
  // attempt (a Range from there gets none of the rest): it fails, and its
  // bytes stay in the partial directory.
  void BreakOff() {
    // The server's threads hold their own copy: they may outlive the test.
    auto big = std::make_shared<const std::string>(big_);
    server_.Handle("/big", [big](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(big->size(), "application/octet-stream",
                               [big](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return offset < kCut &&
                                        sink.write(big->data() + offset, kCut - offset);
                               });
    });
    EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre(StartsWith("Get ")));
    EXPECT_EQ(server_.Count("/big"), 1 + kMaxRetries);
    ASSERT_EQ(Names(partials()).size(), 1u);
    EXPECT_TRUE(ReadFile(partials() + "/" + Names(partials())[0]) == big_.substr(0, kCut));
    EXPECT_FALSE(Exists(big_record_.Path));
    server_.ClearRequests();
    recorder_.Clear();
  }

  // Serves the big file whole, or from a Range with 206.
  void ServeBig() {
    server_.Handle("/big", [big = big_](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
  }

  std::string partials() const { return dir_ / "partial"; }
  std::vector<std::string> Ranges() const {
    std::vector<std::string> ranges;
    for (const auto& r : server_.Requests()) {
      auto it = r.headers.find("Range");
      ranges.push_back(it == r.headers.end() ? "" : it->second);
    }
    return ranges;
  }

  static constexpr std::size_t kCut = 300000;
  std::string big_;
  Downloadable big_record_;
};

TEST_F(Partials, NextRunContinuesAKeptPartialWithRange) {
  BreakOff();
  ServeBig();
  EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre("ok"));
  EXPECT_TRUE(ReadFile(big_record_.Path) == big_);
  EXPECT_THAT(Ranges(), ElementsAre("bytes=" + std::to_string(kCut) + "-"));
  EXPECT_EQ(recorder_.Bytes(), (std::map<std::string, std::int64_t>{
                                   {big_record_.Path, static_cast<std::int64_t>(big_.size())}}));
  EXPECT_THAT(Names(partials()), IsEmpty());
}

TEST_F(Partials, KeptPartialThatTurnsOutWrongIsDroppedAndTheFileFetchedWhole) {
  BreakOff();
  const std::string kept = partials() + "/" + Names(partials())[0];
  WriteFile(kept, "damaged" + big_.substr(7, kCut - 7));
  ServeBig();
  EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre("ok"));
  EXPECT_TRUE(ReadFile(big_record_.Path) == big_);
  EXPECT_THAT(Ranges(), ElementsAre("bytes=" + std::to_string(kCut) + "-", ""));
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  EXPECT_THAT(Names(partials()), IsEmpty());
}

// Only partials of this run's files that failed in a way that may pass
// stay: a partial no file asks for, one that failed otherwise, and anything
// else in the directory go, and one older than a week is not continued.
TEST_F(Partials, EverythingElseInThePartialDirectoryIsRemoved) {
  BreakOff();
  const std::string kept = Names(partials())[0];
  WriteFile(partials() + "/unrelated", "x");
  timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 8 * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (partials() + "/" + kept).c_str(), old, 0), 0);
  server_.Route("/big", "<html>gone</html>", 404);
  EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre(StartsWith("Get ")));
  EXPECT_THAT(Ranges(), ElementsAre(""));
  EXPECT_THAT(Names(partials()), IsEmpty());
}

// The partial's name is predictable, so anything may stand there at a
// start: what is not a file of ours is removed without being opened or
// written, or, when it cannot be removed, left alone while the file is
// fetched without a partial. The file never fails for it, and a file
// outside that a hard link there reaches keeps its bytes and its inode out
// of the tree.
TEST_F(Partials, AnythingButAFileOfOursAtThePartialsNameIsRemovedOrBypassed) {
  const std::string outside = dir_ / "outside";
  const std::string name = partials() + "/" + PartialName(big_record_);
  const struct {
    const char* what;
    std::function<void()> plant;
    bool stays;  // cannot be removed
  } cases[] = {
      {"a hard link to a file outside",
       [&] {
         ASSERT_EQ(::rename(name.c_str(), outside.c_str()), 0);
         ASSERT_EQ(::link(outside.c_str(), name.c_str()), 0);
       },
       false},
      {"a symbolic link to a file outside",
       [&] {
         ASSERT_EQ(::rename(name.c_str(), outside.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
       },
       false},
      {"a file of another user", [&] { ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0); }, false},
      {"a FIFO",
       [&] {
         ASSERT_EQ(::unlink(name.c_str()), 0);
         ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
       },
       false},
      {"an empty directory",
       [&] {
         ASSERT_EQ(::unlink(name.c_str()), 0);
         ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
       },
       false},
      {"a directory that is not empty",
       [&] {
         ASSERT_EQ(::unlink(name.c_str()), 0);
         WriteFile(name + "/inside", "kept");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to another user.
    if (std::string_view(c.what) == "a file of another user" && ::geteuid() != 0) continue;
    std::filesystem::remove_all(dir_ / "tree");
    std::filesystem::remove_all(partials());
    ::unlink(outside.c_str());
    server_.ClearRequests();
    BreakOff();
    c.plant();
    struct stat outside_before {};
    const bool has_outside = ::stat(outside.c_str(), &outside_before) == 0;
    const std::string outside_bytes = has_outside ? ReadFile(outside) : "";

    ServeBig();
    EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre("ok"));
    EXPECT_TRUE(ReadFile(big_record_.Path) == big_);
    EXPECT_THAT(Ranges(), ElementsAre(""));  // nothing planted is continued
    if (has_outside) {
      struct stat outside_after {
      }, installed{};
      ASSERT_EQ(::stat(outside.c_str(), &outside_after), 0);
      ASSERT_EQ(::stat(big_record_.Path.c_str(), &installed), 0);
      EXPECT_TRUE(ReadFile(outside) == outside_bytes);
      EXPECT_EQ(outside_after.st_ino, outside_before.st_ino);
      EXPECT_NE(installed.st_ino, outside_before.st_ino);
    }
    if (c.stays) {
      EXPECT_EQ(ReadFile(name + "/inside"), "kept");
    } else {
      EXPECT_THAT(Names(partials()), IsEmpty());
    }
  }
}

// A partial replaced by another file while it is written (here one with
// the very bytes the file should have) never goes into the tree: the file
// is fetched again without a partial, and the tree gets the bytes written.
TEST_F(Partials, PartialReplacedWhileWrittenIsNotMovedIntoTheTree) {
  const std::string name = partials() + "/" + PartialName(big_record_);
  const std::string planted = dir_ / "planted";
  WriteFile(planted, big_);
  // A second name keeps its inode from being reused by the file installed.
  ASSERT_EQ(::link(planted.c_str(), (dir_ / "planted-too").c_str()), 0);
  struct stat planted_st {};
  ASSERT_EQ(::stat(planted.c_str(), &planted_st), 0);
  auto big = std::make_shared<const std::string>(big_);
  auto served = std::make_shared<std::atomic<int>>(0);
  server_.Handle(
      "/big", [big, served, name, planted](const httplib::Request&, httplib::Response& res) {
        const bool swap = (*served)++ == 0;
        res.set_content_provider(
            big->size(), "application/octet-stream",
            [big, swap, name, planted](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (swap && offset == kCut) {
                // Once the run made its partial, another file takes its name.
                for (int i = 0; i < 500 && !Exists(name); ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (::rename(planted.c_str(), name.c_str()) != 0) return false;
              }
              const std::size_t end = offset < kCut ? kCut : big->size();
              return sink.write(big->data() + offset, end - offset);
            });
      });
  EXPECT_THAT(Outcomes(RunKeeping({big_record_})), ElementsAre("ok"));
  EXPECT_THAT(Ranges(), ElementsAre("", ""));
  struct stat installed {};
  ASSERT_EQ(::stat(big_record_.Path.c_str(), &installed), 0);
  EXPECT_NE(installed.st_ino, planted_st.st_ino);
  EXPECT_TRUE(ReadFile(big_record_.Path) == big_);
  EXPECT_THAT(Names(partials()), IsEmpty());
}

// A tree on another file system than the partial directory (its root a
// link there) gets its large files copied into place.
TEST_F(Partials, FileIsCopiedIntoATreeOnAnotherFileSystem) {
  char elsewhere[] = "/dev/shm/tb-tree-XXXXXX";
  if (::mkdtemp(elsewhere) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat here {
  }, there{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(elsewhere, &there), 0);
  ASSERT_EQ(::symlink(elsewhere, (dir_ / "tree").c_str()), 0);
  ServeBig();
  std::vector<Status> outcomes = RunKeeping({big_record_});
  const std::string installed = ReadFile(std::string(elsewhere) + "/big.bin");
  const std::vector<std::string> left = Names(elsewhere);
  std::filesystem::remove_all(elsewhere);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  EXPECT_THAT(Outcomes(outcomes), ElementsAre("ok"));
  EXPECT_TRUE(installed == big_);
  EXPECT_THAT(left, ElementsAre("big.bin"));
  EXPECT_THAT(Names(partials()), IsEmpty());
}

}  // namespace
}  // namespace tb
