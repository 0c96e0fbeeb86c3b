// The threads that decode compressed bodies beside the disk thread, so that
// a decoder that falls behind holds back the compressed files alone, not
// the plain ones the disk thread writes meanwhile. Internal to src/download.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "download/file_transfer.h"
#include "download/file_writer.h"

namespace tb {

// Compressed bytes handed to the lanes and not yet decoded, past which the
// disk thread waits (and so, once its ring is full, the transfer loop): a
// bound on the memory they hold when the link outruns the decoders by far.
inline constexpr std::size_t kMaxParkedBytes = 8 << 20;

// How many lanes a round may use on `cores` cores: one per core beyond the
// transfer loop's, at least one, and no more than the compressed transfers
// that may be live at once.
std::size_t DecodeLanesFor(std::size_t cores);

// Up to `lanes` decoding threads, each made when a file first needs one.
// Each compressed file is given to one lane, the least loaded, when its
// first response starts, and its work is done there in the order it was
// handed over (through the FileWriter). Every hand-over call comes from
// one thread, the disk thread's.
class DecodeLanes {
 public:
  DecodeLanes(FileWriter& writer, std::size_t lanes) : writer_(writer), max_lanes_(lanes) {}
  ~DecodeLanes() { Close(); }
  DecodeLanes(const DecodeLanes&) = delete;
  DecodeLanes& operator=(const DecodeLanes&) = delete;

  // Hands over the start of a response of `f` whose body begins at
  // `offset` (FileWriter::Open).
  void Open(FileTransfer& f, std::uint64_t offset);
  // Hands over the end of a response that may be retried: the file closes.
  void Pause(FileTransfer& f);
  // Hands over the next compressed bytes of `f`; waits while kMaxParkedBytes
  // or more wait in the lanes.
  void Feed(FileTransfer& f, std::string bytes);
  // Hands over the end of `f`'s attempt (FileWriter::End).
  void End(FileTransfer& f, Status outcome, bool interrupted);

  // Returns once everything handed over is done; the threads then end.
  void Close();

 private:
  struct Job {
    enum Kind { kOpen, kPause, kBytes, kEnd } kind;
    FileTransfer* file;
    std::uint64_t offset = 0;  // kOpen
    std::string bytes{};       // kBytes
    Status end{};              // kEnd
    bool interrupted = false;  // kEnd
  };
  struct Lane {
    std::deque<Job> jobs;
    std::size_t parked = 0;  // bytes in `jobs`
    std::size_t files = 0;   // given to it and not yet ended
    std::condition_variable work;
    std::thread thread;
  };

  // The lane of `f`, chosen at its first response.
  Lane& LaneOf(FileTransfer& f);
  void Hand(FileTransfer& f, Job job);
  void Work(Lane& lane);

  FileWriter& writer_;
  const std::size_t max_lanes_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t parked_ = 0;  // bytes in every lane's jobs
  bool closing_ = false;
};

}  // namespace tb
