// Runs that succeed, against an in-process server: every file arrives
// verified in place, with its mode, and is counted and reported once.
#include "download/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "download/downloads_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::CountedUpTo;
using testing::Downloads;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::Exists;
using testing::GetError;
using ::testing::IsEmpty;
using testing::kAgent;
using testing::ModeOf;
using testing::Outcomes;
using ::testing::Pair;
using testing::PartFiles;
using testing::ReadFile;
using testing::Record;
using testing::Recorder;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using testing::TestServer;
using testing::WriteFile;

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

TEST_F(Downloads, EmptyListReturnsNoOutcomeAndReportsNothing) {
  EXPECT_THAT(Run({}), IsEmpty());

  EXPECT_THAT(recorder_.done(), IsEmpty());
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  EXPECT_EQ(server_.Count(), 0u);
}

}  // namespace
}  // namespace tb
