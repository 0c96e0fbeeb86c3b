// What connections rest on: the trusted roots, proxies from the
// environment, descriptors running out, and connections kept between runs.
#include "net/http_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client_fixture.h"
#include "net/open_files.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using ::testing::AnyOf;
using testing::Fetch;
using testing::HttpClient;
using testing::InheritedDescriptors;
using testing::RawServer;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TestCa;
using testing::TestServer;
using testing::Tls;
using testing::UnusedPort;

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
