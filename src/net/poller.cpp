#include "net/poller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs_error.h"
#include "net/address.h"
#include "net/open_files.h"
#include "net/trust.h"

namespace tb {
namespace {

using Clock = std::chrono::steady_clock;

// Groups of a run at most: connections to an origin that multiplexes. Twenty
// full connections keep every request of a large install on the wire; more
// would add handshakes and buffers, not speed.
constexpr std::size_t kMaxGroups = 20;
// Descriptors left to the rest of the process (the window, the lock, the
// files of other threads) when the transfers take their share.
constexpr std::size_t kSpareDescriptors = 32;

// Watches socket `s` as curl asks. When epoll refuses, the group fails
// with the cause, and curl gives up every transfer of the group (-1).
int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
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

int OnTimer(CURLM*, long timeout_ms, void* user) {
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
// more, so the loop ends them.
void Act(Group& g, curl_socket_t s, int flags) {
  if (g.failure) return;
  int still_running = 0;
  CURLMcode rc = curl_multi_socket_action(g.multi, s, flags, &still_running);
  if (rc != CURLM_OK) g.failure = LowerCause(curl_multi_strerror(rc));
}

}  // namespace

unsigned int CurlInUse() { return curl_version_info(CURLVERSION_NOW)->version_num; }

bool SharesReceiveBuffer(unsigned int curl_version) {
  return curl_version >= kCurlWithSharedReceiveBuffer;
}

Grouping GroupingFor(unsigned int curl_version) {
  // A libcurl that gives each transfer its own receive buffer, from its
  // start to its end, held 500 MB of them with 2,000 transfers live (at 256
  // KiB each; 64 KiB are asked of it now, see Configure). The heap cannot
  // keep that much, so each buffer was a mapping of its own: page faults as
  // it filled, an unmapping that flushes both cores' TLBs as it was freed
  // (2,000 small files: 2,105 mmap and 1,937 munmap calls, twice the CPU of
  // 8.14). With 100 live, the buffers stay in the heap and are reused. They
  // are spread over ten connections: such a libcurl copies the bytes of
  // every stream but the one it reads for into that stream's buffer, and a
  // stream whose buffer is full holds its connection back, so large files
  // sharing one connection waited on each other (the runtime took 1.33x the
  // time of 8.14 on one connection, 1.00x on ten).
  if (!SharesReceiveBuffer(curl_version)) return {10, 10};
  return {kTransfersPerGroup, kMaxGroups};
}

std::size_t LiveTransferBound(std::size_t free_descriptors, unsigned int curl_version) {
  const std::size_t budget =
      free_descriptors > kSpareDescriptors ? (free_descriptors - kSpareDescriptors) / 2 : 0;
  const Grouping grouping = GroupingFor(curl_version);
  return std::clamp<std::size_t>(budget, 1, grouping.size * grouping.most);
}

std::size_t MaxLiveTransfers() { return LiveTransferBound(FreeDescriptors(), CurlInUse()); }

std::string SystemCause(const char* call, int errnum) {
  return std::string(call) + ": " + ErrnoText(errnum);
}

Poller::Poller() : group_size_(GroupingFor(CurlInUse()).size) {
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

Poller::~Poller() {
  for (auto& g : groups_) {
    if (g->multi != nullptr) curl_multi_cleanup(g->multi);
  }
  if (epoll_ >= 0) ::close(epoll_);
}

Group* Poller::GroupFor(std::size_t i) {
  std::size_t index = i / group_size_;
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

Result<bool> Poller::Wait(Clock::time_point wake) {
  auto now = Clock::now();
  for (auto& g : groups_) {
    if (g->timer && *g->timer < wake) wake = *g->timer;
  }
  int wait_ms = static_cast<int>(
      std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
  int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), wait_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    // Nothing can be waited for any more: every transfer ends now, rather
    // than the loop spinning or waiting for ever.
    const std::string cause = SystemCause("epoll_wait", errno);
    for (auto& g : groups_) g->failure = g->failure.value_or(cause);
    return Fail(cause);
  }
  for (int i = 0; i < n; ++i) {
    int flags = 0;
    if (events_[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events_[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events_[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    const std::uint64_t tag = events_[i].data.u64;
    Act(*groups_[tag >> 32], static_cast<curl_socket_t>(tag & 0xffffffffu), flags);
  }
  now = Clock::now();
  for (auto& g : groups_) {
    if (g->timer && now >= *g->timer) {
      g->timer.reset();
      Act(*g, CURL_SOCKET_TIMEOUT, 0);
    }
  }
  return true;
}

}  // namespace tb
