#include "net/chain_runner.h"

#include <algorithm>
#include <utility>

#include "base/fs_error.h"
#include "net/watchdog.h"

namespace tb {
namespace {

// A redirect chain holds at most this many requests.
constexpr int kMaxRequestsPerChain = 10;

}  // namespace

Outcomes::Outcomes(const std::vector<HttpGet>& requests,
                   const std::function<void(std::size_t, const Status&)>& on_end)
    : requests_(requests), on_end_(on_end), outcomes_(requests.size()) {}

void Outcomes::Report(std::size_t i, Status outcome) {
  outcomes_[i] = std::move(outcome);
  if (on_end_) on_end_(i, *outcomes_[i]);
}

std::vector<Status> Outcomes::Take() {
  std::vector<Status> outcomes;
  outcomes.reserve(outcomes_.size());
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    outcomes.push_back(outcomes_[i]
                           ? std::move(*outcomes_[i])
                           : Fail(GetError(requests_[i].url, "the request was never made")));
  }
  return outcomes;
}

ChainRunner::ChainRunner(std::size_t chains, Poller& poller, Scheduler& scheduler,
                         Outcomes& outcomes)
    : poller_(poller), scheduler_(scheduler), outcomes_(outcomes), chains_(chains) {
  for (std::size_t i = 0; i < chains_.size(); ++i) chains_[i].group = poller_.GroupFor(i);
  // Taken from the back: the first requests go to the first group, which
  // reuses the connection of the run before.
  free_.reserve(chains_.size());
  for (std::size_t i = chains_.size(); i-- > 0;) free_.push_back(&chains_[i]);
}

Chain* ChainRunner::TakeFree() {
  while (!free_.empty()) {
    Chain* c = free_.back();
    free_.pop_back();
    if (!c->group->failure) return c;
    retired_cause_ = c->group->failure;
  }
  return nullptr;
}

void ChainRunner::Begin(Chain& c, HttpGet& get, Attempt attempt) {
  c.attempt = std::move(attempt);
  c.get = &get;
  c.requests = 0;
  c.ended = false;
  Result<Address> address = ParseRequestUrl(get.url);
  if (!address) {
    End(c, Fail(address.error()));
    return;
  }
  Start(c, std::move(*address), "");
}

void ChainRunner::EndFailedGroups() {
  bool any = false;
  for (auto& g : poller_.groups()) any = any || (g->failure && g->live > 0);
  if (!any) return;
  for (Chain& c : chains_) {
    if (c.added && c.group->failure) Abort(c, *c.group->failure);
  }
}

// Starts the next request of chain `c`, to `address`; ends the chain at
// once when its transfer cannot be made or added.
void ChainRunner::Start(Chain& c, Address address, std::string referer) {
  c.address = std::move(address);
  c.referer = std::move(referer);
  ++c.requests;
  c.headers = nullptr;
  c.error_buffer[0] = '\0';
  c.request = {};
  c.request.started = c.request.last_progress = Clock::now();
  // Only https can offer HTTP/2 (through ALPN); over plain http, or to an
  // origin already seen to answer one request per connection, waiting
  // would send the transfers one after another.
  c.request.pipewait =
      c.address.scheme == "https" &&
      (single_stream_origins_.empty() || !single_stream_origins_.contains(OriginOf(c.address)));
  c.single_stream_news = &single_stream_news_;
  c.time_in_sinks = &time_in_sinks_;
  std::optional<std::string> cause = c.group->failure;
  if (!cause) {
    c.easy = curl_easy_init();
    if (c.easy == nullptr) cause = "curl_easy_init failed";
  }
  if (!cause) {
    if (CURLcode rc = Configure(c); rc != CURLE_OK) cause = LowerCause(curl_easy_strerror(rc));
  }
  if (!cause) cause = Add(c);
  if (cause) Abort(c, *cause);
}

// Adds the transfer of `c` to its group's multi handle: nullopt when done,
// else curl's cause.
std::optional<std::string> ChainRunner::Add(Chain& c) {
  if (CURLMcode rc = curl_multi_add_handle(c.group->multi, c.easy); rc != CURLM_OK) {
    return LowerCause(curl_multi_strerror(rc));
  }
  c.added = true;
  ++c.group->live;
  ++running_;
  return std::nullopt;
}

// Takes the transfer of `c` out of its group's multi handle; false when
// curl refuses, and the transfer is then still in it.
bool ChainRunner::Remove(Chain& c) {
  if (curl_multi_remove_handle(c.group->multi, c.easy) != CURLM_OK) return false;
  Uncount(c);
  return true;
}

void ChainRunner::Uncount(Chain& c) {
  c.added = false;
  --c.group->live;
  --running_;
}

void ChainRunner::StopWaitingForMultiplex() {
  if (single_stream_news_.empty()) return;
  std::unordered_set<std::string> learned;
  for (Chain* c : single_stream_news_) {
    std::string origin = OriginOf(c->address);
    if (single_stream_origins_.insert(origin).second) learned.insert(std::move(origin));
  }
  single_stream_news_.clear();
  if (learned.empty()) return;
  for (Chain& c : chains_) {
    if (!c.added || !c.request.pipewait || c.request.connected) continue;
    if (!learned.contains(OriginOf(c.address))) continue;
    // Nothing of this transfer has gone out yet: taking it out and adding
    // it again loses nothing. One that cannot be taken out keeps waiting.
    if (!Remove(c)) continue;
    c.request.pipewait = false;
    c.request.handshake_started.reset();
    std::optional<std::string> cause;
    if (CURLcode rc = curl_easy_setopt(c.easy, CURLOPT_PIPEWAIT, 0L); rc != CURLE_OK) {
      cause = LowerCause(curl_easy_strerror(rc));
    } else {
      cause = Add(c);
    }
    if (cause) Abort(c, *cause);
  }
}

// Ends the current transfer of `c` (its outcome already read).
void ChainRunner::Release(Chain& c) {
  // Should curl refuse to take the transfer out, curl_easy_cleanup does it
  // itself: the transfer is gone either way.
  if (c.added && !Remove(c)) Uncount(c);
  if (c.easy != nullptr) curl_easy_cleanup(c.easy);
  curl_slist_free_all(c.headers);
  c.easy = nullptr;
  c.headers = nullptr;
  c.request.gunzip.reset();
}

// Ends the request of chain `c`, whose transfer is released; the chain is
// free for a waiting request (see Free).
void ChainRunner::End(Chain& c, Status outcome) {
  outcomes_.Report(c.attempt.index, std::move(outcome));
  Free(c);
}

// Lets chain `c` take a waiting request next, unless its group can carry no
// transfer any more.
void ChainRunner::Free(Chain& c) {
  c.ended = true;
  scheduler_.Ended(c.attempt.index);
  if (c.group->failure) {
    retired_cause_ = c.group->failure;
  } else {
    free_.push_back(&c);
  }
}

void ChainRunner::Collect() {
  for (auto& g : poller_.groups()) {
    if (g->multi == nullptr) continue;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(g->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Chain* c = nullptr;
      if (curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c) != CURLE_OK || c == nullptr) {
        // Never so for a handle of ours; found the long way all the same,
        // as a transfer left unfinished would keep the loop waiting.
        auto it = std::ranges::find(chains_, msg->easy_handle, &Chain::easy);
        if (it == chains_.end()) continue;
        c = &*it;
      }
      Finish(*c, msg->data.result);
    }
  }
}

void ChainRunner::Finish(Chain& c, CURLcode result) {
  if (c.request.failure) {
    Error failure = std::move(*c.request.failure);
    Release(c);
    EndOrRetry(c, std::move(failure), c.request.transient);
    return;
  }
  if (result != CURLE_OK) {
    std::string cause =
        LowerCause(c.error_buffer[0] != '\0' ? c.error_buffer.data() : curl_easy_strerror(result));
    if (const int errnum = ResourceErrno(c, result); errnum != 0) cause = ErrnoText(errnum);
    const bool transient = IsTransient(c, result);
    std::string url = c.address.shown;
    Release(c);
    EndOrRetry(c, GetError(url, cause), transient);
    return;
  }
  if (c.request.redirect) {
    Follow(c);
    return;
  }
  Status outcome = c.request.gunzip ? c.request.gunzip->Finish() : Status{};
  if (!outcome) outcome = Fail(GetError(c.address.shown, outcome.error().text()));
  Release(c);
  End(c, std::move(outcome));
}

// Follows the redirect that ended the current request of `c`.
void ChainRunner::Follow(Chain& c) {
  Address from = c.address;
  std::string location = c.request.head.location;
  Release(c);
  Result<RedirectTarget> target = ResolveLocation(from, location);
  if (!target) {
    End(c, Fail(target.error()));
    return;
  }
  if (c.requests >= kMaxRequestsPerChain) {
    End(c, Fail(GetError(target->url, "stopped after 10 redirects")));
    return;
  }
  if (!target->address) {
    End(c, Fail(target->address.error()));
    return;
  }
  std::string referer = RefererFor(from, *target->address);
  Start(c, std::move(*target->address), std::move(referer));
}

void ChainRunner::Watch(Clock::time_point now) {
  for (Chain& c : chains_) {
    if (!c.added) continue;
    if (std::optional<Overrun> overrun = CheckLimits(c, now)) {
      Abort(c, overrun->cause, overrun->transient);
    }
  }
}

// Ends the transfer of chain `c` with the failure `Get "<its address>":
// <cause>`, which may pass (`transient`) or not; see EndOrRetry.
void ChainRunner::Abort(Chain& c, const std::string& cause, bool transient) {
  std::string url = c.address.shown;
  Release(c);
  EndOrRetry(c, GetError(url, cause), transient);
}

// After the failed response of chain `c` (its transfer released): the
// request goes again from 0 at once when its answer did not continue the
// file; a failure that may pass is told to the sink and, while retries are
// left and no Retry-After over kMaxRetryAfter forbids it, waits for its
// retry, holding no transfer; any other failure ends the request.
void ChainRunner::EndOrRetry(Chain& c, Error failure, bool transient) {
  const HttpGet& get = *c.get;
  const Attempt& attempt = c.attempt;
  if (c.request.restart) {
    Wait(c, Clock::duration::zero(), Attempt{attempt.index, attempt.retries, 0, {}});
    return;
  }
  if (transient && get.on_interrupted) get.on_interrupted();
  if (!transient || !get.retry_transient || attempt.retries >= kMaxRetries) {
    End(c, Fail(std::move(failure)));
    return;
  }
  Clock::duration wait = get.retry_delay * (1 << attempt.retries);
  if (std::optional<Clock::duration> asked = RetryAfter(c)) {
    if (*asked > kMaxRetryAfter) {
      End(c, Fail(std::move(failure)));
      return;
    }
    wait = *asked;
  }
  // From where the file's bytes reached: nothing delivered leaves the
  // offset asked for.
  const std::uint64_t from = c.request.deliver ? c.request.reached : attempt.from;
  Wait(c, wait,
       Attempt{attempt.index, attempt.retries + 1, from,
               from > 0 ? attempt.validator : std::string()});
}

// Lets chain `c` go, its request waiting `wait` for the attempt `retry`.
void ChainRunner::Wait(Chain& c, Clock::duration wait, Attempt retry) {
  scheduler_.Retry(Clock::now() + wait, std::move(retry));
  Free(c);
}

}  // namespace tb
