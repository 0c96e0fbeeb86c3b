#include "net/watchdog.h"

#include <curl/curl.h>

#include "net/address.h"

namespace tb {
namespace {

using namespace std::chrono_literals;

constexpr auto kTlsHandshakeLimit = 10s;

// The time `what` of the current transfer of `c`, in microseconds (0: not
// yet), or curl's cause when it cannot tell it.
Result<curl_off_t> TimeOf(Chain& c, CURLINFO what) {
  curl_off_t value = 0;
  if (CURLcode rc = curl_easy_getinfo(c.easy, what, &value); rc != CURLE_OK) {
    return Fail(LowerCause(curl_easy_strerror(rc)));
  }
  return value;
}

}  // namespace

std::optional<Overrun> CheckLimits(Chain& c, Clock::time_point now) {
  RequestState& r = c.request;
  const Clock::duration in_sinks = *c.time_in_sinks;
  if (!r.request_sent) {
    Result<curl_off_t> sent_at = TimeOf(c, CURLINFO_PRETRANSFER_TIME_T);
    if (!sent_at) return Overrun{sent_at.error().text()};
    if (*sent_at > 0) {
      r.request_sent = true;
      // Counted from when the request is seen sent, not from curl's
      // pre-transfer time: curl measures that from when the transfer left
      // its own waiting queue, which can be long after `started`.
      r.last_progress = r.window_start = now;
      r.sinks_at_progress = r.sinks_at_window = in_sinks;
      r.received_seen = r.received_at_window = r.received;
    } else if (r.handshake_started && now - *r.handshake_started >= kTlsHandshakeLimit) {
      Result<curl_off_t> secured_at = TimeOf(c, CURLINFO_APPCONNECT_TIME_T);
      if (!secured_at) return Overrun{secured_at.error().text()};
      if (*secured_at == 0) return Overrun{"TLS handshake timeout", true};
    }
  }
  const std::chrono::seconds limit = c.get->stall_limit;
  if (!r.request_sent || limit.count() <= 0) return std::nullopt;
  // The time since `at`, less the time the loop spent in sinks since then.
  auto waited = [&](Clock::time_point at, Clock::duration sinks_then) {
    return now - at - (in_sinks - sinks_then);
  };
  const std::string seconds = std::to_string(limit.count()) + "s";
  if (r.received != r.received_seen) {
    r.received_seen = r.received;
    r.last_progress = now;
    r.sinks_at_progress = in_sinks;
  } else if (waited(r.last_progress, r.sinks_at_progress) >= limit) {
    return Overrun{"nothing received for " + seconds, true};
  }
  if (waited(r.window_start, r.sinks_at_window) < limit) return std::nullopt;
  if (r.received - r.received_at_window >= kMinBytesPerStallLimit) {
    r.window_start = now;
    r.sinks_at_window = in_sinks;
    r.received_at_window = r.received;
    return std::nullopt;
  }
  // A transfer whose few bytes all came as the window opened has gone
  // quiet: the check above ends it within one more look, as receiving
  // nothing.
  if (waited(r.last_progress, r.sinks_at_progress) + kWatchInterval >= limit) return std::nullopt;
  return Overrun{"less than 1 KiB received in " + seconds, true};
}

}  // namespace tb
