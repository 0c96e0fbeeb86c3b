// Two counters that only grow, sampled as they do, to tell how much each
// grew over a recent span. Internal to src/download.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <optional>

namespace tb {

class RecentCounts {
 public:
  using Clock = std::chrono::steady_clock;
  using Values = std::array<double, 2>;

  // Keeps a sample every `step` or more, over `keep` and a step.
  RecentCounts(Clock::duration step, Clock::duration keep) : step_(step), keep_(keep) {}

  // The counters stood at `values` at `now` (never earlier than the last
  // call).
  void Sample(Clock::time_point now, const Values& values);

  // How much each counter grew from the last sample kept that was taken at
  // least `span` before `now` (or the first kept, when none is that old)
  // to `values`; none before any sample.
  std::optional<Values> GrowthOver(Clock::time_point now, Clock::duration span,
                                   const Values& values) const;

 private:
  struct Counts {
    Clock::time_point at;
    Values values;
  };
  Clock::duration step_;
  Clock::duration keep_;
  std::deque<Counts> counts_;
};

}  // namespace tb
