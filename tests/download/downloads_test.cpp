#include "download/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "download/lzma_fixtures.h"
#include "download/partials.h"
#include "net/http_client.h"
#include "net/open_files.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::Exists;
using testing::InheritedDescriptors;
using ::testing::IsEmpty;
using ::testing::Matcher;
using testing::ModeOf;
using ::testing::Pair;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

// A User-Agent no default would produce.
constexpr char kAgent[] = "DownloadsTest/7.3 (agent under test)";
// Retries of a failure that may pass come at once, not after seconds.
constexpr std::chrono::milliseconds kRetryDelay{10};

Downloadable Record(std::string url, std::string path, std::string sha1 = "",
                    std::string sha256 = "", std::int64_t size = 0) {
  Downloadable d;
  d.Url = std::move(url);
  d.Path = std::move(path);
  d.Sha1 = std::move(sha1);
  d.Sha256 = std::move(sha256);
  d.Size = size;
  return d;
}

// Every name in `dir`, sorted; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(d);
  }
  std::ranges::sort(found);
  return found;
}

// Names in `dir` that are temporary download files.
std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> found = Names(dir);
  std::erase_if(found, [](const std::string& name) { return !name.contains(".tb-part-"); });
  return found;
}

// What `path` itself is: 'd' directory, 'l' link, 'f' anything else, '-'
// nothing.
char KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return '-';
  return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

// Each outcome as one comparable text: "ok", or the error's text.
std::vector<std::string> Outcomes(const std::vector<Status>& outcomes) {
  std::vector<std::string> texts;
  for (const Status& s : outcomes) texts.push_back(s ? "ok" : s.error().text());
  return texts;
}

// Records every report of a run. The run calls it from its own threads, so
// what it holds is guarded for the test's thread to read.
class Recorder : public DownloadObserver {
 public:
  struct Done {
    Downloadable file;
    std::int64_t bytes;
    std::size_t done, total;
  };

  void FileDone(const Downloadable& file, std::int64_t bytes, std::size_t done,
                std::size_t total) override {
    std::lock_guard lock(mutex_);
    done_.push_back(Done{file, bytes, done, total});
  }
  void FileFailed(const Downloadable& file, const Error& error) override {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(file.Path, error.text());
  }
  void BytesStored(std::int64_t bytes) override {
    std::lock_guard lock(mutex_);
    stored_ += bytes;
  }

  std::vector<Done> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // The sum of every BytesStored.
  std::int64_t stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // (Path, error text) of each FileFailed, in call order.
  std::vector<std::pair<std::string, std::string>> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // (done, total) of each FileDone, in call order.
  std::vector<std::pair<std::size_t, std::size_t>> Counts() const {
    std::vector<std::pair<std::size_t, std::size_t>> counts;
    for (const Done& d : done()) counts.emplace_back(d.done, d.total);
    return counts;
  }
  // The bytes reported for each Path put in place.
  std::map<std::string, std::int64_t> Bytes() const {
    std::map<std::string, std::int64_t> bytes;
    for (const Done& d : done()) bytes[d.file.Path] = d.bytes;
    return bytes;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    done_.clear();
    failures_.clear();
    stored_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Done> done_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::int64_t stored_ = 0;
};

// The reports of `n` files put in place one after another out of `total`:
// (1, total), (2, total) ... (n, total).
std::vector<std::pair<std::size_t, std::size_t>> CountedUpTo(std::size_t n, std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> counts;
  for (std::size_t i = 1; i <= n; ++i) counts.emplace_back(i, total);
  return counts;
}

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

// A server, a directory and a recording observer for download runs.
class Downloads : public ::testing::Test {
 public:
  Downloads() {
    // One answered request proves the accept loop runs: a server stopped
    // before it starts never stops, and some cases send no request at all.
    httplib::Client("127.0.0.1", server_.port()).Get("/ready");
    server_.ClearRequests();
  }

  // A record for `name` served with `body`, verified by SHA-1.
  Downloadable Served(const std::string& name, const std::string& body,
                      std::multimap<std::string, std::string> headers = {}) {
    server_.Route("/" + name, body, 200, std::move(headers));
    return Record(server_.Url("/" + name), dir_ / name, Sha1Hex(body), "",
                  static_cast<std::int64_t>(body.size()));
  }

  // The compressed form is forced: these cases pin what each attempt does
  // in its form, which a choice on a fast loopback link would rarely take.
  std::vector<Status> Run(const std::vector<Downloadable>& files,
                          std::chrono::seconds stall_limit = kDownloadStallLimit,
                          std::int64_t max_unsized_bytes = kMaxUnsizedBytes) {
    return RunDownloads(files,
                        {.user_agent = kAgent,
                         .stall_limit = stall_limit,
                         .retry_delay = kRetryDelay,
                         .max_unsized_bytes = max_unsized_bytes,
                         .form = TransferForm::kCompressed},
                        recorder_);
  }
  std::vector<Status> RunBelow(const std::vector<Downloadable>& files,
                               std::vector<std::string> roots) {
    return RunDownloads(
        files, {.user_agent = kAgent, .roots = std::move(roots), .retry_delay = kRetryDelay},
        recorder_);
  }

  TempDir dir_;
  TestServer server_;
  Recorder recorder_;
};

TEST_F(Downloads, AllFilesArriveVerifiedAndAreCountedUpToTheTotal) {
  std::string launcher = "launcher jar bytes";
  server_.Route("/launcher.jar", launcher);
  server_.Route("/runtime/release", "JAVA_VERSION=17\n");
  std::vector<Downloadable> files = {
      Served("runtime/bin/java", "#!/bin/sh\necho java\n"),
      Served("runtime/lib/modules", std::string(300000, 'm')),
      Record(server_.Url("/launcher.jar"), dir_ / "launcher/launcher.jar", "", Sha256Hex(launcher),
             static_cast<std::int64_t>(launcher.size())),
      Record(server_.Url("/runtime/release"), dir_ / "runtime/release"),  // no digest
  };

  EXPECT_THAT(Outcomes(Run(files)), ElementsAre("ok", "ok", "ok", "ok"));

  EXPECT_EQ(ReadFile(dir_ / "runtime/bin/java"), "#!/bin/sh\necho java\n");
  EXPECT_EQ(ReadFile(dir_ / "runtime/lib/modules"), std::string(300000, 'm'));
  EXPECT_EQ(ReadFile(dir_ / "launcher/launcher.jar"), launcher);
  EXPECT_EQ(ReadFile(dir_ / "runtime/release"), "JAVA_VERSION=17\n");
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(4, 4));
  EXPECT_EQ(recorder_.Bytes(), (std::map<std::string, std::int64_t>{
                                   {dir_ / "runtime/bin/java", 20},
                                   {dir_ / "runtime/lib/modules", 300000},
                                   {dir_ / "launcher/launcher.jar", 18},
                                   {dir_ / "runtime/release", 16},
                               }));
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  EXPECT_THAT(PartFiles(dir_ / "runtime/bin"), IsEmpty());
  EXPECT_THAT(PartFiles(dir_ / "launcher"), IsEmpty());
  // Every request carries the User-Agent the run was given, once.
  ASSERT_EQ(server_.Count(), 4u);
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(request.headers.count("User-Agent"), 1u);
    EXPECT_EQ(request.headers.find("User-Agent")->second, kAgent);
  }
}

// More bytes than the buffer between the network and the disk holds, in
// files of distinct content: every byte must reach its own file in its place
// as the buffer wraps around and the disk thread takes it in batches.
TEST_F(Downloads, FilesLargerThanTheBytesInFlightArriveWhole) {
  std::vector<std::string> bodies;
  std::vector<Downloadable> files;
  std::uint32_t x = 12345;
  for (int f = 0; f < 3; ++f) {
    std::string body(6 << 20, '\0');
    for (char& c : body) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    files.push_back(Served("big" + std::to_string(f), body));
    bodies.push_back(std::move(body));
  }

  EXPECT_THAT(Outcomes(Run(files)), Each(Eq("ok")));

  EXPECT_EQ(recorder_.Counts(), CountedUpTo(3, 3));
  for (int f = 0; f < 3; ++f) {
    EXPECT_TRUE(ReadFile(dir_ / ("big" + std::to_string(f))) == bodies[f]) << f;
    EXPECT_EQ(recorder_.Bytes()[files[f].Path], 6 << 20) << f;
  }
}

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

std::string GetError(const Downloadable& failing, const std::string& cause) {
  return "Get \"" + failing.Url + "\": " + cause;
}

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

TEST_F(Downloads, ModeIsSetFromTheUmask) {
  struct Case {
    mode_t umask;
    bool executable;
    mode_t mode;
  };
  int i = 0;
  for (const Case& c : {Case{022, true, 0755}, Case{022, false, 0644}, Case{077, true, 0700},
                        Case{077, false, 0600}, Case{002, true, 0775}}) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << std::oct << c.umask << " executable " << c.executable);
    std::string name = "f" + std::to_string(i++);
    Downloadable record = Served(name, "#!/bin/sh\n");
    record.Executable = c.executable;
    // A file that stood there before does not lend its mode to the new one.
    WriteFile(record.Path, "old");
    ::chmod(record.Path.c_str(), 0751);

    std::vector<Status> outcomes;
    {
      ScopedUmask mask(c.umask);
      outcomes = Run({record});
    }

    EXPECT_THAT(Outcomes(outcomes), ElementsAre("ok"));
    EXPECT_EQ(ReadFile(record.Path), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(record.Path), c.mode);
  }
}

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

// Two writers of one file would corrupt it: the first record of a Path is
// fetched, the later ones are neither fetched, counted nor reported, and
// each of them gets the first one's outcome, success or failure alike.
TEST_F(Downloads, RecordsSharingAPathAreFetchedOnceAndShareTheFirstOutcome) {
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    recorder_.Clear();
    const std::string name = "same" + std::to_string(status);
    server_.Route("/" + name, "first", status);
    server_.Route("/other" + name, "second");
    Downloadable first = Record(server_.Url("/" + name), dir_ / name, Sha1Hex("first"));
    Downloadable second = Record(server_.Url("/other" + name), first.Path, Sha1Hex("second"));

    std::vector<Status> outcomes = Run({first, second, first});

    const std::string outcome = status == 200 ? "ok" : GetError(first, "404 Not Found");
    EXPECT_THAT(Outcomes(outcomes), ElementsAre(outcome, outcome, outcome));
    EXPECT_EQ(server_.Count("/" + name), 1u);
    EXPECT_EQ(server_.Count("/other" + name), 0u);
    if (status == 200) {
      EXPECT_EQ(ReadFile(first.Path), "first");
      EXPECT_EQ(recorder_.Counts(), CountedUpTo(1, 1));
      EXPECT_THAT(recorder_.failures(), IsEmpty());
    } else {
      EXPECT_FALSE(Exists(first.Path));
      EXPECT_THAT(recorder_.Counts(), IsEmpty());
      EXPECT_THAT(recorder_.failures(), ElementsAre(Pair(first.Path, outcome)));
    }
  }
}

// A report names the record as given, Size and all, beside the bytes stored:
// what is shown of a file is those bytes over its Size, whether the Size is
// too large, absent or nonsense (a body longer than its Size fails, see
// DownloadFailures).
TEST_F(Downloads, ReportsTheBytesStoredWhateverTheRecordSizeSays) {
  std::vector<Downloadable> files;
  for (std::int64_t size : {8, 4, 0, -1}) {
    files.push_back(Served("sized" + std::to_string(size), "four"));
    files.back().Size = size;
  }
  // An empty file with no expected size is complete too.
  files.push_back(Served("empty", ""));
  files.back().Size = 0;

  EXPECT_THAT(Outcomes(Run(files)), Each(Eq("ok")));

  std::map<std::string, std::pair<std::int64_t, std::int64_t>> reported;  // Path: bytes, Size
  for (const Recorder::Done& d : recorder_.done()) reported[d.file.Path] = {d.bytes, d.file.Size};
  EXPECT_EQ(reported, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{
                          {dir_ / "sized8", {4, 8}},
                          {dir_ / "sized4", {4, 4}},
                          {dir_ / "sized0", {4, 0}},
                          {dir_ / "sized-1", {4, -1}},
                          {dir_ / "empty", {0, 0}},
                      }));
  EXPECT_TRUE(Exists(dir_ / "empty"));
  EXPECT_EQ(ReadFile(dir_ / "empty"), "");
}

TEST_F(Downloads, GzipEncodedBodyIsStoredAndCountedDecoded) {
  std::string body(100000, 'z');
  body += "tail";
  server_.Route("/packed", testing::Gzip(body), 200, {{"Content-Encoding", "gzip"}});

  EXPECT_THAT(Outcomes(Run({Record(server_.Url("/packed"), dir_ / "packed", Sha1Hex(body))})),
              ElementsAre("ok"));

  EXPECT_EQ(ReadFile(dir_ / "packed"), body);
  EXPECT_EQ(recorder_.Bytes()[dir_ / "packed"], 100004);
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(1, 1));
}

TEST_F(Downloads, HttpsWithATrustedAuthority) {
  TestServer tls(testing::Tls::kTrusted);
  testing::ScopedEnv trust("SSL_CERT_FILE", testing::TestCa::Get().ca_file);
  tls.Route("/secure", "secret bytes");

  EXPECT_THAT(Outcomes(Run({Record(tls.Url("/secure"), dir_ / "secure", Sha1Hex("secret bytes"))})),
              ElementsAre("ok"));

  EXPECT_EQ(ReadFile(dir_ / "secure"), "secret bytes");
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(1, 1));
}

// Serves fixed bodies over kept-alive HTTP/1.1 connections from one epoll
// thread: thousands of connections at once cost one thread, where the general
// test server runs a thread per connection.
class KeepAliveFiles {
 public:
  explicit KeepAliveFiles(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(stop_fd_, EPOLLIN, EPOLL_CTL_ADD);
    loop_ = std::thread([this] { Loop(); });
  }
  ~KeepAliveFiles() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    loop_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    for (int fd : {listen_fd_, stop_fd_, epoll_fd_}) ::close(fd);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t Count() const { return count_; }

 private:
  struct Conn {
    std::string in, out;
  };

  void Watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, op, fd, &ev);
  }

  void Loop() {
    std::array<epoll_event, 256> events;
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          while (int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) {
            if (c < 0) break;
            int yes = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            conns_[c];
            Watch(c, EPOLLIN, EPOLL_CTL_ADD);
          }
        } else if (!Serve(fd, conns_[fd])) {
          ::close(fd);
          conns_.erase(fd);
        }
      }
    }
  }

  // Reads what arrived, answers every complete request head, writes what the
  // socket takes. False once the peer has closed.
  bool Serve(int fd, Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got == 0) return false;
      if (got < 0) break;
      c.in.append(buf, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      std::size_t from = c.in.find(' ') + 1;
      auto found = bodies_.find(c.in.substr(from, c.in.find(' ', from) - from));
      c.in.erase(0, end + 4);
      ++count_;
      const std::string& body = found == bodies_.end() ? kMissing : found->second;
      c.out += found == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
      c.out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    while (!c.out.empty()) {
      ssize_t put = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (put <= 0) break;
      c.out.erase(0, static_cast<std::size_t>(put));
    }
    Watch(fd, c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  }

  static inline const std::string kMissing = "missing";
  const std::map<std::string, std::string> bodies_;
  int listen_fd_ = -1, stop_fd_ = -1, epoll_fd_ = -1, port_ = 0;
  std::map<int, Conn> conns_;  // the loop thread's alone
  std::atomic<std::size_t> count_{0};
  std::thread loop_;
};

// `count` small bodies of distinct content and length, by path, in `dirs`
// directories.
std::map<std::string, std::string> ManyBodies(int count, int dirs = 10) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies["/d" + std::to_string(i % dirs) + "/f" + std::to_string(i)] =
        "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
  }
  return bodies;
}

TEST_F(Downloads, ThousandsOfFilesAtOnceAllArriveVerified) {
  std::map<std::string, std::string> bodies = ManyBodies(2000);
  KeepAliveFiles server(bodies);
  std::vector<Downloadable> files;
  for (const auto& [path, body] : bodies) {
    files.push_back(Record(server.Url(path), dir_ / path, Sha1Hex(body), "",
                           static_cast<std::int64_t>(body.size())));
  }

  EXPECT_THAT(Outcomes(Run(files)), Each(Eq("ok")));

  EXPECT_EQ(recorder_.Counts(), CountedUpTo(bodies.size(), bodies.size()));
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  int wrong = 0;
  for (const auto& [path, body] : bodies) {
    if (ReadFile(dir_ / path) != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.Count(), bodies.size());
}

// Serves `bodies` as KeepAliveFiles does, from a child process: the server's
// descriptors then count against the child's limit of open files, not
// against this process's. Fork before any thread runs in this process.
class FilesFromAChild {
 public:
  explicit FilesFromAChild(std::map<std::string, std::string> bodies) {
    int port_pipe[2];
    EXPECT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop_pipe_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe_[1]);
      {
        KeepAliveFiles server(std::move(bodies));
        const std::string url = server.Url("");
        (void)!::write(port_pipe[1], url.data(), url.size());
        ::close(port_pipe[1]);
        char c;
        while (::read(stop_pipe_[0], &c, 1) != 0) {
        }
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe_[0]);
    char buf[64];
    ssize_t n;
    while ((n = ::read(port_pipe[0], buf, sizeof buf)) > 0) origin_.append(buf, n);
    ::close(port_pipe[0]);
  }
  ~FilesFromAChild() {
    ::close(stop_pipe_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FilesFromAChild(const FilesFromAChild&) = delete;
  FilesFromAChild& operator=(const FilesFromAChild&) = delete;

  std::string Url(const std::string& path) const { return origin_ + path; }

 private:
  pid_t pid_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string origin_;
};

// Descriptors are bounded by what is on the wire, not by the number of
// files: with 256 allowed, 2,000 files over HTTP/1.1 (a connection per
// transfer) all arrive, and no descriptor of the run survives an exec. Below
// a root, with far more directories being filled at once than are kept open,
// as well.
struct FewDescriptorsCase {
  std::string name;
  int dirs;
  bool below_root;
};

class DownloadsWithFewDescriptors : public ::testing::TestWithParam<FewDescriptorsCase> {};

TEST_P(DownloadsWithFewDescriptors, ThousandsOfFilesAllArriveAndNothingIsInherited) {
  std::map<std::string, std::string> bodies = ManyBodies(2000, GetParam().dirs);
  bodies["/empty"] = "";
  FilesFromAChild server(bodies);
  TempDir dir;
  std::vector<std::string> roots;
  if (GetParam().below_root) roots.push_back(dir.path());
  std::vector<Downloadable> files;
  for (const auto& [path, body] : bodies) {
    files.push_back(Record(server.Url(path), dir / path, Sha1Hex(body), "",
                           static_cast<std::int64_t>(body.size())));
  }
  // What the process was given by whoever started it is not ours.
  const std::vector<int> given = InheritedDescriptors();
  Recorder recorder;
  std::vector<Status> outcomes;
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    outcomes = RunDownloads(files, DownloadOptions{.user_agent = kAgent, .roots = roots}, recorder);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }

  EXPECT_THAT(Outcomes(outcomes), Each(Eq("ok")));
  EXPECT_EQ(recorder.Counts(), CountedUpTo(files.size(), files.size()));
  int wrong = 0;
  for (const auto& [path, body] : bodies) {
    if (ReadFile(dir / path) != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(InheritedDescriptors(), given);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadsWithFewDescriptors,
                         ::testing::Values(FewDescriptorsCase{"ByPath", 10, false},
                                           FewDescriptorsCase{"BelowARoot", 1000, true}),
                         [](const auto& info) { return info.param.name; });

// A file offered compressed is fetched in that form only, decoded into
// place and checked by its own digest; the reports count the installed
// bytes. Files without a compressed form go on beside them as before.
TEST_F(Downloads, CompressedFormIsFetchedDecodedAndCountedInInstalledBytes) {
  const std::string content = testing::RuntimeFileContent();
  std::vector<Downloadable> files;
  for (const char* name : {"runtime_file.lzma", "runtime_file.xz"}) {
    const std::string packed = testing::LzmaFixture(name);
    server_.Route(std::string("/") + name, packed);
    Downloadable record = Served(std::string("plain-") + name, content);
    record.Lzma = CompressedDownload{server_.Url(std::string("/") + name), Sha1Hex(packed),
                                     static_cast<std::int64_t>(packed.size())};
    files.push_back(std::move(record));
  }
  files.push_back(Served("release", "JAVA_VERSION=17\n"));

  EXPECT_THAT(Outcomes(Run(files)), ElementsAre("ok", "ok", "ok"));

  const auto size = static_cast<std::int64_t>(content.size());
  EXPECT_TRUE(ReadFile(files[0].Path) == content);
  EXPECT_TRUE(ReadFile(files[1].Path) == content);
  EXPECT_EQ(ReadFile(files[2].Path), "JAVA_VERSION=17\n");
  EXPECT_EQ(recorder_.Bytes(),
            (std::map<std::string, std::int64_t>{
                {files[0].Path, size}, {files[1].Path, size}, {files[2].Path, 16}}));
  EXPECT_EQ(recorder_.stored(), 2 * size + 16);
  EXPECT_EQ(recorder_.Counts(), CountedUpTo(3, 3));
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  EXPECT_EQ(server_.Count("/runtime_file.lzma"), 1u);
  EXPECT_EQ(server_.Count("/runtime_file.xz"), 1u);
  EXPECT_EQ(server_.Count("/plain-runtime_file.lzma"), 0u);
  EXPECT_EQ(server_.Count("/plain-runtime_file.xz"), 0u);
  EXPECT_THAT(PartFiles(dir_.path()), IsEmpty());
}

// Whatever way the compressed attempt fails, the plain download of the same
// file follows in the same run and installs the right bytes; the observer
// hears of the file once, as done, and never of the failed attempt.
TEST_F(Downloads, FailedCompressedAttemptFallsBackToThePlainDownload) {
  const std::string content = testing::RuntimeFileContent();
  const std::string packed = testing::LzmaFixture("runtime_file.xz");
  const std::string other = testing::LzmaFixture("runtime_file.lzma");  // another stream
  struct Case {
    const char* name;
    std::string served;   // the body at the compressed form's address (none: 404)
    std::string sha1;     // the compressed form's digest in the record
    std::int64_t size;    // its size in the record
    std::string content;  // what the record's digest and Size describe
  } cases[] = {
      {"compressed digest differs", packed, Sha1Hex("other"), 0, content},
      {"stream cut short", packed.substr(0, packed.size() - 20),
       Sha1Hex(packed.substr(0, packed.size() - 20)), 0, content},
      {"not found", "", Sha1Hex(packed), 0, content},
      {"garbage", std::string(5000, 'g'), Sha1Hex(std::string(5000, 'g')), 0, content},
      {"compressed body past its size", packed, Sha1Hex(packed),
       static_cast<std::int64_t>(packed.size()) - 1, content},
      // The stream is whole and matches its digest, but decodes to other
      // bytes than the record's: too long for its Size, or not its digest.
      {"decoded past the size", other, Sha1Hex(other), 0, content.substr(0, 1000)},
      {"decoded digest differs", other, Sha1Hex(other), 0,
       content.substr(0, content.size() - 1) + "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    server_.ClearRequests();
    const std::string name = std::string("f-") + std::to_string(&c - cases);
    if (c.served.empty()) {
      server_.Route("/" + name + ".xz", "no such file", 404);
    } else {
      server_.Route("/" + name + ".xz", c.served);
    }
    Downloadable record = Served(name, c.content);
    record.Lzma = CompressedDownload{server_.Url("/" + name + ".xz"), c.sha1, c.size};

    EXPECT_THAT(Outcomes(Run({record, Served("other", "O")})), ElementsAre("ok", "ok"));

    EXPECT_TRUE(ReadFile(record.Path) == c.content);
    EXPECT_THAT(recorder_.failures(), IsEmpty());
    EXPECT_EQ(recorder_.Bytes()[record.Path], static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(recorder_.Counts(), CountedUpTo(2, 2));
    EXPECT_EQ(server_.Count("/" + name + ".xz"), 1u);
    EXPECT_EQ(server_.Count("/" + name), 1u);
    EXPECT_THAT(PartFiles(dir_.path()), IsEmpty());
  }
}

// Where the record gives no size, the bound of such bodies holds: a body of
// exactly that many bytes is installed; a compressed attempt whose bytes or
// decoded bytes pass it fails (no digest would have caught it here) and the
// plain download follows.
TEST_F(Downloads, BodiesWithoutSizeAreBoundedToo) {
  const std::string content = testing::RuntimeFileContent();
  const std::string packed = testing::LzmaFixture("runtime_file.xz");
  ASSERT_LT(packed.size() + 1, content.size());
  struct Case {
    const char* name;
    std::int64_t size;       // the decoded file's in the record
    std::int64_t lzma_size;  // the compressed form's in the record
    std::int64_t bound;
  } cases[] = {
      {"decoded bytes past the bound", 0, static_cast<std::int64_t>(packed.size()),
       static_cast<std::int64_t>(packed.size()) + 1},
      {"compressed bytes past the bound", static_cast<std::int64_t>(content.size()), 0,
       static_cast<std::int64_t>(packed.size()) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    server_.ClearRequests();
    const std::string name = std::string("f-") + std::to_string(&c - cases);
    server_.Route("/" + name + ".xz", packed);
    server_.Route("/" + name, "plain");
    Downloadable record = Record(server_.Url("/" + name), dir_ / name, "", "", c.size);
    record.Lzma = CompressedDownload{server_.Url("/" + name + ".xz"), Sha1Hex(packed), c.lzma_size};
    const std::string exact(static_cast<std::size_t>(c.bound), 'x');
    server_.Route("/exact", exact);

    EXPECT_THAT(Outcomes(Run({record, Record(server_.Url("/exact"), dir_ / "exact")},
                             kDownloadStallLimit, c.bound)),
                ElementsAre("ok", "ok"));

    EXPECT_EQ(ReadFile(record.Path), "plain");
    EXPECT_TRUE(ReadFile(dir_ / "exact") == exact);
    EXPECT_EQ(server_.Count("/" + name + ".xz"), 1u);
    EXPECT_EQ(server_.Count("/" + name), 1u);
  }
}

// When the plain download fails as well, its failure is the file's outcome
// and the one report; what stood at Path stays.
TEST_F(Downloads, PlainFailureAfterAFailedCompressedAttemptIsTheOutcome) {
  WriteFile(dir_ / "modules", "old content");
  server_.Route("/modules.xz", "gone", 404);
  server_.Route("/modules", "gone too", 500);
  Downloadable record =
      Record(server_.Url("/modules"), dir_ / "modules", Sha1Hex("new content"), "", 11);
  record.Lzma = CompressedDownload{server_.Url("/modules.xz"), Sha1Hex("packed"), 0};

  std::vector<Status> outcomes = Run({record});

  const std::string error = GetError(record, "500 Internal Server Error");
  EXPECT_THAT(Outcomes(outcomes), ElementsAre(error));
  EXPECT_THAT(recorder_.failures(), ElementsAre(Pair(record.Path, error)));
  EXPECT_THAT(recorder_.done(), IsEmpty());
  EXPECT_EQ(ReadFile(dir_ / "modules"), "old content");
  EXPECT_THAT(PartFiles(dir_.path()), IsEmpty());
}

// A compressed download cut off mid-body is retried as any file is: where
// the server answers the Range with 206 it goes on where its decoder
// stopped, every byte stored once; where the server cannot (a body of
// unknown length, which it refuses to cut), the request goes again from the
// start, and the decoder, the digests and the file start over. Either way
// the file arrives from its compressed form alone.
TEST_F(Downloads, CompressedDownloadCutMidBodyIsContinuedOrStartedOver) {
  const std::string content = testing::RuntimeFileContent();
  const auto packed = std::make_shared<const std::string>(testing::LzmaFixture("runtime_file.xz"));
  const std::size_t cut = packed->size() / 2;
  const std::string range = "/file.xz bytes=" + std::to_string(cut) + "-";
  const auto size = static_cast<std::int64_t>(content.size());
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "the server answers the Range" : "the server cannot answer the Range");
    recorder_.Clear();
    server_.ClearRequests();
    auto answered = std::make_shared<std::atomic<int>>(0);
    server_.Handle("/file.xz", [packed, cut, ranges, answered](const httplib::Request&,
                                                               httplib::Response& res) {
      if ((*answered)++ == 0) {
        res.set_content_provider(
            packed->size(), "application/octet-stream",
            [packed, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return offset < cut && sink.write(packed->data() + offset, cut - offset);
            });
      } else if (ranges) {
        res.set_content(*packed, "application/octet-stream");
      } else {
        res.set_chunked_content_provider(
            "application/octet-stream", [packed](std::size_t offset, httplib::DataSink& sink) {
              if (offset < packed->size()) {
                sink.write(packed->data() + offset, packed->size() - offset);
              } else {
                sink.done();
              }
              return true;
            });
      }
    });
    Downloadable record = Served("file", content);
    record.Lzma = CompressedDownload{server_.Url("/file.xz"), Sha1Hex(*packed),
                                     static_cast<std::int64_t>(packed->size())};

    EXPECT_THAT(Outcomes(Run({record})), ElementsAre("ok"));

    EXPECT_TRUE(ReadFile(record.Path) == content);
    std::vector<std::string> asked;
    for (const auto& r : server_.Requests()) {
      auto it = r.headers.find("Range");
      asked.push_back(r.path + " " + (it == r.headers.end() ? "" : it->second));
    }
    EXPECT_EQ(recorder_.Bytes(), (std::map<std::string, std::int64_t>{{record.Path, size}}));
    if (ranges) {
      EXPECT_THAT(asked, ElementsAre("/file.xz ", range));
      EXPECT_EQ(recorder_.stored(), size);
    } else {
      EXPECT_THAT(asked, ElementsAre("/file.xz ", range, "/file.xz "));
      // Started over: the bytes decoded before the cut were stored twice.
      EXPECT_GT(recorder_.stored(), size);
    }
    EXPECT_THAT(recorder_.failures(), IsEmpty());
    EXPECT_THAT(PartFiles(dir_.path()), IsEmpty());
  }
}

TEST_F(Downloads, EmptyListReturnsNoOutcomeAndReportsNothing) {
  EXPECT_THAT(Run({}), IsEmpty());

  EXPECT_THAT(recorder_.done(), IsEmpty());
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  EXPECT_EQ(server_.Count(), 0u);
}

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
