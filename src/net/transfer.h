// One transfer of the HTTP client: the record of a request and the redirect
// chain it may become, the group of transfers it runs in, and the options
// and callbacks curl runs it with. Internal to src/net; the transfer loop
// (http_client.cpp) drives these records on its one thread.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/gunzip.h"
#include "net/http_client.h"
#include "net/trust.h"

namespace tb {

using Clock = std::chrono::steady_clock;

// Transfers per group of a run (see the loop in http_client.cpp). HTTP/2
// asks servers to allow at least 100 streams at once on a connection (RFC
// 9113, 6.5.2), so a group fits on one connection of most servers.
inline constexpr std::size_t kTransfersPerGroup = 100;

// How many transfers of a run may be live at once: as many as the groups'
// connections carry in streams (kTransfersPerGroup each, at most kMaxGroups
// connections), and no more than the free descriptors allow when each
// transfer holds a socket of its own (HTTP/1.1) and the file it writes, some
// left to the rest of the process. At least one, so that a run always goes
// on (or fails with its cause).
std::size_t MaxLiveTransfers();

// Transfers of a run that may share connections: a multi handle with a pool
// of connections of its own, driven by the run's one event loop.
struct Group {
  CURLM* multi = nullptr;
  std::uint32_t index = 0;  // in the run, as the loop's events name it
  int epoll = -1;           // the loop's
  std::optional<Clock::time_point> timer;
  Trust* trust = nullptr;   // the run's roots
  CURLSH* share = nullptr;  // what its transfers share with the rest of the process
  // Why the group can carry no transfer (its multi handle could not be made,
  // or gave up); every transfer of it fails with this cause.
  std::optional<std::string> failure;
  int live = 0;  // transfers in its multi handle
};

// One request and the redirect chain it may become: one curl transfer per
// request of the chain, made one after another.
struct Chain {
  HttpGet* get = nullptr;
  std::size_t index = 0;
  Group* group = nullptr;
  Address address;      // of the current request
  std::string referer;  // sent with the current request
  int requests = 0;     // made so far in this chain, the current one included
  bool ended = false;

  // The current transfer.
  CURL* easy = nullptr;
  bool added = false;  // to its group's multi handle
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::string location;
  std::string content_encoding;
  bool redirect = false;         // the final response is a redirect to follow
  bool deliver = false;          // the final response's body goes to on_body
  std::optional<Error> failure;  // decided by a callback; wins over curl's code
  std::unique_ptr<Gunzip> gunzip;
  // Retries (see HttpGet::retry_transient), for the request as a whole.
  int retries = 0;               // made so far
  std::uint64_t range_from = 0;  // asked for with Range (0: the whole body)
  std::string validator;         // sent as If-Range with a Range
  // Of the current response.
  // The offset in the file that the decoded body bytes handed to on_body
  // reach: where its body started, plus those bytes.
  std::uint64_t reached = 0;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
  bool transient = false;  // `failure` may pass: the request may be tried again
  bool restart = false;    // the 206 does not continue the file: go again from 0
  int socket_errno = 0;    // why a socket could not be opened (0: none failed)

  // Watched by the loop.
  Clock::time_point started;
  Clock::time_point last_progress;
  std::uint64_t received = 0;  // header and body bytes of this transfer
  std::uint64_t received_seen = 0;
  std::optional<Clock::time_point> handshake_started;
  bool request_sent = false;

  // Whether this transfer waits for a connection that may carry it beside
  // others (HTTP/2) rather than opening one of its own.
  bool pipewait = false;
  bool connected = false;  // its connection stands; the request goes out next
  // Where the transfer reports that its origin answered over a connection
  // that carries one request at a time.
  std::vector<Chain*>* single_stream_news = nullptr;
};

// The system's reason when the transfer of `c` failed with `result` for want
// of a resource (descriptors, memory, buffers, disk space), which curl words
// as a failure to connect; 0 otherwise, and when curl cannot tell.
int ResourceErrno(Chain& c, CURLcode result);

// Whether the transfer of `c`, ended by curl with `result`, failed in a way
// that may pass: the connection refused, reset or closed, the body cut
// short, a time limit; never for want of a local resource.
bool IsTransient(Chain& c, CURLcode result);

// How long the failed response of `c` asks to be waited for before a retry
// (its Retry-After, in seconds or as an HTTP date; a date past is 0), or
// nullopt when it gives none or one that cannot be read.
std::optional<Clock::duration> RetryAfter(const Chain& c);

// Sets every option of the transfer `c.easy` of chain `c`, for documents
// and downloads alike, its callbacks included; the headers it sends go to
// `c.headers`, which the caller frees. Returns the code of the first option
// (or header list) that cannot be set, the rest then left unset, so that a
// transfer is never sent configured otherwise than intended.
CURLcode Configure(Chain& c);

}  // namespace tb
