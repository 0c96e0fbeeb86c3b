#include "net/http_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/open_files.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::InheritedDescriptors;
using testing::RawServer;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TestCa;
using testing::TestServer;
using testing::Tls;

// Every test starts without proxies and with the test CA trusted.
class HttpClient : public ::testing::Test {
 protected:
  ScopedEnv env_[9] = {
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"SSL_CERT_DIR", std::nullopt},
      {"SSL_CERT_FILE", TestCa::Get().ca_file},
  };
};

// The body of one GET, or its error text prefixed with "error: ".
std::string Fetch(const std::string& url, std::chrono::seconds stall = std::chrono::seconds(0),
                  const std::string& user_agent = "TestAgent/1") {
  Result<std::string> body = GetBody(url, user_agent, stall);
  return body ? *body : "error: " + body.error().text();
}

// A body sink that appends every piece to `body`.
std::function<Status(std::string_view)> AppendTo(std::string& body) {
  return [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
}

std::string Header(const testing::ReceivedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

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

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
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

TEST_F(HttpClient, TrustsTheCertificateFileAndRefusesAnUntrustedServer) {
  TestServer trusted(Tls::kTrusted);
  TestServer untrusted(Tls::kUntrusted);
  trusted.Route("/doc", "secure");
  untrusted.Route("/doc", "rogue");
  EXPECT_EQ(Fetch(trusted.Url("/doc")), "secure");
  EXPECT_EQ(Fetch("https://localhost:" + std::to_string(trusted.port()) + "/doc"), "secure");
  std::string got = Fetch(untrusted.Url("/doc"));
  EXPECT_THAT(got, StartsWith("error: Get \"" + untrusted.Url("/doc") + "\": SSL certificate"));
  EXPECT_EQ(untrusted.Count(), 0u);

  // Without SSL_CERT_FILE the system roots apply, which do not know the test CA.
  ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
  EXPECT_THAT(Fetch(trusted.Url("/doc")), StartsWith("error: "));
}

// The roots come from SSL_CERT_FILE or SSL_CERT_DIR as they stand at each
// run; they are read once per setting, and a failure to read them is not kept.
TEST_F(HttpClient, RootsFollowTheCertificateSettingsOfEachRun) {
  TestServer trusted(Tls::kTrusted);
  trusted.Route("/doc", "secure");
  testing::TempDir dir;
  // A hashed directory as c_rehash makes it: "<subject hash>.0".
  std::string hashed;
  {
    BIO* in = BIO_new_file(TestCa::Get().ca_file.c_str(), "r");
    X509* ca = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    hashed = dir.path() + "/" + name;
    X509_free(ca);
    BIO_free(in);
  }
  ASSERT_EQ(::symlink(TestCa::Get().ca_file.c_str(), hashed.c_str()), 0);
  const std::string missing = dir.path() + "/missing.pem";

  struct Case {
    std::optional<std::string> file, dir;
    std::string want;
  } cases[] = {
      {missing, std::nullopt,
       "error: Get \"" + trusted.Url("/doc") + "\": error setting certificate file: " + missing},
      {TestCa::Get().ca_file, std::nullopt, "secure"},
      {std::nullopt, dir.path(), "secure"},
      {missing, dir.path(),
       "error: Get \"" + trusted.Url("/doc") + "\": error setting certificate file: " + missing},
      {TestCa::Get().ca_file, dir.path(), "secure"},
      // The server's own certificate alone ends its chain, as with curl's store.
      {TestCa::Get().server_cert_file, std::nullopt, "secure"},
      {TestCa::Get().untrusted_cert_file, std::nullopt,
       "error: Get \"" + trusted.Url("/doc") +
           "\": SSL certificate problem: unable to get local "
           "issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("-") + " " + c.dir.value_or("-"));
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv roots_dir("SSL_CERT_DIR", c.dir);
    EXPECT_EQ(Fetch(trusted.Url("/doc")), c.want);
  }
}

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

TEST_F(HttpClient, RunsManyRequestsAtOnce) {
  TestServer server;
  server.Route("/slow", "late");
  constexpr int kCount = 200;
  std::vector<HttpGet> gets(kCount);
  std::vector<std::string> bodies(kCount);
  for (int i = 0; i < kCount; ++i) {
    std::string path = "/f" + std::to_string(i);
    server.Route(path, "body " + std::to_string(i));
    gets[i].url = server.Url(path);
    gets[i].user_agent = "TarvolinBootstrap/1";
    gets[i].on_body = AppendTo(bodies[i]);
  }
  gets[7].url = "";  // fails at once; the others go on
  std::vector<int> ended(kCount, 0);
  std::vector<Status> out = RunGets(gets, [&](std::size_t i, const Status& st) {
    ++ended[i];
    EXPECT_EQ(st.has_value(), i != 7);
  });
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(ended[i], 1);
    if (i == 7) {
      EXPECT_FALSE(out[i].has_value());
      continue;
    }
    EXPECT_TRUE(out[i].has_value()) << out[i].error().text();
    EXPECT_EQ(bodies[i], "body " + std::to_string(i));
  }
  EXPECT_EQ(server.Count(), static_cast<std::size_t>(kCount - 1));
}

// Heavy requests are held to kMaxHeavyTransfers live at once, and the
// requests after them do not wait for them: here the heavy ones are only
// answered once every light one was, which would never happen if the light
// ones queued behind the heavy ones held aside.
TEST_F(HttpClient, HeavyRequestsAreFewAtOnceAndTheOthersGoOn) {
  TestServer server;
  constexpr int kHeavy = 10;
  constexpr int kLight = 20;
  std::mutex mutex;
  std::condition_variable changed;
  int light_answered = 0;
  int heavy_live = 0;
  int heavy_most = 0;
  int heavy_released_early = 0;  // answered before every light one was
  server.Handle("/heavy", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    heavy_most = std::max(heavy_most, ++heavy_live);
    if (!changed.wait_for(lock, std::chrono::seconds(20),
                          [&] { return light_answered == kLight; })) {
      ++heavy_released_early;
    }
    --heavy_live;
    res.set_content("heavy", "application/octet-stream");
  });
  server.Handle("/light", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ++light_answered;
    }
    changed.notify_all();
    res.set_content("light", "application/octet-stream");
  });
  std::vector<HttpGet> gets(kHeavy + kLight);
  std::vector<std::string> bodies(gets.size());
  for (std::size_t i = 0; i < gets.size(); ++i) {
    const bool heavy = i < kHeavy;
    gets[i].url = server.Url(heavy ? "/heavy" : "/light");
    gets[i].heavy = heavy;
    gets[i].on_body = AppendTo(bodies[i]);
  }

  std::vector<Status> out = RunGets(gets);

  for (std::size_t i = 0; i < gets.size(); ++i) {
    ASSERT_TRUE(out[i]) << out[i].error().text();
    EXPECT_EQ(bodies[i], i < kHeavy ? "heavy" : "light");
  }
  std::lock_guard lock(mutex);
  EXPECT_LE(heavy_most, static_cast<int>(kMaxHeavyTransfers));
  EXPECT_EQ(heavy_released_early, 0);
}

// A heavy request waiting for its retry is not one of the live heavy ones:
// while the first kMaxHeavyTransfers wait after a 503, the next heavy one
// starts. Their retries are answered only once it has been, which would
// never happen if the waiting ones kept their places.
TEST_F(HttpClient, HeavyRequestWaitingForItsRetryLeavesItsPlaceToAnother) {
  TestServer server;
  constexpr std::size_t kWaiting = kMaxHeavyTransfers;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> failed_once;
  bool last_answered = false;
  int retries_released_early = 0;  // answered before the last heavy one was
  server.Handle("/again", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (failed_once.insert(req.get_param_value("n")).second) {
      res.status = 503;
      return;
    }
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return last_answered; })) {
      ++retries_released_early;
    }
    res.set_content("again", "application/octet-stream");
  });
  server.Handle("/last", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      last_answered = true;
    }
    changed.notify_all();
    res.set_content("last", "application/octet-stream");
  });
  std::vector<HttpGet> gets(kWaiting + 1);
  std::vector<std::string> bodies(gets.size());
  for (std::size_t i = 0; i < gets.size(); ++i) {
    gets[i].url = i < kWaiting ? server.Url("/again?n=" + std::to_string(i)) : server.Url("/last");
    gets[i].heavy = true;
    gets[i].retry_transient = true;
    gets[i].retry_delay = std::chrono::milliseconds(10);
    gets[i].on_body = AppendTo(bodies[i]);
  }

  std::vector<Status> out = RunGets(gets);

  for (std::size_t i = 0; i < gets.size(); ++i) {
    EXPECT_TRUE(out[i]) << out[i].error().text();
    EXPECT_EQ(bodies[i], i < kWaiting ? "again" : "last");
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(failed_once.size(), kWaiting);
  EXPECT_EQ(retries_released_early, 0);
}

// on_leaving_queue chooses the address at the last moment: it runs once per
// request, in request order, and neither a redirect nor a retry runs it
// again.
TEST_F(HttpClient, OnLeavingQueueChoosesTheAddressOnce) {
  TestServer server;
  server.Route("/chosen", "chosen");
  server.Redirect("/moved", "/target");
  server.Route("/target", "target");
  std::atomic<int> flaky_answers{0};
  server.Handle("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    if (flaky_answers++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content("flaky", "application/octet-stream");
  });
  std::vector<HttpGet> gets(3);
  std::vector<std::string> bodies(gets.size());
  const std::string chosen[] = {server.Url("/chosen"), server.Url("/moved"), ""};
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < gets.size(); ++i) {
    gets[i].on_body = AppendTo(bodies[i]);
    gets[i].on_leaving_queue = [&, i](HttpGet& get) {
      calls.push_back(i);
      if (!chosen[i].empty()) get.url = chosen[i];
    };
  }
  gets[0].url = server.Url("/never");
  gets[1].url = "";  // cannot be parsed: only the chosen address is
  gets[2].url = server.Url("/flaky");
  gets[2].retry_transient = true;
  gets[2].retry_delay = std::chrono::milliseconds(10);

  std::vector<Status> out = RunGets(gets);

  for (const Status& st : out) EXPECT_TRUE(st) << st.error().text();
  EXPECT_THAT(bodies, ::testing::ElementsAre("chosen", "target", "flaky"));
  EXPECT_THAT(calls, ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(server.Count("/never"), 0u);
  EXPECT_EQ(flaky_answers, 2);
}

// A server that answers one request per connection (plain http, or https
// where it chooses HTTP/1.1) offers no multiplexing, so no request may wait
// for another's connection: all of them are at the server at the same time.
TEST_F(HttpClient, RequestsToAServerWithoutMultiplexingAreAllThereAtOnce) {
  for (Tls tls : {Tls::kNone, Tls::kTrusted}) {
    SCOPED_TRACE(tls == Tls::kNone ? "http" : "https");
    TestServer server(tls);
    constexpr int kCount = 50;
    std::mutex mu;
    std::condition_variable all_in;
    int active = 0;
    int most = 0;
    // Each answer waits until every request has arrived, or at the latest
    // until the deadline, so a client that sends them one after another
    // still ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    server.Handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      most = std::max(most, ++active);
      all_in.notify_all();
      all_in.wait_until(lock, deadline, [&] { return most == kCount; });
      --active;
      res.set_content("late", "application/octet-stream");
    });
    std::vector<HttpGet> gets(kCount);
    for (HttpGet& get : gets) get.url = server.Url("/slow");
    std::vector<Status> out = RunGets(gets);
    for (const Status& st : out) EXPECT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(most, kCount);
  }
}

// A proxy stub: records each request line and answers plain requests itself.
class ProxyStub {
 public:
  ProxyStub()
      : server_([this](int fd) {
          std::string head = testing::ReadRequestHead(fd);
          {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          if (head.starts_with("CONNECT ")) {
            testing::WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
          } else {
            testing::WriteAll(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
          }
        }) {}

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  RawServer server_;
};

TEST_F(HttpClient, ProxyFromTheEnvironmentAndNeverForLoopback) {
  ProxyStub proxy;
  TestServer server;
  server.Route("/direct", "direct");
  ScopedEnv http("http_proxy", proxy.Url());
  ScopedEnv https("HTTPS_PROXY", proxy.Url());

  // Names under .invalid are never resolved: the proxy gets them as they are.
  EXPECT_EQ(Fetch("http://files.invalid/a.json"), "proxied");
  EXPECT_THAT(Fetch("https://files.invalid/b.json"),
              StartsWith("error: Get \"https://files.invalid/b.json\": "));
  EXPECT_THAT(proxy.Lines(), ::testing::ElementsAre("GET http://files.invalid/a.json HTTP/1.1",
                                                    "CONNECT files.invalid:443 HTTP/1.1"));

  EXPECT_EQ(Fetch(server.Url("/direct")), "direct");
  EXPECT_EQ(Fetch("http://localhost:" + std::to_string(server.port()) + "/direct"), "direct");
  EXPECT_EQ(server.Count("/direct"), 2u);
  EXPECT_EQ(proxy.Lines().size(), 2u);
}

// While it lives, the process has only `spare` free descriptors: the soft
// limit of open files is lowered and every free number below it taken. All is
// as before once it goes.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit lowered = before_;
    // A little above the lowest free number: few to take, whatever the limit.
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    lowered.rlim_cur = std::min<rlim_t>(before_.rlim_cur, static_cast<rlim_t>(lowest) + 64);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~SpareDescriptors() {
    for (int fd : taken_) ::close(fd);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &before_), 0);
  }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

 private:
  rlimit before_{};
  std::vector<int> taken_;
};

// Without descriptors the loop cannot be made, or its transfers cannot be
// made or connect: every request still ends at once, each with its own
// failure, and the next run works again.
TEST_F(HttpClient, EveryRequestFailsWhenDescriptorsRunOut) {
  TestServer server;
  server.Route("/doc", "body");
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedPort());
  for (int spare : {0, 1, 2, 4}) {
    SCOPED_TRACE(spare);
    std::vector<HttpGet> gets(4);
    gets[0].url = refused + "/a";
    gets[1].url = "https://127.0.0.1:" + std::to_string(UnusedPort()) + "/b";
    gets[2].url = "ftp://127.0.0.1/c";
    gets[3].url = refused + "/d";
    std::vector<int> ended(gets.size(), 0);
    std::vector<Status> out;
    {
      SpareDescriptors limit(spare);
      out = RunGets(gets, [&](std::size_t i, const Status&) { ++ended[i]; });
    }
    ASSERT_EQ(out.size(), gets.size());
    for (std::size_t i = 0; i < gets.size(); ++i) {
      EXPECT_EQ(ended[i], 1) << i;
      ASSERT_FALSE(out[i].has_value()) << i;
      EXPECT_THAT(out[i].error().text(), StartsWith("Get \"" + gets[i].url + "\": ")) << i;
    }
    EXPECT_EQ(out[2].error().text(),
              R"(Get "ftp://127.0.0.1/c": unsupported protocol scheme "ftp")");
    if (spare == 0) {
      EXPECT_EQ(out[0].error().text(),
                "Get \"" + gets[0].url + "\": epoll_create1: too many open files");
    }
    // No socket to be had: the cause is named, not taken for a refusal. (Only
    // the first request is sure to find none: a sanitizer's own thread may
    // close a descriptor of its own meanwhile.) With two spare, libcurl 8
    // takes the second for itself, while 7.88 makes the socket of it and is
    // refused: either way the cause is the true one.
    const std::string no_socket = "Get \"" + gets[0].url + "\": too many open files";
    if (spare == 1) {
      EXPECT_EQ(out[0].error().text(), no_socket);
    }
    if (spare == 2) {
      EXPECT_THAT(out[0].error().text(),
                  AnyOf(no_socket, StartsWith("Get \"" + gets[0].url + "\": failed to connect")));
    }
  }
  // Once descriptors are there again, requests work. Only after the rounds:
  // the server closes a served connection on a thread of its own, which
  // would free a descriptor in the middle of a later round.
  EXPECT_EQ(Fetch(server.Url("/doc")), "body");
}

// Runs reuse a kept connection, so it outlives them: it is close-on-exec,
// and CloseKeptConnections closes it (the server sees the end) while the next
// run works again.
TEST_F(HttpClient, KeptConnectionIsNeverInheritedAndClosesOnRequest) {
  std::mutex mu;
  std::condition_variable changed;
  int requests = 0;
  int closed = 0;
  RawServer server([&](int fd) {
    while (!testing::ReadRequestHead(fd).empty()) {
      {
        std::lock_guard lock(mu);
        ++requests;
      }
      testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
    }
    std::lock_guard lock(mu);
    ++closed;
    changed.notify_all();
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc";
  // What the process was given by whoever started it is not ours.
  const std::vector<int> given = InheritedDescriptors();
  ASSERT_EQ(Fetch(url), "body");
  ASSERT_EQ(Fetch(url), "body");
  EXPECT_EQ(InheritedDescriptors(), given);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(closed, 0);  // one connection, kept between the runs
  }

  ASSERT_TRUE(CloseKeptConnections().has_value());

  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return closed == 1; }));
  lock.unlock();
  EXPECT_EQ(Fetch(url), "body");
  lock.lock();
  EXPECT_EQ(requests, 3);
}

// The soft limit goes up to the hard one for the run and back to what it
// was for the program started next; nothing is restored when nothing was
// raised.
TEST(OpenFileLimit, RaisedThenRestored) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFileLimit previous = RaiseOpenFileLimit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  EXPECT_EQ(previous.raised, lowered.rlim_cur < before.rlim_max);
  EXPECT_FALSE(RaiseOpenFileLimit().raised);  // at the hard limit already

  EXPECT_TRUE(RestoreOpenFileLimit(previous).has_value());
  rlimit restored{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &restored), 0);
  EXPECT_EQ(restored.rlim_cur, lowered.rlim_cur);
  EXPECT_TRUE(RestoreOpenFileLimit(OpenFileLimit{}).has_value());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &restored), 0);
  EXPECT_EQ(restored.rlim_cur, lowered.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tb
