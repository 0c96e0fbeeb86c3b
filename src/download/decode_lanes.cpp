/*
 * Decodes compressed files on a few threads. The disk thread's calls become jobs that Hand appends
 * to a lane's queue, and Work takes them off and runs them through the FileWriter. One mutex
 * guards the queues and byte counts and is released while a job runs. Nothing may be handed over
 * after Close, as the threads have ended.
 */
#include "download/decode_lanes.h"

#include <sys/uio.h>

#include <algorithm>
#include <utility>

#include "net/http_client.h"

namespace tb {

std::size_t DecodeLanesFor(std::size_t cores) {
  // Testing for more than one core keeps 0 - 1 from wrapping round to a huge count.
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxHeavyTransfers);
}

DecodeLanes::Lane& DecodeLanes::LaneOf(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  if (a.lane < 0) {
    // An idle lane, else a new one while the bound allows, else the one
    // with the fewest bytes waiting.
    auto idle = std::ranges::find_if(lanes_, [](const auto& l) { return l->files == 0; });
    if (idle == lanes_.end() && lanes_.size() < max_lanes_) {
      Lane& made = *lanes_.emplace_back(std::make_unique<Lane>());
      made.thread = std::thread([this, &made] { Work(made); });
      idle = lanes_.end() - 1;
    } else if (idle == lanes_.end()) {
      idle = std::ranges::min_element(lanes_, {}, [](const auto& l) { return l->parked; });
    }
    // The index stays set after Pause, so a retry of the same attempt queues behind its earlier
    // jobs.
    a.lane = static_cast<int>(idle - lanes_.begin());
    ++(*idle)->files;
  }
  return *lanes_[static_cast<std::size_t>(a.lane)];
}

void DecodeLanes::Hand(FileTransfer& f, Job job) {
  Lane& lane = LaneOf(f);
  lane.parked += job.bytes.size();
  parked_ += job.bytes.size();
  lane.jobs.push_back(std::move(job));
  lane.work.notify_one();
}

void DecodeLanes::Open(FileTransfer& f, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  Hand(f, Job{Job::kOpen, &f, offset, {}, {}, false});
}

void DecodeLanes::Pause(FileTransfer& f) {
  std::lock_guard lock(mutex_);
  Hand(f, Job{Job::kPause, &f, 0, {}, {}, false});
}

void DecodeLanes::Feed(FileTransfer& f, std::string bytes) {
  std::unique_lock lock(mutex_);
  // The test looks at bytes already parked, so one piece may carry the total past the bound, and a
  // piece of any size gets in eventually.
  room_.wait(lock, [this] { return parked_ < kMaxParkedBytes; });
  Hand(f, Job{Job::kBytes, &f, 0, std::move(bytes), {}, false});
}

void DecodeLanes::End(FileTransfer& f, Status outcome, bool interrupted) {
  std::lock_guard lock(mutex_);
  Hand(f, Job{Job::kEnd, &f, 0, {}, std::move(outcome), interrupted});
}

void DecodeLanes::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    for (auto& lane : lanes_) lane->work.notify_one();
  }
  for (auto& lane : lanes_) lane->thread.join();
}

void DecodeLanes::Work(Lane& lane) {
  for (;;) {
    Job job{Job::kOpen, nullptr, 0, {}, {}, false};
    {
      std::unique_lock lock(mutex_);
      lane.work.wait(lock, [&] { return closing_ || !lane.jobs.empty(); });
      // Closing alone does not end the thread: the jobs still queued are done first.
      if (lane.jobs.empty()) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    FileTransfer& f = *job.file;
    switch (job.kind) {
      case Job::kOpen:
        writer_.ReportStored(writer_.Open(f, job.offset));
        break;
      case Job::kPause:
        FileWriter::Close(f);
        break;
      case Job::kBytes:
        // The iovec points into `job.bytes`, so `job` must stay alive and unchanged until Store
        // returns.
        f.attempt->queued.push_back(iovec{job.bytes.data(), job.bytes.size()});
        writer_.ReportStored(writer_.Store(f));
        break;
      case Job::kEnd:
        writer_.End(f, std::move(job.end), job.interrupted);
        break;
    }
    std::lock_guard lock(mutex_);
    if (job.kind == Job::kEnd) --lane.files;
    // Counted off after the work, so that bytes still being decoded hold Feed back too.
    lane.parked -= job.bytes.size();
    parked_ -= job.bytes.size();
    room_.notify_one();
  }
}

}  // namespace tb
