// Which request of a run goes out next, and how many are live at once: pure
// decisions over request indices, with no transfer in them; the time is
// passed in. Internal to src/net; the transfer loop (http_client.cpp) asks
// it on its one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http_get.h"

namespace tb {

using Clock = std::chrono::steady_clock;

// A request's next attempt, waiting for a transfer: what it asks for.
struct Attempt {
  std::size_t index = 0;
  int retries = 0;         // made with this one (0: the first attempt)
  std::uint64_t from = 0;  // Range from this byte (0: the whole body)
  std::string validator;   // sent as If-Range with a Range
};

// The requests of one run, as they wait: those no transfer took yet (in
// request order), heavy ones set aside while kMaxHeavyTransfers heavy ones
// are live, and retries waiting for their time. Each choice costs O(1)
// amortised per request, whatever the number of requests.
class Scheduler {
 public:
  // Schedules every request of `requests`, which stays the caller's and
  // keeps its size for the run; at most `max_live` (at least 1) are live at
  // once.
  Scheduler(std::vector<HttpGet>& requests, std::size_t max_live);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // How many requests may be live at once: `max_live`, or the number of
  // requests when fewer. The run needs no more transfers than this.
  std::size_t slots() const { return slots_; }

  // Whether a request may be waiting to start at `now`: a retry due, a heavy
  // one set aside, or one not taken yet. Next may still give none (every
  // heavy place taken, or every slot).
  bool MayStart(Clock::time_point now) const;

  // The attempt to start next, counted live from now on: a heavy request set
  // aside, once fewer than kMaxHeavyTransfers heavy ones are live; else a
  // retry whose wait has passed at `now`, earliest due first; else the next
  // request in order, unless its `ready` holds it back while others are
  // live, passed to its on_leaving_queue first. A heavy request
  // met while the heavy ones are all live is set aside, and the others go
  // on. None when nothing may start now or every slot is live.
  std::optional<Attempt> Next(Clock::time_point now);

  // The live request `index` holds no transfer any more: it ended, or waits
  // for its retry (see Retry). Its slot, and its heavy place, are free.
  void Ended(std::size_t index);

  // The request `attempt.index`, no longer live, goes again as `attempt`
  // once `due` has passed.
  void Retry(Clock::time_point due, Attempt attempt);

  // When the first waiting retry is due; none when no retry waits.
  std::optional<Clock::time_point> FirstRetryDue() const {
    if (retries_.empty()) return std::nullopt;
    return retries_.begin()->first;
  }

  // Takes every waiting retry out, earliest due first, passing each index
  // to `end`.
  void TakeRetries(const std::function<void(std::size_t)>& end);

  // Takes every request that waits out, passing each index to `end`: the
  // retries (earliest due first), then the heavy ones set aside, then those
  // not taken yet, each in request order.
  void TakeAll(const std::function<void(std::size_t)>& end);

 private:
  // Whether request `i` must wait for a heavy place.
  bool MustWait(std::size_t i) const;

  std::vector<HttpGet>& requests_;
  const std::size_t slots_;
  std::size_t live_ = 0;
  std::size_t next_ = 0;               // the first request not taken yet
  std::deque<Attempt> heavy_waiting_;  // heavy attempts set aside, in order
  std::size_t heavy_live_ = 0;         // heavy requests live (not waiting, not ended)
  // Requests waiting for a retry, by when it is due.
  std::multimap<Clock::time_point, Attempt> retries_;
};

}  // namespace tb
