#include "download/disk_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_transfer.h"
#include "download/lzma_fixtures.h"
#include "download/partials.h"
#include "download/tree_dirs.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::ReadFile;
using testing::Sha1Hex;
using testing::TempDir;

// The bytes reported put in place, and the failures.
class Recorder : public DownloadObserver {
 public:
  void FileDone(const Downloadable&, std::int64_t bytes, std::size_t, std::size_t) override {
    std::lock_guard lock(mutex_);
    done_.push_back(bytes);
  }
  void FileFailed(const Downloadable&, const Error& error) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(error.text());
  }
  void BytesStored(std::int64_t) override {}

  std::vector<std::int64_t> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> done_;
  std::vector<std::string> failures_;
};

// What the transfer loop hands over for one file: responses that start at
// an offset, each followed by bytes of the body, all but the last cut short.
struct Response {
  std::size_t offset;  // where its body starts in the file
  std::size_t end;     // where it is cut off (the body's size: it ends whole)
  bool wrong = false;  // delivers other bytes than the file's
};

struct HandOverCase {
  const char* name;
  std::size_t size;   // of the file
  std::size_t piece;  // the most bytes handed over at once
  std::vector<Response> responses;
};

std::ostream& operator<<(std::ostream& os, const HandOverCase& c) { return os << c.name; }

// Bytes that differ from one position to the next over several rings, so
// that a piece written at the wrong place or twice shows.
std::string Body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return body;
}

class DiskThreadHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(DiskThreadHandOver, FileIsWrittenWholeInOrderAndVerified) {
  const HandOverCase& c = GetParam();
  const std::string body = Body(c.size);
  TempDir dir;
  Downloadable record;
  record.Path = dir / "file";
  record.Sha1 = Sha1Hex(body);
  record.Size = static_cast<std::int64_t>(body.size());

  Recorder observer;
  TreeDirs dirs(std::vector<std::string>{});
  PartialDir partials(dir / "partial", false);  // missing: none
  FileEnds ends(observer, dirs, partials, 1);
  FileTransfer file(record);
  file.BeginAttempt(false, 0);
  {
    DiskThread disk(ends, dirs, partials);
    for (std::size_t i = 0; i < c.responses.size(); ++i) {
      const Response& response = c.responses[i];
      disk.Start(file, response.offset);
      const std::string sent = response.wrong ? std::string(c.size, 'x') : body;
      for (std::size_t at = response.offset; at < response.end; at += c.piece) {
        disk.Write(file, std::string_view(sent).substr(at, std::min(c.piece, response.end - at)));
      }
      if (i + 1 < c.responses.size()) disk.Pause(file);
    }
    disk.End(file, {});
    disk.Close();
  }

  EXPECT_TRUE(file.outcome) << file.outcome.error().text();
  EXPECT_EQ(observer.failures(), std::vector<std::string>{});
  EXPECT_EQ(observer.done(), std::vector<std::int64_t>{record.Size});
  // Compared by digest: a mismatch of megabytes would flood the log.
  EXPECT_EQ(Sha1Hex(ReadFile(record.Path)), record.Sha1);
}

constexpr std::size_t kMiB = 1 << 20;

// Sizes around the ring's: a piece that reaches past its end is handed over
// as two, the second from its start.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskThreadHandOver,
    ::testing::Values(HandOverCase{"PiecesStraddleTheRingsEnd",
                                   2 * kMaxUnwrittenBytes + 12345,
                                   kMiB + 3,
                                   {{0, 2 * kMaxUnwrittenBytes + 12345}}},
                      HandOverCase{"OnePieceLargerThanTheRing",
                                   kMaxUnwrittenBytes + kMiB + 1,
                                   kMaxUnwrittenBytes + kMiB + 1,
                                   {{0, kMaxUnwrittenBytes + kMiB + 1}}},
                      HandOverCase{"RetryGoesOnWhereTheBytesHeldEnd",
                                   3 * kMiB,
                                   64 << 10,
                                   {{0, kMiB + 17}, {kMiB + 17, 3 * kMiB}}},
                      // Within one attempt: the file is cut back and its digest begins
                      // again, so the wrong bytes of the first response leave no trace.
                      HandOverCase{"RetryAnsweredWholeStartsTheBodyOver",
                                   3 * kMiB,
                                   64 << 10,
                                   {{0, 2 * kMiB, true}, {0, 3 * kMiB}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Compressed files go to decoding lanes while the disk thread writes the
// plain ones: pieces of three files handed over in turn, one compressed
// body cut short and continued where its bytes end, each file arrives whole
// and in order, whichever lane decodes it; the wait for the files' ends
// returns once they all ended.
TEST(DiskThread, CompressedAndPlainFilesHandedOverInTurnArriveWhole) {
  const std::string packed = testing::LzmaFixture("runtime_file.xz");
  const std::string content = testing::RuntimeFileContent();
  const std::string plain = Body(3 * kMiB + 7);
  TempDir dir;
  std::vector<Downloadable> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].Path = dir / ("file" + std::to_string(i));
    records[i].Sha1 = Sha1Hex(i == 1 ? plain : content);
    records[i].Size = static_cast<std::int64_t>(i == 1 ? plain.size() : content.size());
    if (i != 1) {
      records[i].Lzma =
          CompressedDownload{"", Sha1Hex(packed), static_cast<std::int64_t>(packed.size())};
    }
  }
  Recorder observer;
  TreeDirs dirs(std::vector<std::string>{});
  PartialDir partials(dir / "partial", false);
  FileEnds ends(observer, dirs, partials, records.size());
  std::vector<std::unique_ptr<FileTransfer>> files;
  for (const Downloadable& r : records) {
    files.push_back(std::make_unique<FileTransfer>(r));
    files.back()->BeginAttempt(r.Lzma.has_value(), 0);
  }
  {
    DiskThread disk(ends, dirs, partials, nullptr, 2);
    for (auto& f : files) disk.Start(*f, 0);
    const std::size_t cut = packed.size() / 2 + 13;
    std::size_t at_packed = 0;
    std::size_t at_plain = 0;
    constexpr std::size_t kPiece = 1000;
    while (at_packed < packed.size() || at_plain < plain.size()) {
      if (at_packed < packed.size()) {
        const std::string_view piece = std::string_view(packed).substr(at_packed, kPiece);
        for (std::size_t i : {0, 2}) {
          // The second compressed body breaks off at `cut` and goes on from
          // there in a new response.
          if (i == 2 && at_packed <= cut && cut < at_packed + piece.size()) {
            disk.Write(*files[i], piece.substr(0, cut - at_packed));
            disk.Pause(*files[i]);
            disk.Start(*files[i], cut);
            disk.Write(*files[i], piece.substr(cut - at_packed));
            continue;
          }
          disk.Write(*files[i], piece);
        }
        at_packed += piece.size();
      }
      if (at_plain < plain.size()) {
        const std::string_view piece = std::string_view(plain).substr(at_plain, 64 * kPiece);
        disk.Write(*files[1], piece);
        at_plain += piece.size();
      }
    }
    for (auto& f : files) disk.End(*f, {});
    // The wait for the ends returns once the lanes, too, have ended theirs.
    EXPECT_TRUE(disk.WaitEnded(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(observer.done().size(), records.size());
    disk.Close();
  }
  EXPECT_EQ(observer.failures(), std::vector<std::string>{});
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].Path);
    EXPECT_TRUE(files[i]->outcome);
    EXPECT_EQ(Sha1Hex(ReadFile(records[i].Path)), records[i].Sha1);
  }
}

}  // namespace
}  // namespace tb
