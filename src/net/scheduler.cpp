/*
 * Hands out attempts from three queues: heavy ones set aside, retries by due time, and requests
 * not taken yet, which next_ walks through once. Each attempt that Next returns must be matched by
 * one call of Ended, before any Retry of that request, or its slot stays taken.
 */
#include "net/scheduler.h"

#include <algorithm>
#include <utility>

namespace tb {

// A max_live of 0 is raised to 1; an empty run gets 0 slots, so Next gives none at once.
Scheduler::Scheduler(std::vector<HttpGet>& requests, std::size_t max_live)
    : requests_(requests), slots_(std::min(requests.size(), std::max<std::size_t>(max_live, 1))) {}

bool Scheduler::MayStart(Clock::time_point now) const {
  const bool retry_due = !retries_.empty() && retries_.begin()->first <= now;
  return retry_due || !heavy_waiting_.empty() || next_ < requests_.size();
}

bool Scheduler::MustWait(std::size_t i) const {
  return requests_[i].heavy && heavy_live_ >= kMaxHeavyTransfers;
}

std::optional<Attempt> Scheduler::Next(Clock::time_point now) {
  if (live_ >= slots_) return std::nullopt;
  std::optional<Attempt> next;
  if (!heavy_waiting_.empty() && heavy_live_ < kMaxHeavyTransfers) {
    next = std::move(heavy_waiting_.front());
    heavy_waiting_.pop_front();
  }
  while (!next && !retries_.empty() && retries_.begin()->first <= now) {
    Attempt attempt = std::move(retries_.begin()->second);
    retries_.erase(retries_.begin());
    // A due heavy retry moves to the heavy queue when no place is free, and the loop goes on to
    // the next due one.
    if (MustWait(attempt.index)) {
      heavy_waiting_.push_back(std::move(attempt));
    } else {
      next = std::move(attempt);
    }
  }
  while (!next && next_ < requests_.size()) {
    HttpGet& get = requests_[next_];
    // Held back by its owner only while another request is live, whose
    // progress is what the owner waits for.
    if (get.ready && live_ > 0 && !get.ready()) break;
    // Before anything of the attempt is read: the hook may change it all.
    if (get.on_leaving_queue) get.on_leaving_queue(get);
    Attempt attempt{next_, 0, get.resume_from, {}};
    // Advanced before the heavy check, so a request set aside is not met here again.
    ++next_;
    if (MustWait(attempt.index)) {
      heavy_waiting_.push_back(std::move(attempt));
    } else {
      next = std::move(attempt);
    }
  }
  if (!next) return std::nullopt;
  // Counted only on handing out: attempts set aside hold neither a slot nor a heavy place.
  ++live_;
  if (requests_[next->index].heavy) ++heavy_live_;
  return next;
}

void Scheduler::Ended(std::size_t index) {
  --live_;
  if (requests_[index].heavy) --heavy_live_;
}

void Scheduler::Retry(Clock::time_point due, Attempt attempt) {
  retries_.emplace(due, std::move(attempt));
}

void Scheduler::TakeRetries(const std::function<void(std::size_t)>& end) {
  for (auto& [due, attempt] : retries_) end(attempt.index);
  retries_.clear();
}

void Scheduler::TakeAll(const std::function<void(std::size_t)>& end) {
  TakeRetries(end);
  for (const Attempt& attempt : heavy_waiting_) end(attempt.index);
  heavy_waiting_.clear();
  // next_ ends at the size, so a second call passes none of these again.
  for (; next_ < requests_.size(); ++next_) end(next_);
}

}  // namespace tb
