// The limits curl does not keep itself: the TLS handshake's, and a transfer
// that has sent its request and then receives nothing, or too little, for
// its stall limit.
// Internal to src/net; the chain runner asks it on the loop's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/scheduler.h"
#include "net/transfer.h"

namespace tb {

// How often the loop looks at handshakes and stalls; the precision of both.
inline constexpr std::chrono::milliseconds kWatchInterval{250};

// The bytes a transfer must receive in each stall limit once its request is
// sent: a server that drips a byte now and then is as stalled as a silent
// one.
inline constexpr std::uint64_t kMinBytesPerStallLimit = 1024;

// Why a transfer must end now: `Get "<its address>": <cause>`, a failure that
// may pass (`transient`) or not.
struct Overrun {
  std::string cause;
  bool transient = false;
};

// Looks at the live transfer of `c` at `now`, noting when its request is
// seen sent and when it last received bytes. Returns why it must end: a
// handshake not finished 10 s after it started ("TLS handshake timeout"),
// nothing received for the request's stall limit ("nothing received for
// <N>s"), less than kMinBytesPerStallLimit received in one of the
// consecutive stall limits that follow the request's sending ("less than 1
// KiB received in <N>s"), all transient, or curl's own cause when it cannot
// tell the transfer's times (the limits could not be kept otherwise). The
// time the loop spent in body sinks (Chain::time_in_sinks) counts toward
// no stall limit. None while the transfer keeps within its limits.
std::optional<Overrun> CheckLimits(Chain& c, Clock::time_point now);

}  // namespace tb
