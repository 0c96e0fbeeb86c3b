// The HTTP client of the program, in one place for the document fetch and the
// file downloads: GET only, gzip asked for and undone, at most 10 requests per
// redirect chain ("stopped after 10 redirects"), the Referer rule, proxies
// from the environment (loopback never proxied), 30 s to connect, the TLS
// handshake bounded, TCP keep-alive every 30 s, certificates verified against
// the system roots (or SSL_CERT_FILE / SSL_CERT_DIR), no cookies, user
// information sent as Basic authorization, only http and https.
//
// Only this module (src/net) includes the transfer library; the modules
// beside it are its parts: http_get (the request record, shown here),
// address (parsing, error texts, Referer), http_status, gunzip, proxy, roots
// and trust (roots and what transfers share), open_files (the descriptor
// limit), transfer (one transfer's record, options and callbacks), scheduler
// (which request goes out next, and how many are live; no curl in it),
// poller (epoll, the groups' multi handles, curl's socket and timer
// callbacks), watchdog (the handshake and stall limits), chain_runner (a
// transfer's life: start, follow, finish, end or retry, release) and this
// loop, which drives them on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_get.h"

namespace tb {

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
