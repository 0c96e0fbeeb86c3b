#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/fs_error.h"
#include "net/address.h"
#include "net/transfer.h"
#include "net/trust.h"

namespace tb {
namespace {

using namespace std::chrono_literals;

// A redirect chain holds at most this many requests.
constexpr int kMaxRequestsPerChain = 10;
constexpr auto kTlsHandshakeLimit = 10s;
// How often the loop looks at handshakes and stalls; the precision of both.
constexpr auto kWatchInterval = 250ms;
// The cause of a failed call to the system: "epoll_wait: bad file descriptor".
std::string SystemCause(const char* call, int errnum) {
  return std::string(call) + ": " + ErrnoText(errnum);
}

// A request's next attempt, waiting for a transfer: what it asks for.
struct Attempt {
  std::size_t index;
  int retries;         // made with this one (0: the first attempt)
  std::uint64_t from;  // Range from this byte (0: the whole body)
  std::string validator;
};

// The event loop over every chain: curl's socket interface driven by epoll,
// so that each wake-up touches only the transfers that have work.
//
// At most MaxLiveTransfers chains are live at once, each a fixed record that
// carries one request (and its redirects) after another. A request that no
// chain carries yet waits as its index, in request order; as a chain ends
// its request, it takes the next waiting one at once, so every connection
// stays as busy as its server lets it be, while memory and descriptors stay
// bounded by what is on the wire, whatever the number of requests.
//
// The chains are spread over groups of kTransfersPerGroup, each a multi
// handle with its own pool of connections. curl lets a transfer that waits
// for a stream of a shared connection run its whole connection set-up again
// each time a stream of its multi handle is sent or ends; with thousands of
// transfers waiting in one multi handle that costs more than the downloads.
// In groups, a transfer waits at most for its group's connection to stand,
// and a group's chains keep its connection's streams filled.
class Loop {
 public:
  // Makes what every run needs: the epoll instance, then curl's global
  // set-up and the roots' shares (Trust::Of). When one cannot be made, the
  // loop is broken: every request of the run then fails at once with its
  // cause.
  Loop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      broken_ = SystemCause("epoll_create1", errno);
      return;
    }
    Result<TrustSetting> setting = CurrentTrust();
    Result<Trust*> trust = setting ? Trust::Of(*setting) : Fail(setting.error());
    if (!trust) {
      broken_ = trust.error().text();
      return;
    }
    trust_ = *trust;
  }
  ~Loop() {
    for (auto& g : groups_) {
      if (g->multi != nullptr) curl_multi_cleanup(g->multi);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  std::vector<Status> Run(std::vector<HttpGet>& requests,
                          const std::function<void(std::size_t, const Status&)>& on_end) {
    requests_ = &requests;
    outcomes_.assign(requests.size(), std::nullopt);
    on_end_ = on_end;
    // Never resized afterwards: curl holds the chains' addresses.
    chains_ = std::vector<Chain>(std::min(requests.size(), MaxLiveTransfers()));
    for (std::size_t i = 0; i < chains_.size(); ++i) chains_[i].group = GroupFor(i);
    // Taken from the back: the first requests go to the first group, which
    // reuses the connection of the run before.
    free_.reserve(chains_.size());
    for (std::size_t i = chains_.size(); i-- > 0;) free_.push_back(&chains_[i]);
    Refill();

    std::array<epoll_event, 256> events;
    auto next_watch = Clock::now() + kWatchInterval;
    while (running_ > 0 || !waiting_.empty()) {
      auto now = Clock::now();
      auto wake = next_watch;
      for (auto& g : groups_) {
        if (g->timer && *g->timer < wake) wake = *g->timer;
      }
      // A retry due while every chain is busy waits for one to end, which
      // wakes the loop anyway.
      if (!waiting_.empty() && !free_.empty() && waiting_.begin()->first < wake) {
        wake = waiting_.begin()->first;
      }
      int wait_ms = static_cast<int>(
          std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nothing can be waited for any more: every transfer ends now, rather
        // than the loop spinning or waiting for ever.
        const std::string cause = SystemCause("epoll_wait", errno);
        for (auto& g : groups_) g->failure = g->failure.value_or(cause);
        EndFailedGroups();
        for (auto& [due, attempt] : waiting_) EndWaiting(attempt.index, cause);
        waiting_.clear();
        Refill();  // every waiting request fails with the cause
        break;
      }
      for (int i = 0; i < n; ++i) {
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        const std::uint64_t tag = events[i].data.u64;
        Act(*groups_[tag >> 32], static_cast<curl_socket_t>(tag & 0xffffffffu), flags);
      }
      now = Clock::now();
      for (auto& g : groups_) {
        if (g->timer && now >= *g->timer) {
          g->timer.reset();
          Act(*g, CURL_SOCKET_TIMEOUT, 0);
        }
      }
      EndFailedGroups();
      if (!single_stream_news_.empty()) StopWaitingForMultiplex();
      Collect();
      if (Clock::now() >= next_watch) {
        Watch();
        next_watch = Clock::now() + kWatchInterval;
      }
      Refill();
    }
    // A request that never ended is a failure: a loop that stopped early
    // must not pass a request that was never made for a success.
    std::vector<Status> outcomes;
    outcomes.reserve(outcomes_.size());
    for (std::size_t i = 0; i < outcomes_.size(); ++i) {
      outcomes.push_back(outcomes_[i]
                             ? std::move(*outcomes_[i])
                             : Fail(GetError(requests[i].url, "the request was never made")));
    }
    return outcomes;
  }

 private:
  // The group of the `i`th chain, made when its first chain comes. The first
  // group shares its connections with the rest of the process, so that a run
  // of one request reuses the connection of the one before. A group that
  // cannot be made, or of a broken loop, is made failed.
  Group* GroupFor(std::size_t i) {
    std::size_t index = i / kTransfersPerGroup;
    if (index < groups_.size()) return groups_[index].get();
    auto g = std::make_unique<Group>();
    Group& group = *g;
    groups_.push_back(std::move(g));
    group.index = static_cast<std::uint32_t>(index);
    group.epoll = epoll_;
    group.failure = broken_;
    if (group.failure) return &group;
    group.trust = trust_;
    group.share = index == 0 ? trust_->connections() : trust_->names();
    group.multi = curl_multi_init();
    if (group.multi == nullptr) {
      group.failure = "curl_multi_init failed";
      return &group;
    }
    CURLMcode rc = CURLM_OK;
    auto set = [&](CURLMoption option, auto value) {
      if (rc == CURLM_OK) rc = curl_multi_setopt(group.multi, option, value);
    };
    // HTTP/2 multiplexing wherever the server offers it, with no limit of
    // our own: curl's default of 100 streams per connection is lifted, so
    // the server's own stream limit decides. Beyond it curl opens further
    // connections.
    set(CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    set(CURLMOPT_MAX_CONCURRENT_STREAMS, 2147483647L);
    set(CURLMOPT_SOCKETFUNCTION, OnSocket);
    set(CURLMOPT_SOCKETDATA, &group);
    set(CURLMOPT_TIMERFUNCTION, OnTimer);
    set(CURLMOPT_TIMERDATA, &group);
    if (rc != CURLM_OK) group.failure = LowerCause(curl_multi_strerror(rc));
    return &group;
  }

  // Watches socket `s` as curl asks. When epoll refuses, the group fails
  // with the cause, and curl gives up every transfer of the group (-1).
  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* group = static_cast<Group*>(user);
    if (what == CURL_POLL_REMOVE) {
      // A socket curl closed already left the epoll set by itself.
      if (epoll_ctl(group->epoll, EPOLL_CTL_DEL, s, nullptr) != 0 && errno != ENOENT &&
          errno != EBADF) {
        group->failure = group->failure.value_or(SystemCause("epoll_ctl", errno));
        return -1;
      }
      return 0;
    }
    epoll_event ev{};
    // The group and the socket: which multi handle the event is for.
    ev.data.u64 = (std::uint64_t{group->index} << 32) | static_cast<std::uint32_t>(s);
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    int rc = epoll_ctl(group->epoll, EPOLL_CTL_MOD, s, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(group->epoll, EPOLL_CTL_ADD, s, &ev);
    if (rc != 0) {
      group->failure = group->failure.value_or(SystemCause("epoll_ctl", errno));
      return -1;
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* group = static_cast<Group*>(user);
    if (timeout_ms < 0) {
      group->timer.reset();
    } else {
      group->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Lets curl act on socket `s` (or its timers) of group `g`. A group whose
  // multi handle fails is failed: curl will drive none of its transfers any
  // more, so EndFailedGroups ends them.
  static void Act(Group& g, curl_socket_t s, int flags) {
    if (g.failure) return;
    int still_running = 0;
    CURLMcode rc = curl_multi_socket_action(g.multi, s, flags, &still_running);
    if (rc != CURLM_OK) g.failure = LowerCause(curl_multi_strerror(rc));
  }

  // Gives the attempts that may start (see NextAttempt) to the free chains
  // of groups that can still carry transfers; a chain whose request ends at
  // once (an address that cannot be parsed, a transfer that cannot be added)
  // takes the next. When no group can carry a transfer any more, every
  // waiting request fails with the last group's cause.
  void Refill() {
    for (;;) {
      const bool retry_due = !waiting_.empty() && waiting_.begin()->first <= Clock::now();
      if (!retry_due && heavy_waiting_.empty() && next_ >= requests_->size()) return;
      Chain* c = nullptr;
      while (c == nullptr && !free_.empty()) {
        c = free_.back();
        free_.pop_back();
        if (c->group->failure) {
          retired_cause_ = c->group->failure;
          c = nullptr;
        }
      }
      if (c == nullptr) {
        if (running_ > 0) return;
        const std::string cause = retired_cause_.value_or("no transfer can run");
        for (auto& [due, attempt] : waiting_) EndWaiting(attempt.index, cause);
        waiting_.clear();
        for (const Attempt& attempt : heavy_waiting_) EndWaiting(attempt.index, cause);
        heavy_waiting_.clear();
        for (; next_ < requests_->size(); ++next_) EndWaiting(next_, cause);
        return;
      }
      std::optional<Attempt> next = NextAttempt();
      if (!next) {
        free_.push_back(c);
        return;
      }
      c->index = next->index;
      c->retries = next->retries;
      c->range_from = next->from;
      c->validator = std::move(next->validator);
      c->get = &(*requests_)[c->index];
      if (c->get->heavy) ++heavy_live_;
      c->requests = 0;
      c->ended = false;
      Result<Address> address = ParseRequestUrl(c->get->url);
      if (!address) {
        End(*c, Fail(address.error()));
        continue;
      }
      Start(*c, std::move(*address), "");
    }
  }

  // The attempt to start next: a heavy request set aside, once fewer than
  // kMaxHeavyTransfers heavy ones are live; else a retry whose wait has
  // passed; else the next request in order. A heavy request met while the
  // heavy ones are all live is set aside, and the others go on. None when
  // nothing may start now.
  std::optional<Attempt> NextAttempt() {
    const auto must_wait = [this](std::size_t i) {
      return (*requests_)[i].heavy && heavy_live_ >= kMaxHeavyTransfers;
    };
    if (!heavy_waiting_.empty() && heavy_live_ < kMaxHeavyTransfers) {
      Attempt attempt = std::move(heavy_waiting_.front());
      heavy_waiting_.pop_front();
      return attempt;
    }
    while (!waiting_.empty() && waiting_.begin()->first <= Clock::now()) {
      Attempt attempt = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      if (!must_wait(attempt.index)) return attempt;
      heavy_waiting_.push_back(std::move(attempt));
    }
    while (next_ < requests_->size()) {
      Attempt attempt{next_, 0, (*requests_)[next_].resume_from, {}};
      ++next_;
      if (!must_wait(attempt.index)) return attempt;
      heavy_waiting_.push_back(std::move(attempt));
    }
    return std::nullopt;
  }

  // Ends the waiting request `i` with `Get "<its address>": <cause>`, or its
  // address's own error.
  void EndWaiting(std::size_t i, const std::string& cause) {
    Result<Address> address = ParseRequestUrl((*requests_)[i].url);
    Report(i, address ? Fail(GetError(address->shown, cause)) : Fail(address.error()));
  }

  void EndFailedGroups() {
    bool any = false;
    for (auto& g : groups_) any = any || (g->failure && g->live > 0);
    if (!any) return;
    for (Chain& c : chains_) {
      if (c.added && c.group->failure) Abort(c, *c.group->failure);
    }
  }

  // Starts the next request of chain `c`, to `address`; ends the chain at
  // once when its transfer cannot be made or added.
  void Start(Chain& c, Address address, std::string referer) {
    c.address = std::move(address);
    c.referer = std::move(referer);
    ++c.requests;
    c.headers = nullptr;
    c.error_buffer[0] = '\0';
    c.location.clear();
    c.content_encoding.clear();
    c.redirect = false;
    c.deliver = false;
    c.failure.reset();
    c.gunzip.reset();
    c.reached = 0;
    c.etag.clear();
    c.last_modified.clear();
    c.content_range.clear();
    c.retry_after.clear();
    c.transient = false;
    c.restart = false;
    c.socket_errno = 0;
    c.started = c.last_progress = Clock::now();
    c.received = c.received_seen = 0;
    c.request_sent = false;
    c.handshake_started.reset();
    // Only https can offer HTTP/2 (through ALPN); over plain http, or to an
    // origin already seen to answer one request per connection, waiting
    // would send the transfers one after another.
    c.pipewait =
        c.address.scheme == "https" &&
        (single_stream_origins_.empty() || !single_stream_origins_.contains(OriginOf(c.address)));
    c.connected = false;
    c.single_stream_news = &single_stream_news_;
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
  std::optional<std::string> Add(Chain& c) {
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
  bool Remove(Chain& c) {
    if (curl_multi_remove_handle(c.group->multi, c.easy) != CURLM_OK) return false;
    Uncount(c);
    return true;
  }

  void Uncount(Chain& c) {
    c.added = false;
    --c.group->live;
    --running_;
  }

  // Handles the origins that transfers found to answer one request per
  // connection. curl lets the transfers that wait for a shared connection go
  // on only when a transfer ends, so against such a server they would run
  // one after another; instead, each one still waiting is put back without
  // waiting and opens a connection of its own at once.
  void StopWaitingForMultiplex() {
    std::unordered_set<std::string> learned;
    for (Chain* c : single_stream_news_) {
      std::string origin = OriginOf(c->address);
      if (single_stream_origins_.insert(origin).second) learned.insert(std::move(origin));
    }
    single_stream_news_.clear();
    if (learned.empty()) return;
    for (Chain& c : chains_) {
      if (!c.added || !c.pipewait || c.connected) continue;
      if (!learned.contains(OriginOf(c.address))) continue;
      // Nothing of this transfer has gone out yet: taking it out and adding
      // it again loses nothing. One that cannot be taken out keeps waiting.
      if (!Remove(c)) continue;
      c.pipewait = false;
      c.handshake_started.reset();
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
  void Release(Chain& c) {
    // Should curl refuse to take the transfer out, curl_easy_cleanup does it
    // itself: the transfer is gone either way.
    if (c.added && !Remove(c)) Uncount(c);
    if (c.easy != nullptr) curl_easy_cleanup(c.easy);
    curl_slist_free_all(c.headers);
    c.easy = nullptr;
    c.headers = nullptr;
    c.gunzip.reset();
  }

  // Ends the request of chain `c`, whose transfer is released; the chain
  // takes a waiting request next (Refill), unless its group can carry no
  // transfer any more.
  void End(Chain& c, Status outcome) {
    Report(c.index, std::move(outcome));
    Free(c);
  }

  // Lets chain `c` take a waiting request next (Refill), unless its group
  // can carry no transfer any more.
  void Free(Chain& c) {
    c.ended = true;
    if (c.get->heavy) --heavy_live_;
    if (c.group->failure) {
      retired_cause_ = c.group->failure;
    } else {
      free_.push_back(&c);
    }
  }

  void Report(std::size_t i, Status outcome) {
    outcomes_[i] = std::move(outcome);
    if (on_end_) on_end_(i, *outcomes_[i]);
  }

  void Collect() {
    for (auto& g : groups_) {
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

  void Finish(Chain& c, CURLcode result) {
    if (c.failure) {
      Error failure = std::move(*c.failure);
      Release(c);
      EndOrRetry(c, std::move(failure), c.transient);
      return;
    }
    if (result != CURLE_OK) {
      std::string cause = LowerCause(c.error_buffer[0] != '\0' ? c.error_buffer.data()
                                                               : curl_easy_strerror(result));
      if (const int errnum = ResourceErrno(c, result); errnum != 0) cause = ErrnoText(errnum);
      const bool transient = IsTransient(c, result);
      std::string url = c.address.shown;
      Release(c);
      EndOrRetry(c, GetError(url, cause), transient);
      return;
    }
    if (c.redirect) {
      Follow(c);
      return;
    }
    Status outcome = c.gunzip ? c.gunzip->Finish() : Status{};
    if (!outcome) outcome = Fail(GetError(c.address.shown, outcome.error().text()));
    Release(c);
    End(c, std::move(outcome));
  }

  // Follows the redirect that ended the current request of `c`.
  void Follow(Chain& c) {
    Address from = c.address;
    std::string location = c.location;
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

  // Bounds what curl does not: the TLS handshake, and a transfer that has
  // sent its request and then receives nothing for its stall limit.
  void Watch() {
    auto now = Clock::now();
    for (Chain& c : chains_) {
      if (!c.added) continue;
      if (!c.request_sent) {
        std::optional<curl_off_t> sent_at = TimeOf(c, CURLINFO_PRETRANSFER_TIME_T);
        if (!sent_at) continue;
        if (*sent_at > 0) {
          c.request_sent = true;
          // Counted from when the request is seen sent, not from curl's
          // pre-transfer time: curl measures that from when the transfer left
          // its own waiting queue, which can be long after `started`.
          c.last_progress = now;
          c.received_seen = c.received;
        } else if (c.handshake_started && now - *c.handshake_started >= kTlsHandshakeLimit) {
          std::optional<curl_off_t> secured_at = TimeOf(c, CURLINFO_APPCONNECT_TIME_T);
          if (!secured_at) continue;
          if (*secured_at == 0) {
            Abort(c, "TLS handshake timeout", true);
            continue;
          }
        }
      }
      if (c.request_sent && c.get->stall_limit.count() > 0) {
        if (c.received != c.received_seen) {
          c.received_seen = c.received;
          c.last_progress = now;
        } else if (now - c.last_progress >= c.get->stall_limit) {
          Abort(c, "nothing received for " + std::to_string(c.get->stall_limit.count()) + "s",
                true);
        }
      }
    }
  }

  // The time `what` of the current transfer of `c`, in microseconds (0: not
  // yet). When curl cannot tell it, the transfer ends with curl's cause: the
  // limits could not be kept otherwise.
  std::optional<curl_off_t> TimeOf(Chain& c, CURLINFO what) {
    curl_off_t value = 0;
    if (CURLcode rc = curl_easy_getinfo(c.easy, what, &value); rc != CURLE_OK) {
      Abort(c, LowerCause(curl_easy_strerror(rc)));
      return std::nullopt;
    }
    return value;
  }

  // Ends the transfer of chain `c` with the failure `Get "<its address>":
  // <cause>`, which may pass (`transient`) or not; see EndOrRetry.
  void Abort(Chain& c, const std::string& cause, bool transient = false) {
    std::string url = c.address.shown;
    Release(c);
    EndOrRetry(c, GetError(url, cause), transient);
  }

  // After the failed response of chain `c` (its transfer released): the
  // request goes again from 0 at once when its answer did not continue the
  // file; a failure that may pass is told to the sink and, while retries are
  // left and no Retry-After over kMaxRetryAfter forbids it, waits for its
  // retry, holding no transfer; any other failure ends the request.
  void EndOrRetry(Chain& c, Error failure, bool transient) {
    const HttpGet& get = *c.get;
    if (c.restart) {
      Wait(c, Clock::duration::zero(), Attempt{c.index, c.retries, 0, {}});
      return;
    }
    if (transient && get.on_interrupted) get.on_interrupted();
    if (!transient || !get.retry_transient || c.retries >= kMaxRetries) {
      End(c, Fail(std::move(failure)));
      return;
    }
    Clock::duration wait = get.retry_delay * (1 << c.retries);
    if (std::optional<Clock::duration> asked = RetryAfter(c)) {
      if (*asked > kMaxRetryAfter) {
        End(c, Fail(std::move(failure)));
        return;
      }
      wait = *asked;
    }
    // From where the file's bytes reached: nothing delivered leaves the
    // offset asked for.
    const std::uint64_t from = c.deliver ? c.reached : c.range_from;
    Wait(c, wait, Attempt{c.index, c.retries + 1, from, from > 0 ? c.validator : std::string()});
  }

  void Wait(Chain& c, Clock::duration wait, Attempt retry) {
    waiting_.emplace(Clock::now() + wait, std::move(retry));
    Free(c);
  }

  std::optional<std::string> broken_;  // why no transfer can run
  int epoll_ = -1;
  Trust* trust_ = nullptr;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<HttpGet>* requests_ = nullptr;
  std::vector<Chain> chains_;                    // the live transfers' records; bounded
  std::vector<Chain*> free_;                     // chains that carry no request
  std::size_t next_ = 0;                         // the first request no chain took yet
  std::deque<Attempt> heavy_waiting_;            // heavy attempts set aside, in order
  std::size_t heavy_live_ = 0;                   // heavy requests live (not waiting, not ended)
  std::optional<std::string> retired_cause_;     // why a chain's group failed
  std::vector<std::optional<Status>> outcomes_;  // none until the request ends
  // Requests waiting for a retry, by when it is due.
  std::multimap<Clock::time_point, Attempt> waiting_;
  std::function<void(std::size_t, const Status&)> on_end_;
  int running_ = 0;  // transfers in a multi handle
  std::vector<Chain*> single_stream_news_;
  std::unordered_set<std::string> single_stream_origins_;
};

}  // namespace

std::vector<Status> RunGets(std::vector<HttpGet>& requests,
                            const std::function<void(std::size_t, const Status&)>& on_end) {
  Loop loop;
  return loop.Run(requests, on_end);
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
