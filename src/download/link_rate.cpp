#include "download/link_rate.h"

#include <algorithm>
#include <cstddef>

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
    while (counts_.size() > 2 && now - counts_[1].at >= kShareSpan) counts_.pop_front();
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

std::optional<double> LinkRate::CompressedShare() const {
  if (counts_.empty()) return std::nullopt;
  const std::int64_t bytes = received_ - counts_.front().received;
  if (bytes < kShareBytes) return std::nullopt;
  return static_cast<double>(compressed_received_ - counts_.front().compressed) /
         static_cast<double>(bytes);
}

}  // namespace tb
