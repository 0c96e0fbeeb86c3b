#include "net/http_client.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "net/address.h"
#include "net/chain_runner.h"
#include "net/poller.h"
#include "net/scheduler.h"
#include "net/trust.h"
#include "net/watchdog.h"

namespace tb {
namespace {

// The event loop of one run: it waits for the groups' sockets and timers
// (Poller), lets the chains finish, follow or retry what curl reports
// (ChainRunner), keeps the limits (watchdog), and hands each free chain the
// request that goes next (Scheduler).
//
// At most MaxLiveTransfers chains are live at once. A request that no chain
// carries yet waits as its index, in request order; as a chain ends its
// request, it takes the next waiting one at once, so every connection stays
// as busy as its server lets it be.
class Loop {
 public:
  Loop(std::vector<HttpGet>& requests,
       const std::function<void(std::size_t, const Status&)>& on_end)
      : requests_(requests),
        scheduler_(requests, MaxLiveTransfers()),
        outcomes_(requests, on_end),
        runner_(scheduler_.slots(), poller_, scheduler_, outcomes_) {}

  std::vector<Status> Run() {
    Refill();
    auto next_watch = Clock::now() + kWatchInterval;
    while (runner_.running() > 0 || scheduler_.FirstRetryDue()) {
      auto wake = next_watch;
      // A retry due while every chain is busy waits for one to end, which
      // wakes the loop anyway.
      if (auto due = scheduler_.FirstRetryDue(); due && runner_.HasFree() && *due < wake) {
        wake = *due;
      }
      Result<bool> acted = poller_.Wait(wake);
      if (!acted) {
        // Every group failed with the cause: every transfer ends now.
        runner_.EndFailedGroups();
        const std::string& cause = acted.error().text();
        scheduler_.TakeRetries([&](std::size_t i) { EndWaiting(i, cause); });
        Refill();  // every waiting request fails with the cause
        break;
      }
      if (!*acted) continue;
      runner_.EndFailedGroups();
      runner_.StopWaitingForMultiplex();
      runner_.Collect();
      if (Clock::now() >= next_watch) {
        runner_.Watch(Clock::now());
        next_watch = Clock::now() + kWatchInterval;
      }
      Refill();
    }
    return outcomes_.Take();
  }

 private:
  // Gives the attempts that may start (see Scheduler::Next) to the free
  // chains of groups that can still carry transfers; a chain whose request
  // ends at once (an address that cannot be parsed, a transfer that cannot
  // be added) takes the next. When no group can carry a transfer any more,
  // every waiting request fails with the last group's cause.
  void Refill() {
    for (;;) {
      if (!scheduler_.MayStart(SchedulerTime())) return;
      Chain* c = runner_.TakeFree();
      if (c == nullptr) {
        if (runner_.running() > 0) return;
        const std::string cause = runner_.retired_cause().value_or("no transfer can run");
        scheduler_.TakeAll([&](std::size_t i) { EndWaiting(i, cause); });
        return;
      }
      std::optional<Attempt> next = scheduler_.Next(SchedulerTime());
      if (!next) {
        runner_.GiveBack(*c);
        return;
      }
      HttpGet& get = requests_[next->index];
      runner_.Begin(*c, get, std::move(*next));
    }
  }

  // The time the scheduler's choices are made at. Only a waiting retry's
  // due time is compared with it, so the clock is read only while one waits:
  // the loop asks at every wake-up.
  Clock::time_point SchedulerTime() const {
    return scheduler_.FirstRetryDue() ? Clock::now() : Clock::time_point{};
  }

  // Ends the waiting request `i` with `Get "<its address>": <cause>`, or its
  // address's own error.
  void EndWaiting(std::size_t i, const std::string& cause) {
    Result<Address> address = ParseRequestUrl(requests_[i].url);
    outcomes_.Report(i, address ? Fail(GetError(address->shown, cause)) : Fail(address.error()));
  }

  std::vector<HttpGet>& requests_;
  Poller poller_;  // first: MaxLiveTransfers counts the descriptors it holds
  Scheduler scheduler_;
  Outcomes outcomes_;
  ChainRunner runner_;
};

}  // namespace

std::vector<Status> RunGets(std::vector<HttpGet>& requests,
                            const std::function<void(std::size_t, const Status&)>& on_end) {
  Loop loop(requests, on_end);
  return loop.Run();
}

Result<std::string> GetBody(const std::string& url, const std::string& user_agent,
                            std::chrono::seconds stall_limit, std::uint64_t max_bytes) {
  std::string body;
  std::vector<HttpGet> requests(1);
  requests[0].url = url;
  requests[0].user_agent = user_agent;
  requests[0].stall_limit = stall_limit;
  requests[0].max_body_bytes = max_bytes;
  requests[0].on_body = [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
  std::vector<Status> outcomes = RunGets(requests);
  if (!outcomes[0]) return Fail(outcomes[0].error());
  return body;
}

Status CloseKeptConnections() { return Trust::CloseConnections(); }

}  // namespace tb
