// The HTTP client of the program, in one place for the document fetch and the
// file downloads: GET only, gzip asked for and undone, at most 10 requests per
// redirect chain ("stopped after 10 redirects"), the Referer rule, proxies
// from the environment (loopback never proxied), 30 s to connect, the TLS
// handshake bounded, TCP keep-alive every 30 s, certificates verified against
// the system roots (or SSL_CERT_FILE / SSL_CERT_DIR), no cookies, user
// information sent as Basic authorization, only http and https.
//
// Only this module (src/net) includes the transfer library; the modules
// beside it are its parts: address (parsing, error texts, Referer),
// http_status, gunzip, trust (roots and what transfers share), transfer (one
// transfer's record, options and callbacks) and this loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tb {

// One GET request.
struct HttpGet {
  std::string url;
  std::string user_agent;  // the only User-Agent value sent
  // A transfer that receives nothing for this long fails (0: no limit).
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
  // A request whose body costs much memory while it runs (a decoder with
  // its dictionary): at most kMaxHeavyTransfers of them are live at once; a
  // heavy request waiting for its retry is not one of them.
  bool heavy = false;
};

// Retries of a request with retry_transient, and the longest Retry-After
// waited for.
inline constexpr int kMaxRetries = 3;
inline constexpr std::chrono::seconds kMaxRetryAfter{10};

// Heavy requests (HttpGet::heavy) live at once in one run.
inline constexpr std::size_t kMaxHeavyTransfers = 4;

// Runs every request in one event loop on the calling thread and returns
// when all have ended, one outcome per request in request order.
// `on_end`, when given, is called on the calling thread as each request ends,
// with its index and outcome. Failures read `Get "<url>": <cause>` (transport,
// TLS, redirects, a status outside 200 to 299, which names the status),
// `parse "<url>": <cause>` (an address that cannot be parsed), or the body
// sink's own error. When the loop itself cannot be made or fails, every
// request not yet ended fails at once in the `Get` form with the call and its
// reason ("epoll_create1: too many open files"); a transfer curl cannot make,
// configure or add fails with curl's own text, and one whose socket cannot be
// opened names the system's reason ("too many open files").
//
// A request waiting for its retry holds no transfer (nor, when heavy, one of
// the heavy ones): the other requests go on meanwhile, and it takes a free
// transfer once its wait has passed.
//
// Requests go on the wire in request order as fast as connections carry
// them: a bounded number of transfers is live at once (as many as the
// connections' streams carry, within the free descriptors, see
// MaxLiveTransfers), and each request waits as its index until one of them
// ends. A heavy request that finds kMaxHeavyTransfers heavy ones live waits
// aside, and the requests after it go on; it starts, before any later one,
// as soon as a heavy one ends. Every descriptor made is close-on-exec.
std::vector<Status> RunGets(std::vector<HttpGet>& requests,
                            const std::function<void(std::size_t, const Status&)>& on_end = {});

// The most bytes a document body may hold once decoded.
inline constexpr std::uint64_t kMaxDocumentBytes = 64 << 20;

// One request whose body is gathered in memory; fails as RunGets does, and
// with `Get "<url>": body longer than <max_bytes> bytes` for a longer body.
Result<std::string> GetBody(const std::string& url, const std::string& user_agent,
                            std::chrono::seconds stall_limit,
                            std::uint64_t max_bytes = kMaxDocumentBytes);

// Closes every connection the process keeps open between runs (runs reuse
// them to spare handshakes), so that none is inherited by a program started
// next. Fails with curl's text when the pool cannot be closed or made anew.
// Must not be called while a run is in progress on any thread.
Status CloseKeptConnections();

}  // namespace tb
