// The interface between the download run (see downloads.h) and whoever
// shows its progress, in a header of its own so that the run's parts can
// report without including the run's header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "install/downloadable.h"

namespace tb {

// What the download run reports while it runs. The calls come from the run's
// threads (the calling thread, the transfer loop and the threads that write
// the files), one at a time, never two at once; an observer must not block
// for long.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;

  // `file` was put in place with `bytes` bytes; `done` of the run's `total`
  // distinct files are now in place. `done` only grows from call to call.
  virtual void FileDone(const Downloadable& file, std::int64_t bytes, std::size_t done,
                        std::size_t total) = 0;

  // `file`, put in place, came in its compressed form and was decoded on
  // the way. Called just before its FileDone.
  virtual void CameCompressed(const Downloadable& file) { (void)file; }

  // `file` failed with `error`; whatever stood at its Path is untouched.
  virtual void FileFailed(const Downloadable& file, const Error& error) = 0;

  // `bytes` more of the run's bodies were written to their temporary files,
  // about once per 512 KiB written. A file that fails later has had its bytes
  // reported all the same.
  virtual void BytesStored(std::int64_t bytes) { (void)bytes; }

  // The run's own estimate of the seconds its files still take, from the
  // link's measured rate and what the decoders and the disk thread have
  // left, about once a second while it chooses the files' forms (a run
  // with nothing to choose gives none): the bytes stored come faster once
  // the compressed files arrive, which a rate of the last seconds does not
  // foresee.
  virtual void TimeLeft(double seconds) { (void)seconds; }
};

}  // namespace tb
