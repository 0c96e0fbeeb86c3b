// The rate at which the link delivers a run's bodies, measured from the
// bytes the transfer loop receives over short windows. Internal to
// src/download.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "download/recent_counts.h"

namespace tb {

// Measures the link's delivery rate in windows of kWindow (shorter on a
// fast link, see kFullWindowBytes): each window's
// rate is the bytes received after its first sample over the time to its
// last. A window does not count when the disk thread held the loop back in
// it (the link was not what limited), when the bodies asked for were all
// but in at some point of it (fewer than kBusyBytes outstanding: the link
// waited for requests), when it saw too few bytes to tell, or
// when the bytes stopped for longer than kIdleGap in it (no body was asked
// for: the link idled). What a window delivers is at most what the link
// carries, and less while few bodies are asked for, so the estimate is the
// fastest of the last kKeptWindows windows that count. Used on the transfer
// loop's thread alone.
class LinkRate {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kWindow{100};
  static constexpr std::chrono::milliseconds kIdleGap{40};
  // A window with fewer bytes tells nothing; an open window with at least
  // kOpenBytes is taken while no window has closed yet.
  static constexpr std::int64_t kWindowBytes = 32 << 10;
  static constexpr std::int64_t kOpenBytes = 256 << 10;
  static constexpr int kKeptWindows = 8;
  static constexpr std::int64_t kBusyBytes = 16 << 10;
  // A window closes before kWindow once it holds kFullWindowBytes and
  // lasted kShortestWindow: a link faster than 80 MB/s is measured in
  // tens of milliseconds, a slower one as before (and a burst of a few MiB
  // that a shaped link lets through still spreads over a whole window).
  static constexpr std::int64_t kFullWindowBytes = 8 << 20;
  static constexpr std::chrono::milliseconds kShortestWindow{40};

  // `bytes` more of bodies were asked for.
  void Asked(std::int64_t bytes) { asked_ += bytes; }
  // Bytes asked for and not yet received.
  std::int64_t outstanding() const { return asked_ - received_; }

  // `bytes` of some body arrived at `now` (never earlier than the last
  // call); `compressed`: of a compressed body.
  void Received(Clock::time_point now, std::int64_t bytes, bool compressed = false);
  // The disk thread made the loop wait for room at `now`: what arrived
  // since the window began, while nothing held the loop, counts as a
  // window of its own when it is at least kOpenBytes (a fast link fills the
  // ring in a few milliseconds, and those are its only measure); the rest
  // of the window does not count.
  void HeldBack(Clock::time_point now);

  // Bytes a second: the estimate of the windows that counted; before any,
  // the open window's rate once it holds kOpenBytes; none before that.
  std::optional<double> BytesPerSecond() const;
  // Bytes a second that the link delivers as a rule: the median of the
  // last kKeptWindows windows that counted; before any, as BytesPerSecond.
  // What the time left counts on: a short burst (a shaper's bucket, or
  // bytes waiting in the sockets while the disk thread held the loop) may
  // outrun the link by far.
  std::optional<double> DeliveredBytesPerSecond() const;
  // Windows that counted.
  int windows() const { return windows_; }
  // Every byte received, and those of compressed bodies.
  std::int64_t received() const { return received_; }
  std::int64_t compressed_received() const { return compressed_received_; }

  // The part of the bytes received lately that were of compressed bodies
  // (0 to 1): the larger of those over the last kShareSpan and the last
  // kLongShareSpan, each once kShareBytes came in it; none before.
  // Transfers share the link as their connections and streams do, which
  // may leave a compressed body, and the decoder that waits for it, a small
  // part for a second or more; over a few hundred milliseconds a
  // connection's bytes also come in bursts, and a dip between two says
  // little.
  std::optional<double> CompressedShare() const;
  static constexpr std::chrono::milliseconds kShareSpan{300};
  static constexpr std::chrono::milliseconds kLongShareSpan{1000};
  static constexpr std::chrono::milliseconds kShareStep{25};
  static constexpr std::int64_t kShareBytes = 256 << 10;

 private:
  void StartWindow(Clock::time_point now);
  void Count(double rate);
  // The compressed part of the bytes received over the last `span`.
  std::optional<double> ShareOver(Clock::duration span) const;

  std::optional<Clock::time_point> start_;  // the window's first sample
  Clock::time_point last_{};                // the last sample
  std::int64_t bytes_ = 0;                  // received in the window after its first sample
  bool held_ = false;
  bool starved_ = false;  // the window saw fewer than kBusyBytes outstanding
  std::int64_t asked_ = 0;
  std::int64_t received_ = 0;
  std::array<double, kKeptWindows> kept_{};  // the last windows' rates, round robin
  int windows_ = 0;
  // The bytes received and those of compressed bodies, as they grew.
  RecentCounts counts_{kShareStep, kLongShareSpan};
  std::int64_t compressed_received_ = 0;
};

}  // namespace tb
