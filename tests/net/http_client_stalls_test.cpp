// Transfers that stall, trickle or break off, and body sinks that take
// their time or fail.
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client_fixture.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Fetch;
using testing::HttpClient;
using ::testing::StartsWith;
using testing::TestServer;

TEST_F(HttpClient, StalledServerFailsAfterTheStallLimit) {
  TestServer server;
  server.Stall("/silent");
  // Sends half of the body, then nothing.
  server.Handle("/halfway", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10, "application/octet-stream",
                             [&server](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("12345", 5);
                               server.WaitForShutdown(std::chrono::minutes(5));
                               return false;
                             });
  });
  for (std::string path : {"/silent", "/halfway"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(server.Url(path), std::chrono::seconds(2)),
              "error: Get \"" + server.Url(path) + "\": nothing received for 2s");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Serves `path` as `count` pieces of `piece` (0: without end), `gap` apart.
void ServePaced(TestServer& server, const std::string& path, std::string piece, int count,
                std::chrono::milliseconds gap) {
  server.Handle(path,
                [&server, piece, count, gap](const httplib::Request&, httplib::Response& res) {
                  auto sent = std::make_shared<int>(0);
                  res.set_chunked_content_provider(
                      "application/octet-stream",
                      [&server, piece, count, gap, sent](size_t, httplib::DataSink& sink) {
                        if (*sent > 0 && server.WaitForShutdown(gap)) return false;
                        if (count > 0 && *sent == count) {
                          sink.done();
                          return true;
                        }
                        ++*sent;
                        return sink.write(piece.data(), piece.size());
                      });
                });
}

// A server that keeps sending, but less than 1 KiB in a stall limit, is as
// stalled as a silent one; one that sends a little more in each is not.
TEST_F(HttpClient, TooFewBytesInAStallLimitIsAStall) {
  TestServer server;
  ServePaced(server, "/drip", "d", 0, std::chrono::milliseconds(100));
  ServePaced(server, "/slow", std::string(600, 's'), 8, std::chrono::milliseconds(400));
  EXPECT_EQ(Fetch(server.Url("/drip"), std::chrono::seconds(1)),
            "error: Get \"" + server.Url("/drip") + "\": less than 1 KiB received in 1s");
  EXPECT_EQ(Fetch(server.Url("/slow"), std::chrono::seconds(1)), std::string(8 * 600, 's'));
}

// The time the program itself holds the loop in a body sink (a disk that
// falls behind) counts toward no stall limit.
TEST_F(HttpClient, TimeInTheSinkIsNotAStall) {
  TestServer server;
  ServePaced(server, "/pieces", "0123456789", 4, std::chrono::milliseconds(50));
  std::vector<HttpGet> gets(1);
  gets[0].url = server.Url("/pieces");
  gets[0].stall_limit = std::chrono::seconds(1);
  std::string body;
  gets[0].on_body = [&body](std::string_view piece) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    body.append(piece);
    return {};
  };
  std::vector<Status> out = RunGets(gets);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]) << out[0].error().text();
  EXPECT_EQ(body, "0123456789012345678901234567890123456789");
}

TEST_F(HttpClient, BodyCutShortFails) {
  TestServer server;
  server.CutShort("/cut", "partial", 1000);
  EXPECT_THAT(Fetch(server.Url("/cut")), StartsWith("error: Get \"" + server.Url("/cut") + "\": "));
}

TEST_F(HttpClient, SinkErrorEndsTheTransferUnchanged) {
  TestServer server;
  server.Route("/big", std::string(1 << 20, 'b'));
  server.Route("/big.gz", testing::Gzip(std::string(1 << 20, 'b')), 200,
               {{"Content-Encoding", "gzip"}});
  for (std::string path : {"/big", "/big.gz"}) {
    SCOPED_TRACE(path);
    std::vector<HttpGet> gets(1);
    gets[0].url = server.Url(path);
    int calls = 0;
    gets[0].on_body = [&](std::string_view) -> Status {
      ++calls;
      return Fail("write /dest/file: no space left on device");
    };
    std::vector<Status> out = RunGets(gets);
    ASSERT_FALSE(out[0].has_value());
    EXPECT_EQ(out[0].error().text(), "write /dest/file: no space left on device");
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace tb
