// Files offered in a compressed form: fetched and decoded into place, and
// fetched plain when that attempt fails in any way.
#include "download/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/downloads_fixture.h"
#include "download/lzma_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::CountedUpTo;
using testing::Downloads;
using ::testing::ElementsAre;
using testing::GetError;
using ::testing::IsEmpty;
using testing::Outcomes;
using ::testing::Pair;
using testing::PartFiles;
using testing::ReadFile;
using testing::Record;
using testing::Sha1Hex;
using testing::WriteFile;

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

}  // namespace
}  // namespace tb
