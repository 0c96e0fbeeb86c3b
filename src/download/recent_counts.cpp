/*
 * Samples are added at the back and dropped from the front, which keeps counts_ in time order and
 * lets GrowthOver search it backwards for its baseline.
 */
#include "download/recent_counts.h"

#include <algorithm>
#include <cstddef>

namespace tb {

void RecentCounts::Sample(Clock::time_point now, const Values& values) {
  if (!counts_.empty() && now - counts_.back().at < step_) return;
  // The front is dropped only once the sample after it is itself keep_ old, so a baseline of that
  // age remains.
  counts_.push_back({now, values});
  while (counts_.size() > 2 && now - counts_[1].at >= keep_) counts_.pop_front();
}

std::optional<RecentCounts::Values> RecentCounts::GrowthOver(Clock::time_point now,
                                                             Clock::duration span,
                                                             const Values& values) const {
  if (counts_.empty()) return std::nullopt;
  // The newest sample that is old enough: with samples at 0, 1, 2 and 3 s, a now of 3.5 s and a
  // span of 2 s, it is the one at 1 s.
  auto from = std::find_if(counts_.rbegin(), counts_.rend(),
                           [&](const Counts& c) { return now - c.at >= span; });
  const Counts& c = from == counts_.rend() ? counts_.front() : *from;
  Values growth{};
  for (std::size_t i = 0; i < growth.size(); ++i) growth[i] = values[i] - c.values[i];
  return growth;
}

}  // namespace tb
