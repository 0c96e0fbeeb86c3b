// The plumbing of the transfer loop: the epoll instance, the groups of
// transfers (each a curl multi handle), curl's socket and timer callbacks,
// and the wait for events, so that each wake-up touches only the transfers
// that have work. Internal to src/net; used on the loop's one thread.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tb {

class Trust;

// Transfers per group of a run. HTTP/2 asks servers to allow at least 100
// streams at once on a connection (RFC 9113, 6.5.2), so a group fits on one
// connection of most servers.
inline constexpr std::size_t kTransfersPerGroup = 100;

// The oldest libcurl (as curl_version_info's version_num) known to read
// every transfer's bytes into one buffer of its multi handle. Older ones
// (measured: 7.88) give each transfer a receive buffer of its own for its
// whole life, so fewer transfers are live at once (see GroupingFor).
inline constexpr unsigned int kCurlWithSharedReceiveBuffer = 0x080e00;  // 8.14.0

// The version of the libcurl this process runs with (curl_version_info's
// version_num).
unsigned int CurlInUse();

// Whether the libcurl of `curl_version` reads every transfer's bytes into
// one buffer of its multi handle (kCurlWithSharedReceiveBuffer or later).
bool SharesReceiveBuffer(unsigned int curl_version);

// How the live transfers of a run are spread: `size` transfers per group
// (one connection each, where the server multiplexes), `most` groups at most.
struct Grouping {
  std::size_t size = 0;
  std::size_t most = 0;
};

// The grouping with the libcurl of `curl_version`: at most 20 groups of
// kTransfersPerGroup; below kCurlWithSharedReceiveBuffer, 10 groups of 10.
Grouping GroupingFor(unsigned int curl_version);

// How many transfers of a run may be live at once, given the descriptors
// free and the version of the libcurl in use: as many as the groups'
// connections carry in streams (see GroupingFor), and no more than the free
// descriptors allow when each transfer holds a socket of its own (HTTP/1.1)
// and the file it writes, some left to the rest of the process. At least
// one, so that a run always goes on (or fails with its cause).
std::size_t LiveTransferBound(std::size_t free_descriptors, unsigned int curl_version);

// LiveTransferBound for this process now: its free descriptors and the
// libcurl it runs with.
std::size_t MaxLiveTransfers();

// Transfers of a run that may share connections: a multi handle with a pool
// of connections of its own, driven by the run's one event loop.
//
// curl lets a transfer that waits for a stream of a shared connection run
// its whole connection set-up again each time a stream of its multi handle is
// sent or ends; with thousands of transfers waiting in one multi handle that
// costs more than the downloads. In groups, a transfer waits at most for its
// group's connection to stand, and a group's transfers keep its connection's
// streams filled.
struct Group {
  CURLM* multi = nullptr;
  std::uint32_t index = 0;  // in the run, as the loop's events name it
  int epoll = -1;           // the loop's
  std::optional<std::chrono::steady_clock::time_point> timer;
  Trust* trust = nullptr;   // the run's roots
  CURLSH* share = nullptr;  // what its transfers share with the rest of the process
  // Why the group can carry no transfer (its multi handle could not be made,
  // or gave up); every transfer of it fails with this cause.
  std::optional<std::string> failure;
  int live = 0;  // transfers in its multi handle
};

// The cause of a failed call to the system: "epoll_wait: bad file
// descriptor".
std::string SystemCause(const char* call, int errnum);

// The epoll instance and the groups of one run.
class Poller {
 public:
  // Makes what every run needs: the epoll instance, then curl's global
  // set-up and the roots' shares (Trust::Of). When one cannot be made, the
  // poller is broken: every group it makes is failed with the cause.
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The group of the `i`th transfer slot of the run (as many slots each as
  // GroupingFor gives for the libcurl in use), made when its first slot comes, in order. The first
  // group shares its connections with the rest of the process, so that a run of one request reuses
  // the connection of the one before. A group that cannot be made, or of a broken poller, is made
  // failed with the cause. The group lives as long as the poller, at the same address.
  Group* GroupFor(std::size_t i);

  // Every group made so far, in order.
  const std::vector<std::unique_ptr<Group>>& groups() const { return groups_; }

  // Waits for socket events until `wake` at the latest (sooner when a
  // group's timer is due), then lets curl act on each ready socket and on
  // each timer that is due. True when done; false when a signal cut the wait
  // short, nothing then done. When the wait itself fails, every group fails
  // with `epoll_wait: <reason>` (unless it failed before) and that cause is
  // the failure: nothing can be waited for any more.
  Result<bool> Wait(std::chrono::steady_clock::time_point wake);

 private:
  std::optional<std::string> broken_;  // why no transfer can run
  int epoll_ = -1;
  Trust* trust_ = nullptr;
  std::size_t group_size_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::array<epoll_event, 256> events_;
};

}  // namespace tb
