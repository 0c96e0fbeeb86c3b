// One transfer of the HTTP client: the record of a request and the redirect
// chain it may become, and the options and callbacks curl runs it with.
// Internal to src/net; the chain runner (net/chain_runner.h) drives these
// records on the loop's one thread.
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
#include "net/http_get.h"
#include "net/scheduler.h"

namespace tb {

struct Group;  // net/poller.h

// What the head of the current response said. An interim (1xx) head is
// followed by the final one, which starts afresh.
struct ResponseHead {
  std::string location;
  std::string content_encoding;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
};

// The state of the current request of a chain (one transfer), started
// afresh with each request of the chain, redirects and retries included.
struct RequestState {
  ResponseHead head;             // of its current response
  bool redirect = false;         // the final response is a redirect to follow
  bool deliver = false;          // the final response's body goes to on_body
  std::optional<Error> failure;  // decided by a callback; wins over curl's code
  std::unique_ptr<Gunzip> gunzip;
  // The offset in the file that the decoded body bytes handed to on_body
  // reach: where its body started, plus those bytes.
  std::uint64_t reached = 0;
  bool transient = false;  // `failure` may pass: the request may be tried again
  bool restart = false;    // the 206 does not continue the file: go again from 0
  int socket_errno = 0;    // why a socket could not be opened (0: none failed)

  // Watched by the loop (see net/watchdog.h): when bytes were last seen
  // arriving, and when the current window of the stall limit opened, each
  // with the loop's time in sinks and the bytes received at that moment.
  Clock::time_point started;
  Clock::time_point last_progress;
  Clock::duration sinks_at_progress{};
  std::uint64_t received = 0;  // header and body bytes of this transfer
  std::uint64_t received_seen = 0;
  Clock::time_point window_start;
  Clock::duration sinks_at_window{};
  std::uint64_t received_at_window = 0;
  std::optional<Clock::time_point> handshake_started;
  bool request_sent = false;

  // Whether this transfer waits for a connection that may carry it beside
  // others (HTTP/2) rather than opening one of its own.
  bool pipewait = false;
  bool connected = false;  // its connection stands; the request goes out next
};

// One request and the redirect chain it may become: one curl transfer per
// request of the chain, made one after another. curl holds its address (as
// the transfer's private data, the callbacks' user data and the error
// buffer), so a chain never moves: it is reset member by member, in place.
struct Chain {
  HttpGet* get = nullptr;
  // What the current attempt of the request asks for; the validator is
  // learnt from the first whole response. Retries (see
  // HttpGet::retry_transient) are for the request as a whole.
  Attempt attempt;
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
  RequestState request;

  // Where the transfer reports that its origin answered over a connection
  // that carries one request at a time.
  std::vector<Chain*>* single_stream_news = nullptr;
  // The time the loop has spent in the body sinks of all its chains (a
  // sink that waits for the disk holds every transfer of the loop): time
  // the program paused itself, which no stall limit counts.
  Clock::duration* time_in_sinks = nullptr;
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
