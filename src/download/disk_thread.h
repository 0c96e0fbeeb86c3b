// The disk thread of a download round and the ring of bytes it takes from
// the transfer loop. Internal to src/download: only the rounds
// (downloads.cpp) run it; nothing outside the folder includes this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "download/decode_lanes.h"
#include "download/decoder_cost.h"
#include "download/file_transfer.h"
#include "download/file_writer.h"
#include "download/partials.h"
#include "download/tree_dirs.h"

namespace tb {

// Bytes received but not yet written that make the transfer loop wait for
// the disk: the loop never runs ahead of it by more than this. The bytes wait
// in one ring of this size.
inline constexpr std::size_t kMaxUnwrittenBytes = 4 << 20;
// The disk thread is woken once this much is unwritten, and otherwise looks
// for work this often: waking it for every piece would cost more than the
// writes (a piece is a few KiB).
inline constexpr std::size_t kWakeBytes = 256 << 10;
inline constexpr std::chrono::milliseconds kDiskPollInterval{50};
// The disk thread takes pieces of at most this many bytes at a time and
// gives their room back once they are written, so that the loop, when it
// waits for room, waits for one such batch, not for all that is due.
inline constexpr std::size_t kBatchBytes = 512 << 10;

// Memory for the bytes between the transfer loop and the disk thread, mapped
// with its pages present: the loop would otherwise stop at each fresh page
// of it, a thousand times for 4 MiB, which costs more than mapping it whole.
class Ring {
 public:
  // Maps `size` bytes; when the mapping fails, allocates them instead.
  explicit Ring(std::size_t size);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  char* data() const { return data_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> fallback_;  // when the mapping failed
  char* data_;
};

// Writes, hashes and finishes the files on a thread of its own, so that the
// transfer loop only takes bytes off the network while the disk work runs
// beside it; a compressed body's bytes go on to a decoding lane, so that
// its decoding holds back neither the plain files nor the loop (up to
// kMaxParkedBytes waiting). Each file's pieces and its end are handled in the order they
// were handed over, at most kDiskPollInterval after they were.
//
// The pieces are copied into a ring of kMaxUnwrittenBytes, which the disk
// thread empties in the order it was filled: thousands of transfers hand
// over pieces of a few KiB, and a buffer of its own for each would cost more
// in allocations and page faults than the copy.
//
// The hand-over calls (Start, Pause, Write, End) come from one thread, the
// transfer loop's; each file's attempt must stay where it is until Close
// returns.
class DiskThread {
 public:
  // Starts the thread; the files are ended through `ends`, made and opened
  // in `dirs` and `partials`, which are the thread's and its lanes' until
  // Close returns. Compressed bodies are decoded on up to `lanes` decoding
  // lanes (DecodeLanes) of their own. With `costs`, the work and the
  // decoders' memory are measured there as they go.
  DiskThread(FileEnds& ends, TreeDirs& dirs, PartialDir& partials, DiskCosts* costs = nullptr,
             std::size_t lanes = 1);
  ~DiskThread() { Close(); }
  DiskThread(const DiskThread&) = delete;
  DiskThread& operator=(const DiskThread&) = delete;

  // Hands over the start of a response of `f` whose body begins at `offset`
  // in the file (see HttpGet::on_start): the file is made or opened again,
  // and what it holds past `offset` dropped.
  void Start(FileTransfer& f, std::uint64_t offset);

  // Hands over the failure of a response of `f` that may be retried: its
  // file is closed until the next response starts, so that a waiting retry
  // holds no descriptor.
  void Pause(FileTransfer& f);

  // Hands over the next piece of `f`'s body, which follows its Start; waits
  // while the ring is full. Returns whether it waited: the disk thread held
  // the transfer loop back.
  bool Write(FileTransfer& f, std::string_view piece);

  // Hands over the end of `f` with the transfer's outcome
  // (FileEnds::EndAttempt), and whether its last response failed in a way
  // that may pass. A body that arrived whole but empty still makes its
  // (empty) file.
  void End(FileTransfer& f, Status outcome);

  // Waits until every file whose end was handed over has ended, or until
  // `deadline`; returns whether they have. For the caller that hands over
  // nothing more: the thread does what is due at once, without waiting for
  // more bytes or for its next look.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);

  // Returns once everything handed over is done; the thread then ends.
  void Close();

 private:
  struct Job {
    enum Kind { kOpen, kPause, kPiece, kEnd, kEndInterrupted } kind;
    FileTransfer* file;
    std::size_t offset;  // kPiece: where its bytes start in the ring; kOpen: in the file
    std::size_t size;    // kPiece
    Status end;          // kEnd: the transfer's outcome
  };

  void Work();
  // Moves the first jobs into `batch`, up to kBatchBytes of pieces; returns
  // whether jobs are left.
  bool TakeBatch(std::vector<Job>& batch);
  // Does `job` of the batch; returns the bytes it stored.
  std::int64_t Do(Job& job);
  // Hands the compressed bytes of the batch parked for `f` to its lane.
  void HandParked(FileTransfer& f);

  FileWriter writer_;
  DecodeLanes lanes_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Job> jobs_;  // handed over, not yet taken by the disk thread
  // The disk thread's: files with queued pieces, and compressed ones with
  // parked bytes.
  std::vector<FileTransfer*> queued_;
  std::vector<FileTransfer*> parked_;
  Ring ring_;
  std::size_t head_ = 0;  // where the next piece goes
  // Bytes in the ring not yet written, which end at `head_`.
  std::size_t unwritten_ = 0;
  bool sleeping_ = false;        // waiting for work; woken only when enough is due
  bool due_now_ = false;         // wakes it once whatever is due
  std::size_t ends_handed_ = 0;  // the transfer loop's: ends handed over
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace tb
