// A transfer's life on the run's chains: a request taken by a chain is
// started, configured and added to its group, follows its redirects, and
// finishes, ends or waits for its retry; its transfer is then released and
// the chain is free for the next request. Internal to src/net; the transfer
// loop (http_client.cpp) drives it on its one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/http_get.h"
#include "net/poller.h"
#include "net/scheduler.h"
#include "net/transfer.h"

namespace tb {

// The outcome of each request of a run, reported once, as it ends.
class Outcomes {
 public:
  // Outcomes of `requests`, none yet; `on_end`, when given, hears of each.
  Outcomes(const std::vector<HttpGet>& requests,
           const std::function<void(std::size_t, const Status&)>& on_end);

  // Request `i` ended with `outcome`; on_end is told at once.
  void Report(std::size_t i, Status outcome);

  // Every outcome, in request order; a request that never ended is a
  // failure (`Get "<url>": the request was never made`), so that a loop that
  // stopped early never passes one for a success.
  std::vector<Status> Take();

 private:
  const std::vector<HttpGet>& requests_;
  std::function<void(std::size_t, const Status&)> on_end_;
  std::vector<std::optional<Status>> outcomes_;  // none until the request ends
};

// The fixed set of chains of a run, each a record that carries one request
// (and its redirects) after another, and what they do with their transfers.
// As a chain ends its request, it is free for the next one, so memory and
// descriptors stay bounded by what is on the wire, whatever the number of
// requests.
class ChainRunner {
 public:
  // Makes `chains` chains, spread over the poller's groups in order; tells
  // `scheduler` of each request that lets go of its chain and `outcomes` of
  // each that ends. All three outlive the runner.
  ChainRunner(std::size_t chains, Poller& poller, Scheduler& scheduler, Outcomes& outcomes);
  ChainRunner(const ChainRunner&) = delete;
  ChainRunner& operator=(const ChainRunner&) = delete;

  // Transfers in a multi handle.
  int running() const { return running_; }
  // Whether a chain carries no request (its group may have failed since).
  bool HasFree() const { return !free_.empty(); }
  // A free chain whose group can still carry transfers, now taken; null
  // when there is none. A free chain of a failed group is dropped for good.
  Chain* TakeFree();
  // Gives back the chain `c` that TakeFree gave, unused.
  void GiveBack(Chain& c) { free_.push_back(&c); }
  // Why a chain's group failed, of the last chain dropped for it; none while
  // no chain was.
  const std::optional<std::string>& retired_cause() const { return retired_cause_; }

  // Starts `attempt` of request `get` (which the scheduler gave) on the
  // chain `c` that TakeFree gave. A request that ends at once (an address
  // that cannot be parsed, a transfer that cannot be made or added) is
  // reported, and `c` is free again.
  void Begin(Chain& c, HttpGet& get, Attempt attempt);

  // Ends every transfer of a group that failed, with the group's cause.
  void EndFailedGroups();

  // Handles the origins that transfers found to answer one request per
  // connection. curl lets the transfers that wait for a shared connection go
  // on only when a transfer ends, so against such a server they would run
  // one after another; instead, each one still waiting is put back without
  // waiting and opens a connection of its own at once.
  void StopWaitingForMultiplex();

  // Finishes every transfer that curl reports done: a redirect is followed,
  // a failure ends its request or waits for its retry, a success ends it.
  void Collect();

  // Ends each live transfer that overran a limit at `now` (see
  // net/watchdog.h).
  void Watch(Clock::time_point now);

 private:
  void Start(Chain& c, Address address, std::string referer);
  std::optional<std::string> Add(Chain& c);
  bool Remove(Chain& c);
  void Uncount(Chain& c);
  void Release(Chain& c);
  void End(Chain& c, Status outcome);
  void Free(Chain& c);
  void Finish(Chain& c, CURLcode result);
  void Follow(Chain& c);
  void Abort(Chain& c, const std::string& cause, bool transient = false);
  void EndOrRetry(Chain& c, Error failure, bool transient);
  void Wait(Chain& c, Clock::duration wait, Attempt retry);

  Poller& poller_;
  Scheduler& scheduler_;
  Outcomes& outcomes_;
  std::vector<Chain> chains_;                 // never resized: curl holds their addresses
  std::vector<Chain*> free_;                  // chains that carry no request
  std::optional<std::string> retired_cause_;  // why a chain's group failed
  int running_ = 0;                           // transfers in a multi handle
  std::vector<Chain*> single_stream_news_;
  Clock::duration time_in_sinks_{};  // see Chain::time_in_sinks
  std::unordered_set<std::string> single_stream_origins_;
};

}  // namespace tb
