// Many requests in one run: all live at once, heavy ones held to a few
// without holding up the others, and addresses chosen as they leave the queue.
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/http_client_fixture.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::AppendTo;
using testing::HttpClient;
using testing::TestServer;
using testing::Tls;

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

}  // namespace
}  // namespace tb
