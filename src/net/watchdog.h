// The limits curl does not keep itself: the TLS handshake's, and a transfer
// that has sent its request and then receives nothing for its stall limit.
// Internal to src/net; the chain runner asks it on the loop's one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/scheduler.h"
#include "net/transfer.h"

namespace tb {

// How often the loop looks at handshakes and stalls; the precision of both.
inline constexpr std::chrono::milliseconds kWatchInterval{250};

// Why a transfer must end now: `Get "<its address>": <cause>`, a failure that
// may pass (`transient`) or not.
struct Overrun {
  std::string cause;
  bool transient = false;
};

// Looks at the live transfer of `c` at `now`, noting when its request is
// seen sent and when it last received bytes. Returns why it must end: a
// handshake not finished 10 s after it started ("TLS handshake
// timeout"), nothing received for the request's stall limit ("nothing
// received for <N>s"), both transient, or curl's own cause when it cannot
// tell the transfer's times (the limits could not be kept otherwise).
// None while the transfer keeps within its limits.
std::optional<Overrun> CheckLimits(Chain& c, Clock::time_point now);

}  // namespace tb
