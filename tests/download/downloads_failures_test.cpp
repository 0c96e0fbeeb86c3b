// One file of a run failing in each way a file can fail, among files that
// arrive: only it ends, and what stood at its path stays.
#include "download/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download/downloads_fixture.h"
#include "net/http_get.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::CountedUpTo;
using testing::Downloads;
using ::testing::ElementsAre;
using testing::Exists;
using testing::GetError;
using ::testing::IsEmpty;
using ::testing::Matcher;
using testing::Outcomes;
using ::testing::Pair;
using testing::PartFiles;
using testing::ReadFile;
using testing::Record;
using testing::Sha1Hex;
using testing::Sha256Hex;
using ::testing::StartsWith;
using testing::WriteFile;

// For one scope no file of this process may grow beyond `bytes`; a write
// past that fails with EFBIG instead of raising the signal that would end
// the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// One failing file among intact ones. Whatever way it fails, its outcome
// carries the error, the observer hears of it once and never counts it, what
// stood at its Path stays as it was with no temporary file beside it, and
// the other files arrive and are counted.
struct FailureCase {
  std::string name;
  // Sets up the failing file (its route at "/failing", its file-system
  // fixture) and returns its record.
  std::function<Downloadable(Downloads&)> arrange;
  // The failing file's error text, given its record.
  std::function<std::string(Downloads&, const Downloadable&)> error;
  // `error` is only the start of the text: the rest is the transfer
  // library's own words.
  bool prefix = false;
  // What stands in the directory before the run (written with "old
  // content") and must be left as it was; empty: nothing stands at the
  // failing file's Path, and nothing may be left there.
  std::string kept = "failing";
  // Requests that go out for the failing file: 0 when it is never asked
  // for, 1 + kMaxRetries for a failure that may pass.
  std::size_t requests = 1;
  std::chrono::seconds stall_limit = kDownloadStallLimit;
  std::int64_t max_unsized_bytes = kMaxUnsizedBytes;
  bool limit_file_size = false;  // the run may write no file beyond 1 MiB
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// An error page is never installed, whether or not a digest would catch it.
FailureCase StatusCase(std::string name, int status, std::string cause, bool with_digest) {
  return FailureCase{
      .name = std::move(name),
      .arrange =
          [=](Downloads& t) {
            t.server_.Route("/failing", "<html>not here</html>", status);
            return Record(t.server_.Url("/failing"), t.dir_ / "failing",
                          with_digest ? Sha1Hex("new content") : "", "", 11);
          },
      .error = [=](Downloads&, const Downloadable& f) { return GetError(f, cause); },
  };
}

// "served" arrives where the record expects other digests.
FailureCase DigestCase(std::string name, std::string sha1, std::string sha256, std::string kind) {
  return FailureCase{
      .name = std::move(name),
      .arrange =
          [=](Downloads& t) {
            t.server_.Route("/failing", "served");
            return Record(t.server_.Url("/failing"), t.dir_ / "failing", sha1, sha256);
          },
      .error =
          [=](Downloads&, const Downloadable& f) {
            return f.Path + ": downloaded file does not match the expected " + kind + " digest";
          },
  };
}

// A failure that may pass: tried again until the retries are used up.
FailureCase Retried(FailureCase c) {
  c.requests = 1 + kMaxRetries;
  return c;
}

std::string LongerThanSize(Downloads&, const Downloadable& f) {
  return f.Path + ": longer than the " + std::to_string(f.Size) + " bytes the manifest gives";
}

// Serves "/failing" as a body without end.
void ServeEndless(Downloads& t) {
  t.server_.Handle("/failing", [&t](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&t](size_t, httplib::DataSink& sink) {
          const std::string chunk(64 << 10, 'e');
          return !t.server_.WaitForShutdown(std::chrono::milliseconds(0)) &&
                 sink.write(chunk.data(), chunk.size());
        });
  });
}

std::string LongerThanUnsized(Downloads&, const Downloadable& f) {
  return f.Path + ": longer than 50000 bytes with no size in the manifest";
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<FailureCase> FailureCases() {
  return {
      StatusCase("NotFoundWithDigest", 404, "404 Not Found", true),
      StatusCase("NotFoundWithoutDigest", 404, "404 Not Found", false),
      StatusCase("Forbidden", 403, "403 Forbidden", false),
      Retried(StatusCase("ServerError", 500, "500 Internal Server Error", false)),
      Retried(StatusCase("Unavailable", 503, "503 Service Unavailable", true)),
      [] {
        FailureCase c = StatusCase("NotFoundWhereNothingStood", 404, "404 Not Found", true);
        c.kept = "";
        return c;
      }(),
      DigestCase("Sha1Mismatch", Sha1Hex("expected"), "", "sha1"),
      DigestCase("Sha256Mismatch", "", Sha256Hex("expected"), "sha256"),
      // SHA-1 wins when both are given, even if SHA-256 matches.
      DigestCase("Sha1WinsOverAMatchingSha256", Sha1Hex("expected"), Sha256Hex("served"), "sha1"),
      // Digests compare as exact texts.
      DigestCase("UpperCaseDigest", "", UpperCase(Sha256Hex("served")), "sha256"),
      {
          .name = "BodyCutShort",
          .arrange =
              [](Downloads& t) {
                t.server_.CutShort("/failing", std::string(1000, 'x'), 5000);
                return Record(t.server_.Url("/failing"), t.dir_ / "failing", "", "", 5000);
              },
          .error = [](Downloads&, const Downloadable& f) { return GetError(f, ""); },
          .prefix = true,
          .requests = 1 + kMaxRetries,
      },
      // A body that stops inside its gzip stream is no file either.
      {
          .name = "GzipStreamCutShort",
          .arrange =
              [](Downloads& t) {
                std::string packed = testing::Gzip(std::string(100000, 'z') + "tail");
                t.server_.Route("/failing", packed.substr(0, packed.size() / 2), 200,
                                {{"Content-Encoding", "gzip"}});
                return Record(t.server_.Url("/failing"), t.dir_ / "failing");
              },
          .error = [](Downloads&,
                      const Downloadable& f) { return GetError(f, "gzip: unexpected EOF"); },
      },
      // A body past a positive Size is cut off where it passes it, whatever
      // its length: plain, decoded from gzip (the decoded bytes count), or
      // endless.
      {
          .name = "BodyLongerThanItsSize",
          .arrange =
              [](Downloads& t) {
                t.server_.Route("/failing", std::string(100, 'x'));
                return Record(t.server_.Url("/failing"), t.dir_ / "failing", "", "", 7);
              },
          .error = LongerThanSize,
      },
      {
          .name = "GzipBodyDecodedLongerThanItsSize",
          .arrange =
              [](Downloads& t) {
                std::string packed = testing::Gzip(std::string(100000, 'z'));
                EXPECT_LT(packed.size(), 1000u);
                t.server_.Route("/failing", packed, 200, {{"Content-Encoding", "gzip"}});
                return Record(t.server_.Url("/failing"), t.dir_ / "failing", "", "", 1000);
              },
          .error = LongerThanSize,
      },
      {
          .name = "EndlessBody",
          .arrange =
              [](Downloads& t) {
                ServeEndless(t);
                return Record(t.server_.Url("/failing"), t.dir_ / "failing", "", "", 7);
              },
          .error = LongerThanSize,
      },
      // Without a Size, a body is bounded all the same (here at 50000
      // bytes): endless, or decoded from gzip past the bound.
      {
          .name = "EndlessBodyWithoutSize",
          .arrange =
              [](Downloads& t) {
                ServeEndless(t);
                return Record(t.server_.Url("/failing"), t.dir_ / "failing");
              },
          .error = LongerThanUnsized,
          .max_unsized_bytes = 50000,
      },
      {
          .name = "GzipBodyDecodedPastTheBoundWithoutSize",
          .arrange =
              [](Downloads& t) {
                t.server_.Route("/failing", testing::Gzip(std::string(100000, 'z')), 200,
                                {{"Content-Encoding", "gzip"}});
                return Record(t.server_.Url("/failing"), t.dir_ / "failing");
              },
          .error = LongerThanUnsized,
          .max_unsized_bytes = 50000,
      },
      // The files are written by a thread of their own: a write that fails
      // there still ends its file with the write's error, and only that file.
      {
          .name = "WriteFails",
          .arrange = [](Downloads& t) { return t.Served("failing", std::string(4 << 20, 'b')); },
          .error = [](Downloads&,
                      const Downloadable& f) { return "write " + f.Path + ": file too large"; },
          .limit_file_size = true,
      },
      {
          .name = "TransferStalls",
          .arrange =
              [](Downloads& t) {
                t.server_.Stall("/failing");
                return Record(t.server_.Url("/failing"), t.dir_ / "failing");
              },
          .error = [](Downloads&,
                      const Downloadable& f) { return GetError(f, "nothing received for 1s"); },
          .kept = "",
          .requests = 1 + kMaxRetries,
          .stall_limit = std::chrono::seconds(1),
      },
      // A directory stands at Path: the whole file cannot be renamed over it.
      {
          .name = "DirectoryAtPath",
          .arrange = [](Downloads& t) { return t.Served("failing", "new content"); },
          .error = [](Downloads&,
                      const Downloadable& f) { return "rename " + f.Path + ": is a directory"; },
          .kept = "failing/inside",
      },
      // A file whose directory cannot be made is never asked for.
      {
          .name = "ParentIsAFile",
          .arrange =
              [](Downloads& t) {
                t.server_.Route("/failing", "modules");
                return Record(t.server_.Url("/failing"), t.dir_ / "lib/modules");
              },
          .error =
              [](Downloads& t, const Downloadable&) {
                return "mkdir " + (t.dir_ / "lib") + ": not a directory";
              },
          .kept = "lib",
          .requests = 0,
      },
  };
}

class DownloadFailures : public Downloads, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailures, EndOnlyTheFailingFileAndLeaveWhatStoodThere) {
  const FailureCase& c = GetParam();
  if (!c.kept.empty()) WriteFile(dir_ / c.kept, "old content");
  Downloadable failing = c.arrange(*this);
  std::vector<Downloadable> files = {Served("a", "A"), Served("b", "B"), failing, Served("d", "D")};

  std::vector<Status> outcomes;
  {
    std::optional<FileSizeLimit> limit;
    if (c.limit_file_size) limit.emplace(1 << 20);
    outcomes = Run(files, c.stall_limit, c.max_unsized_bytes);
  }

  const std::string error = c.error(*this, failing);
  const Matcher<std::string> failed = c.prefix ? Matcher<std::string>(StartsWith(error)) : error;
  EXPECT_THAT(Outcomes(outcomes), ElementsAre("ok", "ok", failed, "ok"));
  ASSERT_FALSE(outcomes[2]);
  EXPECT_THAT(recorder_.failures(), ElementsAre(Pair(failing.Path, outcomes[2].error().text())));
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(3, 4));
  EXPECT_EQ(recorder_.Bytes(), (std::map<std::string, std::int64_t>{
                                   {files[0].Path, 1}, {files[1].Path, 1}, {files[3].Path, 1}}));
  if (c.kept.empty()) {
    EXPECT_FALSE(Exists(failing.Path));
  } else {
    EXPECT_EQ(ReadFile(dir_ / c.kept), "old content");
  }
  EXPECT_THAT(PartFiles(dir_.path()), IsEmpty());
  EXPECT_EQ(ReadFile(dir_ / "a"), "A");
  EXPECT_EQ(ReadFile(dir_ / "b"), "B");
  EXPECT_EQ(ReadFile(dir_ / "d"), "D");
  EXPECT_EQ(server_.Count("/failing"), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailures, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tb
