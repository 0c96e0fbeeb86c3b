// Single requests against an in-process server: the headers sent, redirects,
// encodings, bounds of a document, statuses and address errors.
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http_client_fixture.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::AppendTo;
using testing::Fetch;
using testing::Header;
using testing::HttpClient;
using ::testing::StartsWith;
using testing::TestServer;
using testing::Tls;
using testing::UnusedPort;

TEST_F(HttpClient, SendsOnlyItsOwnHeaders) {
  TestServer server;
  server.Route("/doc", "body");
  EXPECT_EQ(Fetch(server.Url("/doc"), std::chrono::seconds(0), "Brand (X v1, linux, amd64)"),
            "body");
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto r = server.Requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.headers.count("User-Agent"), 1u);
  EXPECT_EQ(Header(r, "User-Agent"), "Brand (X v1, linux, amd64)");
  EXPECT_EQ(Header(r, "Accept-Encoding"), "gzip");
  EXPECT_EQ(r.headers.count("Accept"), 0u);
  EXPECT_EQ(r.headers.count("Referer"), 0u);
  EXPECT_EQ(r.headers.count("Cookie"), 0u);
  EXPECT_EQ(r.headers.count("Authorization"), 0u);
}

TEST_F(HttpClient, FollowsNineRedirectsAndRefusesTheTenth) {
  for (int redirects : {1, 9, 10}) {
    SCOPED_TRACE(redirects);
    TestServer server;
    for (int i = 0; i < redirects; ++i) {
      // Alternate absolute and relative Locations and the redirect statuses.
      static constexpr int kStatus[] = {301, 302, 303, 307, 308};
      std::string next = "/r" + std::to_string(i + 1);
      server.Redirect("/r" + std::to_string(i), i % 2 ? next : server.Url(next), kStatus[i % 5]);
    }
    server.Route("/r" + std::to_string(redirects), "end");
    std::string got = Fetch(server.Url("/r0"));
    if (redirects < 10) {
      EXPECT_EQ(got, "end");
    } else {
      EXPECT_EQ(got, "error: Get \"" + server.Url("/r10") + "\": stopped after 10 redirects");
      EXPECT_EQ(server.Count("/r10"), 0u);
    }
    EXPECT_EQ(server.Count(), static_cast<std::size_t>(std::min(redirects + 1, 10)));
    for (const auto& r : server.Requests()) EXPECT_EQ(Header(r, "User-Agent"), "TestAgent/1");
  }
}

TEST_F(HttpClient, RedirectWithoutLocationIsTheFinalResponse) {
  TestServer server;
  server.Route("/moved", "no location here", 302);
  EXPECT_EQ(Fetch(server.Url("/moved")), "error: Get \"" + server.Url("/moved") + "\": 302 Found");
}

TEST_F(HttpClient, RefererNamesThePreviousAddressWithoutUserInformation) {
  TestServer server;
  server.Redirect("/a", "/b?x=1");
  server.Redirect("/b", "/c");
  server.Route("/c", "done");
  std::string origin = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Fetch(origin + "/a#top"), "done");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(Header(reqs[0], "Referer"), "<none>");
  EXPECT_EQ(Header(reqs[1], "Referer"), server.Url("/a"));
  EXPECT_EQ(Header(reqs[2], "Referer"), server.Url("/b?x=1"));
  // User information goes out as Basic authorization, also after a relative
  // redirect on the same origin.
  for (const auto& r : reqs) EXPECT_EQ(Header(r, "Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(HttpClient, NoRefererFromHttpsToHttp) {
  TestServer plain;
  TestServer secure(Tls::kTrusted);
  plain.Route("/end", "plain end");
  secure.Redirect("/start", "/hop");
  secure.Redirect("/hop", plain.Url("/end"));
  EXPECT_EQ(Fetch(secure.Url("/start")), "plain end");
  ASSERT_EQ(secure.Requests().size(), 2u);
  EXPECT_EQ(Header(secure.Requests()[1], "Referer"), secure.Url("/start"));
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].headers.count("Referer"), 0u);
}

TEST_F(HttpClient, RedirectToAnotherSchemeIsRefused) {
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x/"}) {
    SCOPED_TRACE(target);
    TestServer server;
    server.Redirect("/go", target);
    std::string scheme = target.substr(0, target.find(':'));
    EXPECT_EQ(Fetch(server.Url("/go")),
              "error: Get \"" + target + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

TEST_F(HttpClient, GzipIsUndoneAndOtherEncodingsAreNot) {
  TestServer server;
  std::string text(100000, 'x');
  text += "tail";
  server.Route("/gz", testing::Gzip(text), 200, {{"Content-Encoding", "gzip"}});
  server.Route("/two", testing::Gzip("one,") + testing::Gzip("two"), 200,
               {{"Content-Encoding", "gzip"}});
  server.Route("/br", "raw-bytes", 200, {{"Content-Encoding", "br"}});
  server.Route("/deflate", "raw", 200, {{"Content-Encoding", "deflate"}});
  // A textual body that the server compresses by itself.
  server.Route("/json", R"({"a":1})", 200, {{"Content-Type", "application/json"}});
  EXPECT_EQ(Fetch(server.Url("/gz")), text);
  EXPECT_EQ(Fetch(server.Url("/two")), "one,two");
  EXPECT_EQ(Fetch(server.Url("/br")), "raw-bytes");
  EXPECT_EQ(Fetch(server.Url("/deflate")), "raw");
  EXPECT_EQ(Fetch(server.Url("/json")), R"({"a":1})");
}

TEST_F(HttpClient, DamagedGzipFails) {
  TestServer server;
  std::string gz = testing::Gzip("hello world, hello world");
  server.Route("/truncated", gz.substr(0, gz.size() - 6), 200, {{"Content-Encoding", "gzip"}});
  server.Route("/garbage", "not gzip at all", 200, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(Fetch(server.Url("/truncated")),
            "error: Get \"" + server.Url("/truncated") + "\": gzip: unexpected EOF");
  EXPECT_THAT(Fetch(server.Url("/garbage")),
              StartsWith("error: Get \"" + server.Url("/garbage") + "\": gzip: "));
}

// A document is held whole in memory, so its decoded size is bounded: a body
// past the bound fails however it came, a gzip bomb included, and one at the
// bound arrives. The last rows use the program's own bound.
TEST_F(HttpClient, DocumentBodyPastItsBoundFails) {
  TestServer server;
  const std::string bomb(kMaxDocumentBytes + 1, '\0');
  server.Route("/exact", std::string(1000, 'a'));
  server.Route("/over", std::string(1001, 'a'));
  server.Route("/packed", testing::Gzip(std::string(1000, 'z')), 200,
               {{"Content-Encoding", "gzip"}});
  server.Route("/bomb", testing::Gzip(std::string(100000, 'z')), 200,
               {{"Content-Encoding", "gzip"}});
  server.Route("/big-bomb", testing::Gzip(bomb), 200, {{"Content-Encoding", "gzip"}});
  server.Route("/big", std::string(1 << 20, 'b'));
  struct Case {
    std::string path;
    std::uint64_t bound;
    bool fits;
  };
  for (const Case& c :
       {Case{"/exact", 1000, true}, Case{"/over", 1000, false}, Case{"/packed", 1000, true},
        Case{"/bomb", 1000, false}, Case{"/big-bomb", kMaxDocumentBytes, false},
        Case{"/big", kMaxDocumentBytes, true}}) {
    SCOPED_TRACE(c.path);
    Result<std::string> body = GetBody(server.Url(c.path), "ua", std::chrono::seconds(0), c.bound);
    if (c.fits) {
      EXPECT_TRUE(body.has_value()) << body.error().text();
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().text(), "Get \"" + server.Url(c.path) + "\": body longer than " +
                                         std::to_string(c.bound) + " bytes");
    }
  }
  EXPECT_EQ(kMaxDocumentBytes, 67108864u);
}

TEST_F(HttpClient, StatusOutsideSuccessFailsWithoutPassingTheBody) {
  struct Case {
    int status;
    std::string cause;
  };
  for (const Case& c : {Case{500, "500 Internal Server Error"}, Case{404, "404 Not Found"},
                        Case{204, ""}, Case{299, ""}, Case{599, "599"}}) {
    SCOPED_TRACE(c.status);
    TestServer server;
    server.Route("/x", R"({"version":"error page"})", c.status);
    std::vector<HttpGet> gets(1);
    gets[0].url = server.Url("/x");
    std::string seen;
    gets[0].on_body = AppendTo(seen);
    std::vector<Status> out = RunGets(gets);
    if (c.cause.empty()) {
      EXPECT_TRUE(out[0].has_value());
    } else {
      ASSERT_FALSE(out[0].has_value());
      EXPECT_EQ(out[0].error().text(), "Get \"" + server.Url("/x") + "\": " + c.cause);
      EXPECT_EQ(seen, "");
    }
  }
}

TEST_F(HttpClient, AddressErrors) {
  // Shown as given, without the "/" that a parser would add.
  std::string refused = "HTTP://127.0.0.1:" + std::to_string(UnusedPort());

  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  for (const Case& c : std::vector<Case>{
           {"", R"(Get "": unsupported protocol scheme "")"},
           {"example.com/latest.json",
            R"(Get "example.com/latest.json": unsupported protocol scheme "")"},
           {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
           {"HTTPX://a/", R"(Get "HTTPX://a/": unsupported protocol scheme "httpx")"},
           {":nothing", R"(parse ":nothing": missing protocol scheme)"},
           {"http://a b/", R"(parse "http://a b/": malformed input to a URL function)"},
           {"http://127.0.0.1:99999/", R"(parse "http://127.0.0.1:99999/": port number ...)"},
           {"http://bob:pw@[::1/", R"(parse "http://[::1/": ...)"},
           {refused, "Get \"" + refused + "\": failed to connect to 127.0.0.1 port ..."},
           // Quoted like Go's %q: escapes for quotes and control bytes, \x for
           // bytes that are not UTF-8, printable letters as they are.
           {"a\"b\\c", R"(Get "a\"b\\c": unsupported protocol scheme "")"},
           {"\t\n\x01\x7f", R"(Get "\t\n\x01\x7f": unsupported protocol scheme "")"},
           {"caf\xc3\xa9 \xff", "Get \"caf\xc3\xa9 \\xff\": unsupported protocol scheme \"\""},
           {"\xc2\xa0\xe2\x80\xa8", R"(Get "\u00a0\u2028": unsupported protocol scheme "")"},
       }) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = GetBody(c.url, "ua", std::chrono::seconds(0));
    ASSERT_FALSE(got.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_THAT(got.error().text(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(HttpClient, UserInformationNeverAppearsInErrors) {
  TestServer server;
  server.Route("/x", "", 500);
  std::string url = "http://bob:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(Fetch(url), "error: Get \"http://127.0.0.1:" + std::to_string(server.port()) +
                            "/x\": 500 Internal Server Error");
}

}  // namespace
}  // namespace tb
