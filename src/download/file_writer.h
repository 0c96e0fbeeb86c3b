// What becomes of one file's bytes on the thread that writes them: the file
// made or opened again, the pieces hashed and written (a compressed body's
// decoded first), the file closed between responses and its attempt ended.
// The disk thread does this for plain bodies and the decoding lanes for
// compressed ones. Internal to src/download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "download/decoder_cost.h"
#include "download/file_transfer.h"
#include "download/partials.h"
#include "download/tree_dirs.h"

namespace tb {

// Writes the files of one round. Each file is handled by one thread at a
// time, in the order its work was handed over; files on other threads may
// be handled at once: the directories, the partials and the ends, which they
// share, are used under one lock.
class FileWriter {
 public:
  // With `costs`, the work and the decoders' memory are measured there.
  FileWriter(FileEnds& ends, TreeDirs& dirs, PartialDir& partials, DiskCosts* costs)
      : ends_(ends), dirs_(dirs), partials_(partials), costs_(costs) {}

  // Makes `f`'s file, or opens it again, and places its end at `offset`:
  // from 0 the digest starts over; at the bytes held it goes on; anywhere
  // else (the bytes an earlier start kept in a partial) the bytes before it
  // are read back and hashed again. For a compressed attempt `offset` counts
  // compressed bytes: from 0 the decoder, both digests and the file start
  // over; where the decoder stopped everything goes on; anywhere else the
  // attempt fails. A failure fails the file as a failed write does. Returns
  // the bytes read back, which count as stored.
  std::int64_t Open(FileTransfer& f, std::uint64_t offset);

  // Writes and hashes the pieces queued for `f` (FileAttempt::queued),
  // decoding a compressed body's first; returns the bytes written to the
  // file.
  std::int64_t Store(FileTransfer& f);

  // Closes `f`'s file until its next response starts.
  static void Close(FileTransfer& f);

  // Ends `f`'s attempt (FileEnds::EndAttempt) once its pieces are stored,
  // letting its decoder go.
  void End(FileTransfer& f, Status outcome, bool interrupted);

  // Reports `bytes` more stored.
  void ReportStored(std::int64_t bytes) { ends_.ReportStored(bytes); }

  // Waits until `n` attempts in all were ended here, or until `deadline`;
  // returns whether they were.
  bool WaitEnded(std::size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  Status OpenFile(FileTransfer& f);
  std::int64_t StorePlain(FileTransfer& f);
  std::int64_t StoreDecoded(FileTransfer& f);
  // Counts the memory of `a`'s decoder as `now` (0: let go) in costs_.
  void DecoderMemory(FileAttempt& a, std::int64_t now);

  FileEnds& ends_;
  TreeDirs& dirs_;
  PartialDir& partials_;
  DiskCosts* costs_;
  std::mutex shared_;  // over dirs_, partials_, ends_ and ended_
  std::condition_variable ended_cv_;
  std::size_t ended_ = 0;  // attempts ended
};

}  // namespace tb
