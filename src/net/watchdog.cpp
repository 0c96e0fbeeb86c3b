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
  if (!r.request_sent) {
    Result<curl_off_t> sent_at = TimeOf(c, CURLINFO_PRETRANSFER_TIME_T);
    if (!sent_at) return Overrun{sent_at.error().text()};
    if (*sent_at > 0) {
      r.request_sent = true;
      // Counted from when the request is seen sent, not from curl's
      // pre-transfer time: curl measures that from when the transfer left
      // its own waiting queue, which can be long after `started`.
      r.last_progress = now;
      r.received_seen = r.received;
    } else if (r.handshake_started && now - *r.handshake_started >= kTlsHandshakeLimit) {
      Result<curl_off_t> secured_at = TimeOf(c, CURLINFO_APPCONNECT_TIME_T);
      if (!secured_at) return Overrun{secured_at.error().text()};
      if (*secured_at == 0) return Overrun{"TLS handshake timeout", true};
    }
  }
  if (r.request_sent && c.get->stall_limit.count() > 0) {
    if (r.received != r.received_seen) {
      r.received_seen = r.received;
      r.last_progress = now;
    } else if (now - r.last_progress >= c.get->stall_limit) {
      return Overrun{"nothing received for " + std::to_string(c.get->stall_limit.count()) + "s",
                     true};
    }
  }
  return std::nullopt;
}

}  // namespace tb
