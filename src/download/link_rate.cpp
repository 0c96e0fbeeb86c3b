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
  if (counts_.empty() || now - counts_.back().at >= kShareStep) {
    counts_.push_back({now, received_, compressed_received_});
    while (counts_.size() > 2 && now - counts_[1].at >= kLongShareSpan) counts_.pop_front();
  }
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
  held_ = true;
}

void LinkRate::Count(double rate) {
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
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::optional<double> LinkRate::ShareOver(Clock::duration span) const {
  if (counts_.empty()) return std::nullopt;
  // From the last counts taken at least `span` before the last bytes, or
  // the first there are.
  auto from = std::find_if(counts_.rbegin(), counts_.rend(),
                           [&](const Counts& c) { return last_ - c.at >= span; });
  const Counts& c = from == counts_.rend() ? counts_.front() : *from;
  const std::int64_t bytes = received_ - c.received;
  if (bytes < kShareBytes) return std::nullopt;
  return static_cast<double>(compressed_received_ - c.compressed) / static_cast<double>(bytes);
}

std::optional<double> LinkRate::CompressedShare() const {
  const std::optional<double> recent = ShareOver(kShareSpan);
  const std::optional<double> longer = ShareOver(kLongShareSpan);
  if (recent && longer) return std::max(*recent, *longer);
  return recent ? recent : longer;
}

}  // namespace tb
