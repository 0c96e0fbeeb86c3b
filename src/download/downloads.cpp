#include "download/downloads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/fs_error.h"
#include "base/heap.h"
#include "download/lzma_stream.h"
#include "download/partials.h"
#include "download/tree_dirs.h"
#include "install/digest.h"
#include "net/http_client.h"

namespace tb {
namespace {

// Bytes received but not yet written that make the transfer loop wait for
// the disk: the loop never runs ahead of it by more than this. The bytes wait
// in one ring of this size.
constexpr std::size_t kMaxUnwrittenBytes = 4 << 20;
// The disk thread is woken once this much is unwritten, and otherwise looks
// for work this often: waking it for every piece would cost more than the
// writes (a piece is a few KiB).
constexpr std::size_t kWakeBytes = 256 << 10;
constexpr std::chrono::milliseconds kDiskPollInterval{50};
// The disk thread takes pieces of at most this many bytes at a time and
// gives their room back once they are written, so that the loop, when it
// waits for room, waits for one such batch, not for all that is due.
constexpr std::size_t kBatchBytes = 512 << 10;

// One file of the run, from its temporary file to its rename. The disk
// thread owns everything but the fields marked as the transfer loop's.
struct Transfer {
  explicit Transfer(const Downloadable& r) : record(&r) {}

  const Downloadable* record;
  // Its name in the partial directory ("": written beside its destination).
  std::string partial;
  // Bytes of the partial kept by an earlier start, asked for from there.
  std::uint64_t resume_from = 0;
  // The attempt at the record's compressed form: the body is that form,
  // bounded by its Size and checked by its digest, and the disk thread
  // decodes it into the file. Set for the first round only, and only when
  // no kept partial is continued.
  bool compressed = false;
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
  // Bytes kept by an earlier start that are part of the file: when the
  // digest then differs, they are dropped and the file fetched whole again.
  std::int64_t carried = 0;
  bool again = false;  // to fetch whole in the run's second round
  bool kept = false;   // its partial stays for the next start
  std::optional<Error> write_error;
  // Pieces of the disk thread's current batch not yet written: they go out
  // in one call per file and batch.
  std::vector<iovec> queued;
  // Set by the disk thread when the temporary file cannot be made or a write
  // fails; the transfer loop then ends the transfer instead of receiving the
  // rest of a file that cannot be kept.
  std::atomic<bool> write_failed{false};
  bool ended = false;
  Status outcome;  // set when ended

  // Keeps the disk thread's `error` for the file's end and tells the loop.
  void FailWrites(Error error) {
    write_error = std::move(error);
    write_failed.store(true, std::memory_order_relaxed);
  }

  // Forgets everything of the file but its record and partial's name, so
  // that it can be fetched whole and plain again; its file is closed and
  // removed already.
  void Restart() {
    resume_from = 0;
    received = 0;
    compressed = opening = interrupted = made = again = kept = ended = false;
    temp = TempFile();
    digest.reset();
    bytes = carried = fed = 0;
    decoder.reset();
    compressed_digest.reset();
    write_error.reset();
    queued.clear();
    write_failed.store(false, std::memory_order_relaxed);
    outcome = Status();
  }
};

std::optional<StreamingHasher> DigestFor(const Downloadable& record) {
  if (auto kind = record.CheckedDigest()) return StreamingHasher(*kind);
  return std::nullopt;
}

Error LongerThanSize(const std::string& path, std::int64_t size) {
  return Error(path + ": longer than the " + std::to_string(size) + " bytes the manifest gives");
}

// The digest of what was written against the record's, as exact texts; for
// a compressed attempt first the digest of the bytes received against that
// of the compressed form, and the end of its stream.
Status Verify(Transfer& t) {
  const Downloadable& r = *t.record;
  if (t.compressed) {
    if (!t.compressed_digest || !t.decoder) return Fail(r.Path + ": nothing was decoded");
    if (t.compressed_digest->FinishHex() != r.Lzma->Sha1) {
      return Fail(r.Path + ": compressed download does not match the expected sha1 digest");
    }
    if (Status ended = t.decoder->Finish(); !ended) {
      return Fail(r.Path + ": " + ended.error().text());
    }
  }
  const std::optional<DigestKind> kind = r.CheckedDigest();
  if (!kind || !t.digest || t.digest->FinishHex() == r.Expected(*kind)) return {};
  return Fail(r.Path + ": downloaded file does not match the expected " +
              (*kind == DigestKind::kSha1 ? "sha1" : "sha256") + " digest");
}

// The run's outcomes and its reports to the observer.
class Run {
 public:
  Run(DownloadObserver& observer, TreeDirs& dirs, PartialDir& partials, std::size_t total)
      : observer_(observer), dirs_(dirs), partials_(partials), total_(total) {}

  // Ends transfer `t` with the transfer's `outcome` (a failed write wins
  // over it): verifies, closes and renames on success; removes the temporary
  // file on any failure, but keeps a partial whose last response failed in a
  // way that may pass (`interrupted`) for the next start. Reports the end and
  // keeps it as the file's outcome. A failed compressed attempt, and a file
  // whose digest differs while it holds bytes kept by an earlier start, are
  // instead dropped and marked to be fetched whole and plain again
  // (`again`), and not reported.
  void Finish(Transfer& t, Status outcome, bool interrupted = false) {
    if (t.ended || t.again) return;
    const Downloadable& r = *t.record;
    if (t.write_error) outcome = Fail(*t.write_error);
    const bool transferred = static_cast<bool>(outcome);
    if (outcome) outcome = Verify(t);
    // The dictionary goes as soon as the file ends.
    t.decoder.reset();
    // A failed close may mean lost data: only a whole file is put in place.
    if (Status closed = t.temp.fd.Close(r.Path); !closed && outcome) outcome = std::move(closed);
    const bool again = !outcome && (t.compressed || (transferred && t.carried > 0));
    // A partial whose last response failed in a way that may pass stays for
    // the next start, even one this start never opened.
    t.kept = !again && !t.partial.empty() && !outcome && interrupted && !t.write_error;
    // No fsync: every start checks the digests of the installed files again,
    // so a file lost to a crash is fetched again, and thousands of syncs
    // would cost more than the downloads.
    if (t.made) {
      // The directory is not held from the file's creation, so that the
      // directories open stay few (see TreeDirs::OpenParent).
      Result<FileDir> dir = dirs_.OpenParent(r.Path);
      if (!dir && outcome) outcome = Fail(dir.error());
      if (!t.partial.empty()) {
        if (outcome) {
          outcome = partials_.MoveInto(t.partial, dir->fd, dir->name, r.Path, r.Executable);
        }
        if (!outcome && !t.kept) partials_.Remove(t.partial);
      } else {
        if (outcome && ::renameat(dir->fd, t.temp.path.c_str(), dir->fd, dir->name.c_str()) != 0) {
          outcome = Fail(FsError("rename", r.Path, errno));
        }
        if (!outcome && dir) ::unlinkat(dir->fd, t.temp.path.c_str(), 0);
      }
    }
    if (again) {
      t.Restart();
      t.again = true;
      return;
    }
    t.ended = true;
    // One report at a time, in the order of the count, so that what the
    // observer shows never goes back.
    std::lock_guard lock(mutex_);
    if (outcome) {
      observer_.FileDone(r, t.bytes, ++done_, total_);
    } else {
      observer_.FileFailed(r, outcome.error());
    }
    t.outcome = std::move(outcome);
  }

  // Reports `bytes` more stored in temporary files.
  void Stored(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    observer_.BytesStored(bytes);
  }

 private:
  DownloadObserver& observer_;
  TreeDirs& dirs_;        // used by one thread at a time: the disk thread while it runs
  PartialDir& partials_;  // likewise
  const std::size_t total_;
  std::mutex mutex_;
  std::size_t done_ = 0;
};

// Memory for the bytes between the transfer loop and the disk thread, mapped
// with its pages present: the loop would otherwise stop at each fresh page
// of it, a thousand times for 4 MiB, which costs more than mapping it whole.
class Ring {
 public:
  explicit Ring(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<char*>(p);
    } else {
      fallback_ = std::make_unique_for_overwrite<char[]>(size);
      data_ = fallback_.get();
    }
  }
  ~Ring() {
    if (!fallback_) ::munmap(data_, size_);
  }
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
// beside it. Each file's pieces and its end are handled in the order they
// were handed over, at most kDiskPollInterval after they were.
//
// The pieces are copied into a ring of kMaxUnwrittenBytes, which the disk
// thread empties in the order it was filled: thousands of transfers hand
// over pieces of a few KiB, and a buffer of its own for each would cost more
// in allocations and page faults than the copy.
class DiskThread {
 public:
  DiskThread(Run& run, TreeDirs& dirs, PartialDir& partials)
      : run_(run), dirs_(dirs), partials_(partials), ring_(kMaxUnwrittenBytes), thread_([this] {
          Work();
        }) {}
  ~DiskThread() { Close(); }
  DiskThread(const DiskThread&) = delete;
  DiskThread& operator=(const DiskThread&) = delete;

  // Hands over the start of a response of `t` whose body begins at `offset`
  // in the file (see HttpGet::on_start): the file is made or opened again,
  // and what it holds past `offset` dropped.
  void Start(Transfer& t, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    t.opening = true;
    jobs_.push_back(Job{Job::kOpen, &t, static_cast<std::size_t>(offset), 0, {}});
  }

  // Hands over the failure of a response of `t` that may be retried: its
  // file is closed until the next response starts, so that a waiting retry
  // holds no descriptor.
  void Pause(Transfer& t) {
    std::lock_guard lock(mutex_);
    if (t.opening) jobs_.push_back(Job{Job::kPause, &t, 0, 0, {}});
  }

  // Hands over the next piece of `t`'s body, which follows its Start; waits
  // while the ring is full.
  void Write(Transfer& t, std::string_view piece) {
    std::unique_lock lock(mutex_);
    while (!piece.empty()) {
      room_.wait(lock, [&] { return unwritten_ < kMaxUnwrittenBytes; });
      // Up to the free bytes that follow `head_` without wrapping; the rest
      // goes to the ring's start as a piece of its own.
      const std::size_t n =
          std::min({piece.size(), kMaxUnwrittenBytes - unwritten_, kMaxUnwrittenBytes - head_});
      std::memcpy(ring_.data() + head_, piece.data(), n);
      jobs_.push_back(Job{Job::kPiece, &t, head_, n, {}});
      head_ = (head_ + n) % kMaxUnwrittenBytes;
      unwritten_ += n;
      piece.remove_prefix(n);
    }
    if (sleeping_ && unwritten_ >= kWakeBytes) {
      sleeping_ = false;
      work_.notify_one();
    }
  }

  // Hands over the end of `t` with the transfer's outcome (Run::Finish),
  // and whether its last response failed in a way that may pass. A body
  // that arrived whole but empty still makes its (empty) file.
  void End(Transfer& t, Status outcome) {
    std::lock_guard lock(mutex_);
    if (outcome && !t.opening) {
      t.opening = true;
      jobs_.push_back(Job{Job::kOpen, &t, 0, 0, {}});
    }
    jobs_.push_back(
        Job{t.interrupted ? Job::kEndInterrupted : Job::kEnd, &t, 0, 0, std::move(outcome)});
  }

  // Returns once everything handed over is done; the thread then ends.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
      work_.notify_one();
    }
    thread_.join();
  }

 private:
  struct Job {
    enum Kind { kOpen, kPause, kPiece, kEnd, kEndInterrupted } kind;
    Transfer* transfer;
    std::size_t offset;  // kPiece: where its bytes start in the ring; kOpen: in the file
    std::size_t size;    // kPiece
    Status end;          // kEnd: the transfer's outcome
  };

  void Work() {
    HugePageHeap huge_pages;
    std::vector<Job> batch;
    bool more = false;  // the last batch left jobs behind
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!more) {
          sleeping_ = true;
          work_.wait_for(lock, kDiskPollInterval,
                         [&] { return closing_ || unwritten_ >= kWakeBytes; });
          sleeping_ = false;
        }
        if (jobs_.empty()) {
          if (closing_) return;
          more = false;
          continue;
        }
        more = TakeBatch(batch);
      }
      std::size_t written = 0;
      std::int64_t stored = 0;
      for (Job& job : batch) {
        switch (job.kind) {
          case Job::kOpen:
            stored += Store(*job.transfer);
            stored += Open(*job.transfer, job.offset);
            break;
          case Job::kPause:
            stored += Store(*job.transfer);
            CloseFile(*job.transfer);
            break;
          case Job::kPiece:
            // Only this thread reads the bytes between the ring's tail and
            // `head_` until they are counted as written below.
            written += job.size;
            if (job.transfer->queued.empty()) queued_.push_back(job.transfer);
            job.transfer->queued.push_back(iovec{ring_.data() + job.offset, job.size});
            break;
          case Job::kEnd:
          case Job::kEndInterrupted:
            stored += Store(*job.transfer);
            run_.Finish(*job.transfer, std::move(job.end), job.kind == Job::kEndInterrupted);
            break;
        }
      }
      for (Transfer* t : queued_) stored += Store(*t);
      queued_.clear();
      batch.clear();
      if (stored > 0) run_.Stored(stored);
      std::lock_guard lock(mutex_);
      unwritten_ -= written;
      room_.notify_one();
    }
  }

  // Moves the first jobs into `batch`, up to kBatchBytes of pieces; returns
  // whether jobs are left.
  bool TakeBatch(std::vector<Job>& batch) {
    std::size_t bytes = 0;
    while (!jobs_.empty() && bytes < kBatchBytes) {
      bytes += jobs_.front().size;
      batch.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    return !jobs_.empty();
  }

  // Makes `t`'s file, or opens it again, and places its end at `offset`:
  // from 0 the digest starts over; at the bytes held it goes on; anywhere
  // else (the bytes an earlier start kept in a partial) the bytes before it
  // are read back and hashed again. For a compressed attempt `offset` counts
  // compressed bytes: from 0 the decoder, both digests and the file start
  // over; where the decoder stopped everything goes on; anywhere else the
  // attempt fails. A file is open only while a response
  // delivers, so the files open at once are bounded by the transfers live
  // at once, not by the run's size. A failure fails the file as a failed
  // write does. Returns the bytes read back, which count as stored.
  std::int64_t Open(Transfer& t, std::uint64_t offset) {
    if (t.write_error) return 0;
    if (!t.temp.fd) {
      if (Status opened = OpenFile(t); !opened) {
        t.FailWrites(opened.error());
        return 0;
      }
    }
    const auto at = static_cast<std::int64_t>(offset);
    std::int64_t read_back = 0;
    if (t.compressed) {
      // The decoder cannot go back, nor skip what it was not fed.
      if (at != 0 && at != t.fed) {
        t.FailWrites(Error(t.record->Path + ": the compressed download cannot continue from byte " +
                           std::to_string(at)));
        return 0;
      }
      if (at == 0) {
        t.decoder = std::make_unique<LzmaStream>();
        t.compressed_digest.emplace(DigestKind::kSha1);
        t.digest = DigestFor(*t.record);
        t.bytes = t.fed = 0;
      }
    } else {
      if (at == 0 || at != t.bytes) {
        t.digest = DigestFor(*t.record);
        t.bytes = t.carried = 0;
      }
      if (at != t.bytes) {
        if (t.digest) {
          if (Status hashed = HashPrefix(t.temp.fd.get(), offset, *t.digest, t.record->Path);
              !hashed) {
            t.FailWrites(hashed.error());
            return 0;
          }
        }
        t.bytes = t.carried = read_back = at;
      }
    }
    // The file ends with the bytes it keeps (decoded ones, for a compressed
    // attempt).
    const std::int64_t end = t.bytes;
    if (::ftruncate(t.temp.fd.get(), end) != 0 || ::lseek(t.temp.fd.get(), end, SEEK_SET) != end) {
      t.FailWrites(FsError("write", t.record->Path, errno));
    }
    return read_back;
  }

  // Makes `t`'s file (its partial, or a temporary file beside its
  // destination) or opens the one made before again.
  Status OpenFile(Transfer& t) {
    const Downloadable& r = *t.record;
    if (!t.partial.empty()) {
      Result<UniqueFd> fd = partials_.Open(t.partial, r.Executable);
      if (!fd) return Fail(fd.error());
      t.temp.fd = std::move(*fd);
      t.made = true;
      return {};
    }
    // The directory is opened now, not when it was made: a link swapped in
    // for it meanwhile fails the file instead of leading out of the tree.
    Result<FileDir> dir = dirs_.OpenParent(r.Path);
    if (!dir) return Fail(dir.error());
    if (t.made) {
      t.temp.fd.reset(::openat(dir->fd, t.temp.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!t.temp.fd) return Fail(FsError("open", r.Path, errno));
      return {};
    }
    // Mode 0777 or 0666: the kernel applies the umask at creation, so
    // nothing reads or changes the process umask.
    auto created = CreateTempBeside(dir->fd, dir->name, r.Executable ? 0777 : 0666, r.Path);
    if (!created) return Fail(created.error());
    t.temp = std::move(*created);
    t.made = true;
    return {};
  }

  // Closes `t`'s file until its next response starts.
  static void CloseFile(Transfer& t) {
    if (Status closed = t.temp.fd.Close(t.record->Path); !closed && !t.write_error) {
      t.FailWrites(closed.error());
    }
  }

  // Writes and hashes the queued pieces of `t`; returns how many bytes
  // were written.
  static std::int64_t Store(Transfer& t) {
    if (t.queued.empty() || t.write_error) {
      t.queued.clear();
      return 0;
    }
    if (t.compressed) return StoreDecoded(t);
    // Hashed before the write, which consumes the list; a failed write
    // fails the file, digest and all.
    std::int64_t bytes = 0;
    for (const iovec& piece : t.queued) {
      if (t.digest) {
        t.digest->Update(std::string_view(static_cast<const char*>(piece.iov_base), piece.iov_len));
      }
      bytes += static_cast<std::int64_t>(piece.iov_len);
    }
    if (auto written = WriteAll(t.temp.fd.get(), t.queued, t.record->Path); !written) {
      t.FailWrites(written.error());
      bytes = 0;
    } else {
      t.bytes += bytes;
    }
    t.queued.clear();
    return bytes;
  }

  // Hashes the queued pieces of `t`'s compressed body, decodes them, and
  // writes and hashes what they decode to, bounded by the record's Size;
  // returns how many decoded bytes were written. A stream that fails to
  // decode fails the file as a failed write does.
  static std::int64_t StoreDecoded(Transfer& t) {
    const Downloadable& r = *t.record;
    const std::int64_t before = t.bytes;
    auto write = [&t, &r](std::string_view out) -> Status {
      const auto n = static_cast<std::int64_t>(out.size());
      if (r.Size > 0 && t.bytes + n > r.Size) return Fail(LongerThanSize(r.Path, r.Size));
      if (t.digest) t.digest->Update(out);
      if (Status written = WriteAll(t.temp.fd.get(), out, r.Path); !written) return written;
      t.bytes += n;
      return {};
    };
    for (const iovec& piece : t.queued) {
      const std::string_view in(static_cast<const char*>(piece.iov_base), piece.iov_len);
      t.compressed_digest->Update(in);
      t.fed += static_cast<std::int64_t>(in.size());
      if (Status fed = t.decoder->Feed(in, write); !fed) {
        t.FailWrites(fed.error());
        break;
      }
    }
    t.queued.clear();
    return t.bytes - before;
  }

  Run& run_;
  TreeDirs& dirs_;        // the disk thread's while it runs
  PartialDir& partials_;  // likewise
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Job> jobs_;           // handed over, not yet taken by the disk thread
  std::vector<Transfer*> queued_;  // the disk thread's: files with queued pieces
  Ring ring_;
  std::size_t head_ = 0;  // where the next piece goes
  // Bytes in the ring not yet written, which end at `head_`.
  std::size_t unwritten_ = 0;
  bool sleeping_ = false;  // waiting for work; woken only when enough is due
  bool closing_ = false;
  std::thread thread_;
};

// Fetches the files of `round` in one transfer loop, their bytes written on
// a disk thread of the round's own, and returns once each has ended (or is
// marked to be fetched again).
void FetchRound(const std::vector<Transfer*>& round, const DownloadOptions& options, Run& run,
                TreeDirs& dirs, PartialDir& partials) {
  DiskThread disk(run, dirs, partials);
  std::vector<HttpGet> requests;
  requests.reserve(round.size());
  for (Transfer* tp : round) {
    const Transfer& t = *tp;
    requests.push_back(HttpGet{
        .url = t.compressed ? t.record->Lzma->Url : t.record->Url,
        .user_agent = options.user_agent,
        .stall_limit = options.stall_limit,
        .on_body = [tp, &disk](std::string_view piece) -> Status {
          // The disk thread keeps its own error (the file's creation or a
          // write) for the file's end.
          if (tp->write_failed.load(std::memory_order_relaxed)) return Fail("write failed");
          tp->received += static_cast<std::int64_t>(piece.size());
          // A Size bounds the body: a server that sends more (an endless
          // stream) is cut off here, not read to its end.
          const std::int64_t size = tp->compressed ? tp->record->Lzma->Size : tp->record->Size;
          if (size > 0 && tp->received > size) return Fail(LongerThanSize(tp->record->Path, size));
          disk.Write(*tp, piece);
          return {};
        },
        .retry_transient = true,
        .retry_delay = options.retry_delay,
        .resume_from = t.resume_from,
        .on_start = [tp, &disk](std::uint64_t offset) -> Status {
          if (tp->write_failed.load(std::memory_order_relaxed)) return Fail("write failed");
          tp->received = static_cast<std::int64_t>(offset);
          tp->interrupted = false;
          disk.Start(*tp, offset);
          return {};
        },
        .on_interrupted =
            [tp, &disk] {
              tp->interrupted = true;
              disk.Pause(*tp);
            },
        .heavy = t.compressed,
    });
  }

  std::vector<Status> ends = RunGets(
      requests, [&](std::size_t i, const Status& outcome) { disk.End(*round[i], outcome); });
  disk.Close();
  // Every transfer is ended by now; this only guards against an outcome that
  // was returned without being reported, so that no file stays open.
  for (std::size_t i = 0; i < round.size() && i < ends.size(); ++i) {
    run.Finish(*round[i], std::move(ends[i]));
  }
}

}  // namespace

std::vector<Status> RunDownloads(const std::vector<Downloadable>& files,
                                 const DownloadOptions& options, DownloadObserver& observer) {
  // One transfer per destination: two writers of one file would corrupt it.
  // A deque: the transfers stay where they are (the loop and the disk thread
  // hold their addresses).
  std::deque<Transfer> transfers;
  // For each record, the transfer that fetches its Path.
  std::vector<Transfer*> transfer_of;
  transfer_of.reserve(files.size());
  {
    std::unordered_map<std::string_view, Transfer*> by_path;
    by_path.reserve(files.size());
    for (const Downloadable& record : files) {
      auto [it, added] = by_path.try_emplace(record.Path, nullptr);
      if (added) it->second = &transfers.emplace_back(record);
      transfer_of.push_back(it->second);
    }
  }
  auto outcomes = [&] {
    std::vector<Status> out;
    out.reserve(files.size());
    for (const Transfer* t : transfer_of) out.push_back(t->outcome);
    return out;
  };

  // Every transfer's state is made at once on this thread.
  HugePageHeap huge_pages;
  TreeDirs dirs(options.roots);
  // Large files are written in the partial directory, continued from what
  // an earlier start kept there.
  for (Transfer& t : transfers) t.partial = PartialName(*t.record);
  const bool any_partial =
      std::ranges::any_of(transfers, [](const Transfer& t) { return !t.partial.empty(); });
  PartialDir partials(options.partial_dir, any_partial);
  for (Transfer& t : transfers) {
    if (!partials.Usable()) t.partial.clear();
    if (!t.partial.empty()) t.resume_from = partials.KeptBytes(t.partial, t.record->Size);
  }
  Run run(observer, dirs, partials, transfers.size());

  // The directories first: a file whose directory cannot be made is not
  // asked for.
  std::vector<Transfer*> round;
  round.reserve(transfers.size());
  for (Transfer& t : transfers) {
    if (Status made = dirs.MakeParent(t.record->Path); !made) {
      run.Finish(t, std::move(made));
      continue;
    }
    round.push_back(&t);
  }
  // A file offered compressed is fetched so, unless it continues a kept
  // partial: those bytes are the file's own, continued from its Url.
  for (Transfer* t : round) t->compressed = t->record->Lzma && t->resume_from == 0;
  if (!round.empty()) FetchRound(round, options, run, dirs, partials);
  // Files whose compressed attempt failed or whose kept bytes turned out
  // wrong, fetched whole from their Url.
  std::erase_if(round, [](const Transfer* t) { return !t->again; });
  for (Transfer* t : round) t->again = false;
  if (!round.empty()) FetchRound(round, options, run, dirs, partials);

  // Only the partials of this run's files that failed in a way that may
  // pass stay for the next start.
  std::unordered_set<std::string> keep;
  for (const Transfer& t : transfers) {
    if (t.kept) keep.insert(t.partial);
  }
  partials.Clean(keep);
  return outcomes();
}

}  // namespace tb
