// Retries of failures that may pass, and the Range requests that continue a
// body, against a bare server that answers exactly as each case needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/test_server.h"

namespace tb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RawServer;
using testing::ScopedEnv;

// The file the servers hold.
const std::string kFile = [] {
  std::string file;
  for (int i = 0; file.size() < 50000; ++i) file += std::to_string(i) + ",";
  return file;
}();
constexpr std::size_t kCut = 20000;

// The value of header `name` in a request head, "" when absent.
std::string HeaderOf(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && head[at + name.size()] == ':' &&
        ::strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0) {
      std::size_t start = head.find_first_not_of(' ', at + name.size() + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

// A server that answers the `n`th request (from 0) with what `answer` gives
// for its head; every connection carries one request and then closes, so a
// body shorter than its Content-Length is cut short.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(int n, const std::string& head)>;

  explicit ScriptedServer(Answer answer)
      : answer_(std::move(answer)), server_([this](int fd) {
          std::string head = testing::ReadRequestHead(fd);
          int n = 0;
          {
            std::lock_guard lock(mu_);
            n = static_cast<int>(heads_.size());
            heads_.push_back(head);
            times_.push_back(std::chrono::steady_clock::now());
          }
          testing::WriteAll(fd, answer_(n, head));
        }) {}

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/f"; }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  RawServer server_;
};

// `body` with status 200 and the given extra header lines, cut after `cut`
// bytes of it (npos: whole).
std::string Whole(const std::string& headers, std::size_t cut = std::string::npos) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFile.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + kFile.substr(0, cut);
}

// The file from byte `from` on, as a 206 that says it starts at `said`.
std::string Partial(std::size_t from, std::size_t said) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(said) + "-" +
         std::to_string(kFile.size() - 1) + "/" + std::to_string(kFile.size()) +
         "\r\nContent-Length: " + std::to_string(kFile.size() - from) +
         "\r\nConnection: close\r\n\r\n" + kFile.substr(from);
}

std::string Page(const std::string& line, const std::string& headers = "") {
  return "HTTP/1.1 " + line + "\r\nContent-Length: 4\r\nConnection: close\r\n" + headers +
         "\r\npage";
}

// The offset a Range request asks from (npos: none).
std::size_t RangeFrom(const std::string& head) {
  const std::string range = HeaderOf(head, "Range");
  if (!range.starts_with("bytes=")) return std::string::npos;
  return std::stoul(range.substr(6));
}

// A sink that keeps the file as on_start and on_body shape it.
struct FileSink {
  std::string file;
  std::vector<std::uint64_t> starts;
  int interruptions = 0;

  HttpGet Get(const std::string& url) {
    HttpGet get;
    get.url = url;
    get.retry_transient = true;
    get.retry_delay = 10ms;
    get.on_start = [this](std::uint64_t offset) -> Status {
      starts.push_back(offset);
      if (offset > file.size()) return Fail("past the bytes held");
      file.resize(offset);
      return {};
    };
    get.on_body = [this](std::string_view piece) -> Status {
      file.append(piece);
      return {};
    };
    get.on_interrupted = [this] { ++interruptions; };
    return get;
  }
};

class Retries : public ::testing::Test {
 protected:
  ScopedEnv no_proxy_[2] = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};

  // Runs one retried GET against `server`; its outcome ("ok" or the error).
  std::string Run(ScriptedServer& server, FileSink& sink) {
    std::vector<HttpGet> gets{sink.Get(server.Url())};
    std::vector<Status> out = RunGets(gets);
    return out[0] ? "ok" : out[0].error().text();
  }
};

TEST_F(Retries, CutBodyContinuesWithRangeOnTheFirstResponsesValidator) {
  struct Case {
    const char* name;
    std::string headers;   // of the first response
    std::string if_range;  // expected on the retry
  };
  const Case cases[] = {
      {"strong ETag", "ETag: \"v1\"\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n", "\"v1\""},
      {"weak ETag", "ETag: W/\"v1\"\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n",
       "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"no validator", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int n, const std::string& head) {
      if (n == 0) return Whole(c.headers, kCut);
      return Partial(RangeFrom(head), RangeFrom(head));
    });
    FileSink sink;
    EXPECT_EQ(Run(server, sink), "ok");
    EXPECT_TRUE(sink.file == kFile);
    EXPECT_THAT(sink.starts, ElementsAre(0, kCut));
    EXPECT_EQ(sink.interruptions, 1);
    auto heads = server.Heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(HeaderOf(heads[0], "Range"), "");
    EXPECT_EQ(HeaderOf(heads[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(HeaderOf(heads[1], "Range"), "bytes=" + std::to_string(kCut) + "-");
    EXPECT_EQ(HeaderOf(heads[1], "If-Range"), c.if_range);
    EXPECT_EQ(HeaderOf(heads[1], "Accept-Encoding"), "identity");
  }
}

// Whatever the server makes of the Range, the file ends whole: a 200 (no
// Range support, or a changed file) starts it again, and so does a 206 from
// another offset or a 416, at once and without using up a retry.
TEST_F(Retries, AnswerThatDoesNotContinueTheFileStartsItAgain) {
  struct Case {
    const char* name;
    std::function<std::string(int, const std::string&)> retry;  // answers requests 1 and on
    std::vector<std::uint64_t> starts;
    std::size_t requests;
  };
  const Case cases[] = {
      {"200", [](int, const std::string&) { return Whole(""); }, {0, 0}, 2},
      {"206 from elsewhere",
       [](int n, const std::string& head) {
         return n == 1 ? Partial(RangeFrom(head) - 10, RangeFrom(head) - 10) : Whole("");
       },
       {0, 0},
       3},
      {"416",
       [](int n, const std::string&) {
         return n == 1 ? Page("416 Range Not Satisfiable") : Whole("");
       },
       {0, 0},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int n, const std::string& head) {
      return n == 0 ? Whole("ETag: \"v1\"\r\n", kCut) : c.retry(n, head);
    });
    FileSink sink;
    EXPECT_EQ(Run(server, sink), "ok");
    EXPECT_TRUE(sink.file == kFile);
    EXPECT_EQ(sink.starts, c.starts);
    auto heads = server.Heads();
    ASSERT_EQ(heads.size(), c.requests);
    EXPECT_EQ(HeaderOf(heads.back(), "Range"), c.requests == 2 ? "bytes=20000-" : "");
  }
}

TEST_F(Retries, ResumeFromAsksTheFirstRequestForTheRest) {
  ScriptedServer server(
      [](int, const std::string& head) { return Partial(RangeFrom(head), RangeFrom(head)); });
  FileSink sink;
  sink.file = kFile.substr(0, 30000);
  std::vector<HttpGet> gets{sink.Get(server.Url())};
  gets[0].resume_from = 30000;
  std::vector<Status> out = RunGets(gets);
  ASSERT_TRUE(out[0].has_value()) << out[0].error().text();
  EXPECT_TRUE(sink.file == kFile);
  EXPECT_THAT(sink.starts, ElementsAre(30000));
  auto heads = server.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(HeaderOf(heads[0], "Range"), "bytes=30000-");
  EXPECT_EQ(HeaderOf(heads[0], "If-Range"), "");
}

// Which failures are tried again, how often, and what the request ends with.
TEST_F(Retries, OnlyFailuresThatMayPassAreTriedAgain) {
  struct Case {
    const char* name;
    std::string answer;  // to every request
    std::size_t requests;
    std::string cause;
  };
  const Case cases[] = {
      {"500", Page("500 Internal Server Error"), 1 + kMaxRetries, "500 Internal Server Error"},
      {"408", Page("408 Request Timeout"), 1 + kMaxRetries, "408 Request Timeout"},
      {"429", Page("429 Too Many Requests"), 1 + kMaxRetries, "429 Too Many Requests"},
      {"cut short", Whole("", kCut), 1 + kMaxRetries, ""},
      {"404", Page("404 Not Found"), 1, "404 Not Found"},
      {"403", Page("403 Forbidden"), 1, "403 Forbidden"},
      {"Retry-After over the limit", Page("503 Service Unavailable", "Retry-After: 11\r\n"), 1,
       "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, const std::string&) { return c.answer; });
    FileSink sink;
    EXPECT_THAT(Run(server, sink),
                ::testing::StartsWith("Get \"" + server.Url() + "\": " + c.cause));
    EXPECT_EQ(server.Heads().size(), c.requests);
  }
}

TEST_F(Retries, RetryAfterIsWaitedInsteadOfTheBackoff) {
  for (const std::string after : {"1", "date"}) {
    SCOPED_TRACE(after);
    ScriptedServer server([&](int n, const std::string&) {
      if (n > 0) return Whole("");
      std::string value = after;
      if (after == "date") {
        // Two seconds ahead, as an HTTP date (to the second).
        std::time_t at = std::time(nullptr) + 2;
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
        value = text;
      }
      return Page("503 Service Unavailable", "Retry-After: " + value + "\r\n");
    });
    FileSink sink;
    EXPECT_EQ(Run(server, sink), "ok");
    EXPECT_TRUE(sink.file == kFile);
    auto times = server.Times();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 900ms);
  }
}

TEST_F(Retries, DocumentsAreNotRetried) {
  ScriptedServer server([](int, const std::string&) { return Page("503 Service Unavailable"); });
  Result<std::string> body = GetBody(server.Url(), "TestAgent/1", 0s);
  EXPECT_FALSE(body.has_value());
  EXPECT_EQ(server.Heads().size(), 1u);
}

// A request waiting for its retry holds up nothing: the others end
// meanwhile.
TEST_F(Retries, OtherRequestsEndWhileARetryWaits) {
  std::atomic<int> waits = 0;
  ScriptedServer server([&](int, const std::string& head) {
    if (head.starts_with("GET /f?wait ") && waits++ == 0) {
      return Page("503 Service Unavailable", "Retry-After: 1\r\n");
    }
    return Whole("");
  });
  std::vector<FileSink> sinks(3);
  std::vector<HttpGet> gets;
  for (FileSink& sink : sinks) gets.push_back(sink.Get(server.Url()));
  gets[0].url += "?wait";
  std::vector<std::size_t> ended;
  std::vector<Status> out =
      RunGets(gets, [&](std::size_t i, const Status&) { ended.push_back(i); });
  for (const Status& st : out) EXPECT_TRUE(st.has_value());
  EXPECT_THAT(ended, ElementsAre(::testing::AnyOf(1, 2), ::testing::AnyOf(1, 2), 0));
}

}  // namespace
}  // namespace tb
