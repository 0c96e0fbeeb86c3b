/*
 * Turns the bytes the transfer loop reports into a link rate and into the part of it that
 * compressed bodies get. Received fills an open window and closes it; HeldBack cuts it short when
 * the loop has to wait. Windows that pass the checks go through Count into the ring kept_, from
 * which the estimates take the maximum or the median. The compressed share comes from a separate
 * history of the running totals, which the window checks do not touch.
 */
#include "download/link_rate.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tb {

void LinkRate::StartWindow(Clock::time_point now) {
  start_ = now;
  bytes_ = 0;
  held_ = false;
  starved_ = outstanding() < kBusyBytes;
}

void LinkRate::Received(Clock::time_point now, std::int64_t bytes, bool compressed) {
  // Sampled before the new bytes are added, so the history holds the totals as they stood before
  // this arrival.
  counts_.Sample(now, {static_cast<double>(received_), static_cast<double>(compressed_received_)});
  received_ += bytes;
  if (compressed) compressed_received_ += bytes;
  // Bytes received again (a body started over) were not asked for twice:
  // what is outstanding never goes below nothing.
  asked_ = std::max(asked_, received_);
  if (!start_ || now - last_ > kIdleGap) {
    // The first bytes, or the first after an idle gap: they only start the
    // window, since the time they took to come is not known.
    last_ = now;
    StartWindow(now);
    return;
  }
  last_ = now;
  bytes_ += bytes;
  if (outstanding() < kBusyBytes) starved_ = true;
  const auto lasted = now - *start_;
  // 8 MiB after 30 ms keeps the window open, after 45 ms closes it; with fewer bytes it runs to
  // 100 ms.
  if (lasted < kWindow && (bytes_ < kFullWindowBytes || lasted < kShortestWindow)) return;
  if (!held_ && !starved_ && bytes_ >= kWindowBytes) {
    Count(static_cast<double>(bytes_) / std::chrono::duration<double>(now - *start_).count());
  }
  StartWindow(now);
}

void LinkRate::HeldBack(Clock::time_point now) {
  if (held_) return;
  if (start_ && !starved_ && bytes_ >= kOpenBytes && now > *start_) {
    Count(static_cast<double>(bytes_) / std::chrono::duration<double>(now - *start_).count());
  }
  StartWindow(now);
  // Set after StartWindow, which clears it; the window begun here is thereby dropped when Received
  // closes it.
  held_ = true;
}

void LinkRate::Count(double rate) {
  // windows_ keeps growing, so the ninth window overwrites slot 0.
  kept_[static_cast<std::size_t>(windows_ % kKeptWindows)] = rate;
  ++windows_;
}

std::optional<double> LinkRate::BytesPerSecond() const {
  if (windows_ > 0) {
    const int n = std::min(windows_, kKeptWindows);
    return *std::max_element(kept_.begin(), kept_.begin() + n);
  }
  if (start_ && !held_ && !starved_ && bytes_ >= kOpenBytes && last_ > *start_) {
    return static_cast<double>(bytes_) / std::chrono::duration<double>(last_ - *start_).count();
  }
  return std::nullopt;
}

std::optional<double> LinkRate::DeliveredBytesPerSecond() const {
  if (windows_ == 0) return BytesPerSecond();
  const auto n = static_cast<std::size_t>(std::min(windows_, kKeptWindows));
  std::vector<double> sorted(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
  std::ranges::sort(sorted);
  // Rates of 10, 20, 30 and 40 give 25.
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::optional<double> LinkRate::ShareOver(Clock::duration span) const {
  const std::optional<RecentCounts::Values> growth = counts_.GrowthOver(
      last_, span, {static_cast<double>(received_), static_cast<double>(compressed_received_)});
  // The minimum also keeps the divisor below above zero.
  if (!growth || (*growth)[0] < static_cast<double>(kShareBytes)) return std::nullopt;
  return (*growth)[1] / (*growth)[0];
}

std::optional<double> LinkRate::CompressedShare() const {
  const std::optional<double> recent = ShareOver(kShareSpan);
  const std::optional<double> longer = ShareOver(kLongShareSpan);
  if (recent && longer) return std::max(*recent, *longer);
  return recent ? recent : longer;
}

}  // namespace tb
