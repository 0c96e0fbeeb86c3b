// One file of a download run, one attempt at fetching it, and the end of
// that attempt: verified, then put in place or removed, and reported.
// Internal to src/download: the rounds (downloads.cpp), the disk thread
// (disk_thread.cpp) and the decoding lanes (decode_lanes.cpp) share these
// records; nothing outside the folder includes
// this header.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "download/download_observer.h"
#include "download/lzma_stream.h"
#include "download/partials.h"
#include "download/tree_dirs.h"
#include "install/downloadable.h"

namespace tb {

// One attempt at a file: one round's fetch of it in one form (compressed or
// plain), from its temporary file to its end. A response retried within the
// round belongs to the same attempt: it continues the attempt's file, and
// the thread that writes it either goes on where the bytes held end or
// starts the body over (StartOver). That thread (the disk thread, or a
// decoding lane for a compressed attempt) owns everything but the fields
// marked as the transfer loop's and the disk thread's. Both hold its
// address while a round runs, so
// it is made once per round, owned through a pointer, never moved (it holds
// an atomic) and never reset field by field.
struct FileAttempt {
  FileAttempt(bool compressed, std::uint64_t resume_from)
      : compressed(compressed), resume_from(resume_from) {}

  // The attempt at the record's compressed form: the body is that form,
  // bounded by its Size and checked by its digest, and the disk thread
  // decodes it into the file.
  const bool compressed;
  // Bytes of the partial kept by an earlier start, asked for from there.
  const std::uint64_t resume_from;

  // The transfer loop's: the offset in the body its bytes reach (in the
  // compressed form, for a compressed attempt), whether the file was asked
  // for (it is made when the first response starts), and whether the last
  // response failed in a way that may pass.
  std::int64_t received = 0;
  bool opening = false;
  bool interrupted = false;
  // The file being written: a temporary file beside its destination, or the
  // partial. `made` once it exists; its descriptor is held only while a
  // response delivers (see DiskThread::Pause).
  TempFile temp;
  bool made = false;
  std::optional<StreamingHasher> digest;  // absent when the record names no digest
  std::int64_t bytes = 0;                 // in the file, all of them hashed
  // A compressed attempt's decoder and the digest and count of the
  // compressed bytes fed to it: made when its body starts from 0.
  std::unique_ptr<LzmaStream> decoder;
  std::optional<StreamingHasher> compressed_digest;
  std::int64_t fed = 0;
  // The memory its decoder held when last measured (see DiskCosts).
  std::int64_t decoder_memory = 0;
  // Bytes kept by an earlier start that are part of the file: when the
  // digest then differs, they are dropped and the file fetched whole again.
  std::int64_t carried = 0;
  std::optional<Error> write_error;
  // Its partial was replaced or removed while the run used it: the bytes
  // written there are lost.
  bool partial_lost = false;
  // Pieces of the current batch not yet written: they go out in one call
  // per file and batch (on the disk thread, or on a compressed attempt's
  // decoding lane).
  std::vector<iovec> queued;
  // A compressed attempt's: its bytes of the disk thread's current batch,
  // handed to its decoding lane (see DecodeLanes) at the batch's end, and
  // that lane's index (-1 before its first response). Disk thread.
  std::string parked;
  int lane = -1;
  // Set by the disk thread when the temporary file cannot be made or a write
  // fails; the transfer loop then ends the transfer instead of receiving the
  // rest of a file that cannot be kept.
  std::atomic<bool> write_failed{false};
  bool ended = false;  // reported to the observer

  // Keeps the disk thread's `error` for the attempt's end and tells the
  // loop. Disk thread.
  void FailWrites(Error error);

  // Starts the body of `record` over from byte 0 within this attempt: the
  // digest of the file (and, when compressed, the decoder and the digest of
  // the compressed bytes) begins again and no byte counts as held, carried
  // or fed. The file itself is cut back by the caller. Disk thread.
  void StartOver(const Downloadable& record);

  // Checks the digest of what was written against that of `record`, as
  // exact texts; for a compressed attempt first the digest of the bytes
  // received against that of the compressed form, and the end of its
  // stream. Fails with "<Path>: nothing was decoded", "<Path>: compressed
  // download does not match the expected sha1 digest", "<Path>: lzma: …" or
  // "<Path>: downloaded file does not match the expected <kind> digest".
  // Consumes the digests. Disk thread.
  Status Verify(const Downloadable& record);
};

// One file of the run: what it is, across the attempts at it.
struct FileTransfer {
  explicit FileTransfer(const Downloadable& r) : record(&r) {}

  const Downloadable* record;
  // Its name in the partial directory ("": written beside its
  // destination). The disk thread clears it when the partial cannot be
  // used any more.
  std::string partial;
  // Bytes of the partial kept by an earlier start, which the first attempt
  // continues.
  std::uint64_t partial_bytes = 0;
  // The attempt under way or last ended; none until the file is asked for.
  std::unique_ptr<FileAttempt> attempt;
  // The bound of a body whose size is not given (see WithinSize), which the
  // run sets from its options; until then no such body passes.
  std::int64_t unsized_bound = 0;
  bool retried = false;       // the attempt under way is the run's second, its last
  bool again = false;         // to fetch whole and plain in the run's second round
  bool keep_partial = false;  // its partial stays for the next start
  Status outcome;             // set when the file's end is reported

  // Replaces the attempt with a fresh one, compressed or plain and asking
  // from `resume_from`, and clears `again`. Only between rounds: while a
  // round runs, the transfer loop and the disk thread hold the attempt's
  // address.
  void BeginAttempt(bool compressed, std::uint64_t resume_from);
};

// Checks that `bytes` of a body of `f` (its plain or its compressed body,
// or the bytes decoded from the latter) keep within `size`, the Size its
// record gives for them: fails with "<Path>: longer than the N bytes the
// manifest gives" past a positive `size`, and, where `size` is 0 (not
// given), with "<Path>: longer than N bytes with no size in the manifest"
// past f.unsized_bound.
Status WithinSize(const FileTransfer& f, std::int64_t size, std::int64_t bytes);

// Ends the files of one run: puts each in place or removes it, and reports
// each end to the observer, one at a time and in the order of the count, so
// that what the observer shows never goes back. EndAttempt runs on the disk
// thread while a round runs and on the run's thread between rounds; the
// reports may come from both.
class FileEnds {
 public:
  FileEnds(DownloadObserver& observer, TreeDirs& dirs, PartialDir& partials, std::size_t total)
      : observer_(observer), dirs_(dirs), partials_(partials), total_(total) {}

  // Ends `f`'s attempt with the transfer's `outcome` (a failed write wins
  // over it): verifies and closes the file, then puts it in place on
  // success (renamed beside its destination, or its partial moved there);
  // removes it on any failure, but keeps a partial whose last response
  // failed in a way that may pass (`interrupted`) for the next start.
  // Reports the end and keeps it as the file's outcome. A failed compressed
  // attempt, and a file whose digest differs while it holds bytes kept by an
  // earlier start, are instead dropped and marked to be fetched whole and
  // plain again (`again`), and not reported; so is, in the run's first
  // round, a file whose partial was replaced or removed while it was used
  // (it fails with "<Path>: its partial download was replaced", or the
  // open's error, in the second): it is fetched again without a partial. A
  // partial goes into the tree only while its name holds the file written.
  // Does nothing for an attempt that ended or a file so marked.
  void EndAttempt(FileTransfer& f, Status outcome, bool interrupted = false);

  // Reports the end of a file that was never asked for with `failure`, and
  // keeps it as the file's outcome.
  void EndUnfetched(FileTransfer& f, Status failure);

  // Reports `bytes` more stored in temporary files.
  void ReportStored(std::int64_t bytes);
  // Reports the run's estimate of the seconds it still takes.
  void ReportTimeLeft(double seconds);

 private:
  // Verifies a transferred attempt and closes its file: a failed close may
  // mean lost data, so only a file closed whole counts as a success.
  static Status VerifyAndClose(FileTransfer& f, Status outcome);
  // Puts the made file of `f` in place when `outcome` is a success, removes
  // it otherwise (unless its partial is kept); returns the outcome with the
  // failure of either.
  Status PlaceOrRemove(FileTransfer& f, Status outcome);
  void Report(FileTransfer& f, Status outcome, std::int64_t bytes, bool compressed = false);

  DownloadObserver& observer_;
  TreeDirs& dirs_;        // used by one thread at a time: the disk thread while it runs
  PartialDir& partials_;  // likewise
  const std::size_t total_;
  std::mutex mutex_;
  std::size_t done_ = 0;
};

}  // namespace tb
