// One GET request of the HTTP client, as the caller describes it, and the
// bounds that describe its retries and its heavy kind. Shown to the other
// folders through net/http_client.h; the parts of src/net that run requests
// include it without the client's functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// One GET request.
struct HttpGet {
  std::string url;
  std::string user_agent;  // the only User-Agent value sent
  // A transfer that receives nothing for this long, or less than 1 KiB in
  // each such span once its request is sent, fails (0: no limit); time
  // spent in on_body is not counted (see net/watchdog.h).
  std::chrono::seconds stall_limit{0};
  // A decoded body longer than this fails the transfer with `Get "<url>":
  // body longer than N bytes` as soon as it passes the bound (0: no bound).
  std::uint64_t max_body_bytes = 0;
  // Receives the decoded body of a final response with a status from 200 to
  // 299, piece by piece, in order. An error returned here ends the transfer
  // with that error, unchanged.
  std::function<Status(std::string_view piece)> on_body;

  // Whether a failure that may pass is tried again: a connection refused,
  // reset or closed, a stall, a body cut short, or a status of 408, 429 or
  // 5xx. Up to kMaxRetries more requests are made, after retry_delay, then
  // twice and four times as long; a 429 or 503 with a Retry-After of up to
  // kMaxRetryAfter waits that long instead, and one with a longer
  // Retry-After is not tried again. Other failures (other statuses, the
  // sink's errors, a body past max_body_bytes, TLS, redirects, local
  // resources) end the request at once. Only the last failure is its
  // outcome. Off for documents, whose fallback is their cache.
  bool retry_transient = false;
  std::chrono::milliseconds retry_delay{500};
  // Asks the first request for the body from this byte on ("Range:
  // bytes=N-"; 0: the whole body).
  std::uint64_t resume_from = 0;
  // Called before the first body byte of every final 2xx response (and for
  // an empty one) with the offset in the file at which its body starts: the
  // Range asked for when the server answered 206 from there, else 0. A retry
  // after bytes were delivered asks for the rest with Range (If-Range on the
  // first response's strong ETag, else its Last-Modified, and
  // "Accept-Encoding: identity", so offsets count the file's own bytes); a
  // 206 from another offset, or a 416, makes the request go again at once
  // from 0. The sink drops what it holds past the offset. An error returned
  // here ends the transfer with that error, unchanged.
  std::function<Status(std::uint64_t offset)> on_start;
  // Called when a response ends with a failure that may pass, whether or
  // not a retry follows: the sink lets go of what it holds open (a waiting
  // retry holds nothing), and on_start comes before any further body.
  std::function<void()> on_interrupted;
  // Called once for the request, on the thread that runs it, as the run
  // takes it from its queue for its first attempt: before the heavy bound is
  // applied to it and before that attempt reads any field, so it may still
  // choose the address (url) and change heavy (below), resume_from or
  // anything else the attempt reads; a request it makes heavy waits for its
  // turn as the others do. Requests leave the queue in request order, so the
  // calls come in that order. Retries and redirects do not call it again. A
  // request that ends before leaving the queue (no transfer of the run can
  // go on) is never passed to it. Unset: the request goes out as it is.
  // ({}: a designated initializer may leave it out without a warning.)
  std::function<void(HttpGet& get)> on_leaving_queue{};
  // Asked, on the thread that runs the request, before on_leaving_queue
  // whenever the request is next in order and a transfer could take it
  // while other requests are live: false keeps it (and every request after
  // it) waiting, and it is asked again at the run's next wake-up (at most
  // kWatchInterval later, and whenever a transfer acts). While no request is
  // live it is not asked: a request cannot wait for ever. Unset: ready.
  std::function<bool()> ready{};
  // A request whose body costs much memory while it runs (a decoder with
  // its dictionary): at most kMaxHeavyTransfers of them are live at once; a
  // heavy request waiting for its retry is not one of them.
  bool heavy = false;
  // A request whose body is wanted before the others' that share its
  // connection (an HTTP/2 stream of kFavouredWeight, the others of curl's
  // default): its bytes feed work that takes longer than their transfer (a
  // decoder), which then runs while the other bodies arrive rather than
  // after them.
  bool favoured = false;
  // The length the body is expected to have, 0 when unknown. It only sizes
  // what the transfer reads at once (see Configure); it bounds nothing.
  std::uint64_t expected_bytes = 0;
};

// Retries of a request with retry_transient, and the longest Retry-After
// waited for.
inline constexpr int kMaxRetries = 3;
inline constexpr std::chrono::seconds kMaxRetryAfter{10};

// The HTTP/2 weight of a favoured request's stream (HttpGet::favoured), the
// highest there is; the others keep the default of 16.
inline constexpr long kFavouredWeight = 256;

// Heavy requests (HttpGet::heavy) live at once in one run.
inline constexpr std::size_t kMaxHeavyTransfers = 4;

}  // namespace tb
