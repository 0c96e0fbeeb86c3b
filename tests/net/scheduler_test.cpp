// The order in which a run's requests go out, step by step, with the time
// given rather than waited for.
#include "net/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tb {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The request an attempt is for, kNone for none.
std::size_t IndexOf(const std::optional<Attempt>& attempt) {
  return attempt ? attempt->index : kNone;
}

// A time of the test's clock, `ms` after its start.
Clock::time_point At(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

// One step of a run: the loop asks for the next attempt at a time (and
// expects a request, or kNone), a live request ends, or a live request lets
// go of its slot to wait for a retry due at a time.
struct Step {
  enum Op { kNext, kEnd, kRetry } op;
  std::size_t index;  // kNext: the request expected; else the one that ends
  int ms = 0;         // kNext: the time now; kRetry: when the retry is due
};
Step Next(std::size_t expected, int now = 0) { return {Step::kNext, expected, now}; }
Step End(std::size_t i) { return {Step::kEnd, i}; }
Step RetryAt(std::size_t i, int due) { return {Step::kRetry, i, due}; }

struct Case {
  std::string name;
  std::string kinds;  // one letter per request: 'L' light, 'H' heavy
  std::size_t max_live;
  std::vector<Step> steps;
};

std::vector<HttpGet> Requests(const std::string& kinds) {
  std::vector<HttpGet> requests(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) requests[i].heavy = kinds[i] == 'H';
  return requests;
}

TEST(Scheduler, DecidesWhichRequestGoesNext) {
  static_assert(kMaxHeavyTransfers == 4, "the heavy cases below assume four heavy places");
  const std::vector<Case> cases = {
      {"in request order, at most max_live at once",
       "LLLL",
       2,
       {Next(0), Next(1), Next(kNone), End(0), Next(2), End(1), End(2), Next(3), Next(kNone),
        End(3), Next(kNone)}},
      {"fewer requests than max_live: every one at once",
       "LL",
       10,
       {Next(0), Next(1), Next(kNone)}},
      {"a heavy one met while the heavy places are full waits aside; the others go on",
       "HHHHHLL",
       10,
       {Next(0), Next(1), Next(2), Next(3), Next(5), Next(6), Next(kNone), End(5), Next(kNone),
        End(0), Next(4), Next(kNone)}},
      {"a heavy one set aside goes before any later one once a heavy one ends",
       "HHHHHLL",
       5,
       {Next(0), Next(1), Next(2), Next(3), Next(5), Next(kNone), End(1), Next(4), End(4),
        Next(6)}},
      {"a retry whose wait has passed goes before new requests",
       "LLLL",
       4,
       {Next(0), Next(1), RetryAt(0, 100), Next(2, 99), Next(0, 100), Next(3, 100)}},
      {"due retries go earliest due first, whatever their order of requests",
       "LLL",
       3,
       {Next(0), Next(1), Next(2), RetryAt(1, 50), RetryAt(0, 200), RetryAt(2, 100), Next(1, 300),
        Next(2, 300), Next(0, 300), Next(kNone, 300)}},
      {"a retry waits for a free slot like any request",
       "LL",
       1,
       {Next(0), RetryAt(0, 0), Next(0), Next(kNone), End(0), Next(1)}},
      {"a heavy retry waiting holds no heavy place; due while they are full, it waits aside",
       "HHHHH",
       10,
       {Next(0), Next(1), Next(2), Next(3), RetryAt(0, 10), Next(4), Next(kNone, 10), End(1),
        Next(0, 10), Next(kNone, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpGet> requests = Requests(c.kinds);
    Scheduler scheduler(requests, c.max_live);
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      switch (step.op) {
        case Step::kNext:
          EXPECT_EQ(IndexOf(scheduler.Next(At(step.ms))), step.index);
          break;
        case Step::kEnd:
          scheduler.Ended(step.index);
          break;
        case Step::kRetry:
          scheduler.Ended(step.index);
          scheduler.Retry(At(step.ms), Attempt{step.index, 1, 0, {}});
          break;
      }
    }
  }
}

TEST(Scheduler, SlotsAreTheCapOrTheRequestsWhenFewer) {
  std::vector<HttpGet> three(3);
  EXPECT_EQ(Scheduler(three, 2).slots(), 2u);
  EXPECT_EQ(Scheduler(three, 100).slots(), 3u);
  EXPECT_EQ(Scheduler(three, 0).slots(), 1u);  // a run always goes on
  std::vector<HttpGet> none;
  EXPECT_EQ(Scheduler(none, 100).slots(), 0u);
}

// What an attempt asks for: the first from the request's resume_from, a
// retry exactly as the loop decided it.
TEST(Scheduler, AttemptsCarryWhatTheyAskFor) {
  std::vector<HttpGet> requests(2);
  requests[1].resume_from = 700;
  Scheduler scheduler(requests, 2);
  std::optional<Attempt> first = scheduler.Next(At(0));
  std::optional<Attempt> second = scheduler.Next(At(0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(second->retries, 0);
  EXPECT_EQ(second->from, 700u);
  EXPECT_EQ(second->validator, "");

  scheduler.Ended(0);
  scheduler.Retry(At(40), Attempt{0, 2, 1234, "\"etag\""});
  EXPECT_EQ(scheduler.FirstRetryDue(), At(40));
  EXPECT_FALSE(scheduler.MayStart(At(39)));
  EXPECT_FALSE(scheduler.Next(At(39)));
  ASSERT_TRUE(scheduler.MayStart(At(40)));
  std::optional<Attempt> retry = scheduler.Next(At(40));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->index, 0u);
  EXPECT_EQ(retry->retries, 2);
  EXPECT_EQ(retry->from, 1234u);
  EXPECT_EQ(retry->validator, "\"etag\"");
  EXPECT_FALSE(scheduler.FirstRetryDue());
}

// When no transfer can go on, every waiting request is handed back once:
// retries earliest due first, then the heavy ones set aside, then those not
// taken yet; TakeRetries hands back the retries alone.
TEST(Scheduler, TakesEveryWaitingRequestOutInOrder) {
  std::vector<HttpGet> requests = Requests("LLHHHHHHL");
  Scheduler scheduler(requests, 9);
  for (std::size_t expected : {0, 1, 2, 3, 4, 5, 8})
    EXPECT_EQ(IndexOf(scheduler.Next(At(0))), expected);
  scheduler.Ended(1);
  scheduler.Retry(At(90), Attempt{1, 1, 0, {}});
  scheduler.Ended(0);
  scheduler.Retry(At(30), Attempt{0, 1, 0, {}});
  std::vector<std::size_t> taken;
  scheduler.TakeAll([&](std::size_t i) { taken.push_back(i); });
  EXPECT_THAT(taken, ElementsAre(0, 1, 6, 7));
  EXPECT_FALSE(scheduler.MayStart(At(1000)));
  EXPECT_FALSE(scheduler.Next(At(1000)));

  std::vector<HttpGet> more(3);
  Scheduler partial(more, 3);
  partial.Next(At(0));
  partial.Ended(0);
  partial.Retry(At(5), Attempt{0, 1, 0, {}});
  taken.clear();
  partial.TakeRetries([&](std::size_t i) { taken.push_back(i); });
  EXPECT_THAT(taken, ElementsAre(0));
  EXPECT_EQ(IndexOf(partial.Next(At(10))), 1u);
}

// on_leaving_queue runs once per request, in request order, as the request
// leaves the queue and before anything of its first attempt is read: it may
// change what the attempt asks for, and a request it makes heavy is bounded
// as the others. A retry does not call it again.
TEST(Scheduler, OnLeavingQueueRunsOnceAsTheRequestLeavesTheQueue) {
  std::vector<HttpGet> requests(6);
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].on_leaving_queue = [&calls, i](HttpGet& get) {
      calls.push_back(i);
      get.heavy = true;  // every one chosen heavy at the last moment
      get.resume_from = 10 * i;
      get.url = "chosen " + std::to_string(i);
    };
  }
  Scheduler scheduler(requests, 10);
  EXPECT_TRUE(calls.empty());
  for (std::size_t expected = 0; expected < kMaxHeavyTransfers; ++expected) {
    std::optional<Attempt> next = scheduler.Next(At(0));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->index, expected);
    EXPECT_EQ(next->from, 10 * expected);
  }
  // Both remaining ones leave the queue, made heavy, and wait aside.
  EXPECT_FALSE(scheduler.Next(At(0)));
  EXPECT_THAT(calls, ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(requests[5].url, "chosen 5");

  scheduler.Ended(0);
  scheduler.Retry(At(0), Attempt{0, 1, 0, {}});
  scheduler.Ended(1);
  // The ones set aside go before the retry, due as well.
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 4u);
  scheduler.Ended(2);
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 5u);
  scheduler.Ended(3);
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 0u);
  EXPECT_EQ(calls.size(), requests.size());
}

// A request whose `ready` says no keeps its place, and the ones after it
// wait too, while another request is live; with none live it goes out
// without being asked, so a run cannot stall on it.
TEST(Scheduler, ReadyHoldsTheQueueOnlyWhileAnotherRequestIsLive) {
  std::vector<HttpGet> requests(3);
  bool ready = false;
  int asked = 0;
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].on_leaving_queue = [&left, i](HttpGet&) { left.push_back(i); };
  }
  requests[1].ready = [&] {
    ++asked;
    return ready;
  };
  Scheduler scheduler(requests, 10);
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 0u);
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), kNone);  // 1 held, and 2 behind it
  EXPECT_TRUE(scheduler.MayStart(At(0)));
  EXPECT_EQ(asked, 1);
  ready = true;
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 1u);
  EXPECT_EQ(IndexOf(scheduler.Next(At(0))), 2u);
  EXPECT_THAT(left, ElementsAre(0, 1, 2));

  // Nothing live: not asked, it goes.
  std::vector<HttpGet> alone(1);
  alone[0].ready = [&] {
    ++asked;
    return false;
  };
  Scheduler other(alone, 10);
  EXPECT_EQ(IndexOf(other.Next(At(0))), 0u);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace tb
