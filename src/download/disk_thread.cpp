/*
 * Carries downloaded bytes from the transfer loop to the disk through one ring and one job queue,
 * both guarded by a single mutex. The hand-over calls append jobs; Work takes them in batches, and
 * Do passes each to the file writer or, for a compressed body, to a decoding lane. Plain pieces
 * are gathered per file and stored from the ring at the batch's end, while compressed ones are
 * first copied out of it. Only then does the batch's room go back to a waiting Write.
 */
#include "download/disk_thread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/digest.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/heap.h"

namespace tb {

Ring::Ring(std::size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<char*>(p);
  } else {
    fallback_ = std::make_unique_for_overwrite<char[]>(size);
    data_ = fallback_.get();
  }
}

Ring::~Ring() {
  // With a fallback, the memory belongs to the unique_ptr and must not be unmapped.
  if (!fallback_) ::munmap(data_, size_);
}

DiskThread::DiskThread(FileEnds& ends, TreeDirs& dirs, PartialDir& partials, DiskCosts* costs,
                       std::size_t lanes)
    : writer_(ends, dirs, partials, costs),
      lanes_(writer_, lanes),
      ring_(kMaxUnwrittenBytes),
      thread_([this] { Work(); }) {}

void DiskThread::Start(FileTransfer& f, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  f.attempt->opening = true;
  jobs_.push_back(Job{Job::kOpen, &f, static_cast<std::size_t>(offset), 0, {}});
}

void DiskThread::Pause(FileTransfer& f) {
  std::lock_guard lock(mutex_);
  if (f.attempt->opening) jobs_.push_back(Job{Job::kPause, &f, 0, 0, {}});
}

bool DiskThread::Write(FileTransfer& f, std::string_view piece) {
  std::unique_lock lock(mutex_);
  bool waited = false;
  while (!piece.empty()) {
    if (unwritten_ >= kMaxUnwrittenBytes) {
      waited = true;
      room_.wait(lock, [&] { return unwritten_ < kMaxUnwrittenBytes; });
    }
    // Up to the free bytes that follow `head_` without wrapping; the rest
    // goes to the ring's start as a piece of its own.
    const std::size_t n =
        std::min({piece.size(), kMaxUnwrittenBytes - unwritten_, kMaxUnwrittenBytes - head_});
    std::memcpy(ring_.data() + head_, piece.data(), n);
    jobs_.push_back(Job{Job::kPiece, &f, head_, n, {}});
    // With `head_` 1000 bytes before the ring's end and room enough, a 3000-byte piece becomes two
    // jobs: 1000 bytes, after which `head_` wraps to 0, then 2000.
    head_ = (head_ + n) % kMaxUnwrittenBytes;
    unwritten_ += n;
    piece.remove_prefix(n);
  }
  if (sleeping_ && unwritten_ >= kWakeBytes) {
    // Cleared here, not only by the woken thread, so that the next pieces do not notify it again.
    sleeping_ = false;
    work_.notify_one();
  }
  return waited;
}

void DiskThread::End(FileTransfer& f, Status outcome) {
  std::lock_guard lock(mutex_);
  FileAttempt& a = *f.attempt;
  // A success without a Start has no file yet, so an open is queued ahead of the end; a failure
  // without one gets none.
  if (outcome && !a.opening) {
    a.opening = true;
    jobs_.push_back(Job{Job::kOpen, &f, 0, 0, {}});
  }
  jobs_.push_back(
      Job{a.interrupted ? Job::kEndInterrupted : Job::kEnd, &f, 0, 0, std::move(outcome)});
  ++ends_handed_;
}

bool DiskThread::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  std::size_t handed = 0;
  {
    std::lock_guard lock(mutex_);
    handed = ends_handed_;
    // Ends have size 0 and would not reach kWakeBytes, so this flag cuts the sleep short.
    due_now_ = true;
    work_.notify_one();
  }
  return writer_.WaitEnded(handed, deadline);
}

void DiskThread::Close() {
  {
    std::lock_guard lock(mutex_);
    // The destructor calls Close again after an explicit one, and a second join would throw.
    if (closing_) return;
    closing_ = true;
    work_.notify_one();
  }
  thread_.join();
  // Only after the join, since the thread feeds the lanes until it returns.
  lanes_.Close();
}

void DiskThread::Work() {
  HugePageHeap huge_pages;
  std::vector<Job> batch;
  bool more = false;  // the last batch left jobs behind
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!more) {
        sleeping_ = true;
        work_.wait_for(lock, kDiskPollInterval,
                       [&] { return closing_ || due_now_ || unwritten_ >= kWakeBytes; });
        sleeping_ = false;
        due_now_ = false;
      }
      if (jobs_.empty()) {
        // Looked at only when the queue is empty, so jobs handed over before closing are still
        // done.
        if (closing_) return;
        more = false;
        continue;
      }
      more = TakeBatch(batch);
    }
    std::size_t written = 0;
    std::int64_t stored = 0;
    for (Job& job : batch) {
      if (job.kind == Job::kPiece) written += job.size;
      stored += Do(job);
    }
    for (FileTransfer* f : queued_) stored += writer_.Store(*f);
    queued_.clear();
    // The parked bytes are copies: their room in the ring is free once they
    // are handed over.
    for (FileTransfer* f : parked_) HandParked(*f);
    parked_.clear();
    batch.clear();
    if (stored > 0) writer_.ReportStored(stored);
    std::lock_guard lock(mutex_);
    // Queued plain pieces point into the ring: given back before they are stored, their room could
    // be overwritten by Write.
    unwritten_ -= written;
    room_.notify_one();
  }
}

std::int64_t DiskThread::Do(Job& job) {
  FileTransfer& f = *job.file;
  FileAttempt& a = *f.attempt;
  if (a.compressed) {
    // Its lane takes everything of it, in order: the bytes parked so far
    // go first.
    switch (job.kind) {
      case Job::kOpen:
        HandParked(f);
        lanes_.Open(f, job.offset);
        break;
      case Job::kPause:
        HandParked(f);
        lanes_.Pause(f);
        break;
      case Job::kPiece:
        if (a.parked.empty()) parked_.push_back(&f);
        a.parked.append(ring_.data() + job.offset, job.size);
        break;
      case Job::kEnd:
      case Job::kEndInterrupted:
        HandParked(f);
        lanes_.End(f, std::move(job.end), job.kind == Job::kEndInterrupted);
        break;
    }
    return 0;
  }
  switch (job.kind) {
    case Job::kOpen:
      // Pieces of the response before come first, ahead of the file being opened at the new
      // offset.
      return writer_.Store(f) + writer_.Open(f, job.offset);
    case Job::kPause: {
      const std::int64_t stored = writer_.Store(f);
      FileWriter::Close(f);
      return stored;
    }
    case Job::kPiece:
      // Only this thread reads the bytes between the ring's tail and
      // `head_` until they are counted as written.
      if (a.queued.empty()) queued_.push_back(&f);
      a.queued.push_back(iovec{ring_.data() + job.offset, job.size});
      return 0;
    case Job::kEnd:
    case Job::kEndInterrupted:
      writer_.End(f, std::move(job.end), job.kind == Job::kEndInterrupted);
      return 0;
  }
  return 0;
}

void DiskThread::HandParked(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  // A file handed over early by an open, pause or end stays listed in `parked_`, so Work may call
  // this again with nothing left.
  if (a.parked.empty()) return;
  lanes_.Feed(f, std::move(a.parked));
  a.parked.clear();
}

bool DiskThread::TakeBatch(std::vector<Job>& batch) {
  std::size_t bytes = 0;
  // Tested before each job, so the last piece may overshoot: at 500 KiB, a 16 KiB piece still
  // joins, making 516.
  while (!jobs_.empty() && bytes < kBatchBytes) {
    bytes += jobs_.front().size;
    batch.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  return !jobs_.empty();
}

}  // namespace tb
