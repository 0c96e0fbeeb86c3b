// The detail of a download in progress beside its elapsed time: how much of
// how much has arrived, how fast, and about how long is left, in the
// player's language.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "ui/translations.h"

namespace tb {

// Estimates the download rate from samples of the bytes done, at most one
// per kInterval: the bytes over the time between the oldest and the newest
// sample within the last kWindow; and keeps the time left that the run
// itself foretold, counting it down. Not thread-safe.
class RateEstimator {
 public:
  static constexpr auto kInterval = std::chrono::seconds(1);
  static constexpr auto kWindow = std::chrono::seconds(5);

  // Records that `done` bytes had arrived at `now`; a sample less than
  // kInterval after the last one is ignored. A count lower than the last one
  // (a new run) starts the estimate again.
  void Add(std::chrono::steady_clock::time_point now, std::uint64_t done);
  // Bytes per second; nothing until two samples at least a second apart.
  std::optional<double> Rate() const;

  // The run foretold at `now` that it takes `seconds` more; replaces what
  // it foretold before. A new run (see Add) forgets it.
  void Foretell(std::chrono::steady_clock::time_point now, double seconds);
  // What was foretold, less the time since, at `now` (never below 0);
  // nothing when nothing was.
  std::optional<double> Foretold(std::chrono::steady_clock::time_point now) const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t done;
  };
  std::deque<Sample> samples_;
  struct Forecast {
    std::chrono::steady_clock::time_point at;
    double seconds;
  };
  std::optional<Forecast> foretold_;
};

// The seconds left that the detail shows: what the run foretold (counted
// down) when it foretold anything, else the bytes left at `rate`; nothing
// without a total or while no rate above 0 is known (a stalled download
// shows no estimate).
std::optional<double> SecondsLeft(std::uint64_t done, std::uint64_t total,
                                  std::optional<double> rate, std::optional<double> foretold);

// Makes the download label from the time elapsed, the bytes done, the total,
// the rate when there is one and the time left the run foretold when it did
// (see FormatDownloadDetail).
using DetailFormatter = std::function<std::string(
    std::chrono::steady_clock::duration elapsed, std::uint64_t done, std::uint64_t total,
    std::optional<double> rate, std::optional<double> foretold)>;

// An elapsed time as HH:MM:SS ("00:01:05"); hours take more digits past 99.
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);

// The label text for a download: the elapsed time (as FormatElapsed), then,
// joined by " · ", the bytes done (and the total when `total_bytes` is not
// 0), the rate when there is one, and the time left (SecondsLeft, from the
// rate or what the run foretold) when both the total and a non-zero rate
// are known. Sizes take the unit of the total (or of the
// bytes done): bytes, KiB, MiB or GiB, with one decimal past bytes and the
// catalog's decimal separator. The time left reads in seconds under a
// minute, in minutes under an hour, in hours beyond. A message missing from
// the catalog fails with its text.
Result<std::string> FormatDownloadDetail(const Localizer& localizer,
                                         std::chrono::steady_clock::duration elapsed,
                                         std::uint64_t done_bytes, std::uint64_t total_bytes,
                                         std::optional<double> rate_bytes_per_s,
                                         std::optional<double> foretold_seconds = std::nullopt);

// Makes the download label with `localizer`, which must outlive it; the
// elapsed time alone when a message fails to render. For
// StatusWindow::SetDetailFormatter.
DetailFormatter LocalizedDownloadDetail(const Localizer& localizer);

}  // namespace tb
