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
  if (!fallback_) ::munmap(data_, size_);
}

DiskThread::DiskThread(FileEnds& ends, TreeDirs& dirs, PartialDir& partials, DiskCosts* costs)
    : ends_(ends),
      dirs_(dirs),
      partials_(partials),
      costs_(costs),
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
    head_ = (head_ + n) % kMaxUnwrittenBytes;
    unwritten_ += n;
    piece.remove_prefix(n);
  }
  if (sleeping_ && unwritten_ >= kWakeBytes) {
    sleeping_ = false;
    work_.notify_one();
  }
  return waited;
}

void DiskThread::End(FileTransfer& f, Status outcome) {
  std::lock_guard lock(mutex_);
  FileAttempt& a = *f.attempt;
  if (outcome && !a.opening) {
    a.opening = true;
    jobs_.push_back(Job{Job::kOpen, &f, 0, 0, {}});
  }
  jobs_.push_back(
      Job{a.interrupted ? Job::kEndInterrupted : Job::kEnd, &f, 0, 0, std::move(outcome)});
}

void DiskThread::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    work_.notify_one();
  }
  thread_.join();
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
          stored += Store(*job.file);
          stored += Open(*job.file, job.offset);
          break;
        case Job::kPause:
          stored += Store(*job.file);
          CloseFile(*job.file);
          break;
        case Job::kPiece: {
          // Only this thread reads the bytes between the ring's tail and
          // `head_` until they are counted as written below.
          written += job.size;
          std::vector<iovec>& queued = job.file->attempt->queued;
          if (queued.empty()) queued_.push_back(job.file);
          queued.push_back(iovec{ring_.data() + job.offset, job.size});
          break;
        }
        case Job::kEnd:
        case Job::kEndInterrupted:
          stored += Store(*job.file);
          DecoderMemory(*job.file->attempt, 0);  // the decoder goes with the file's end
          ends_.EndAttempt(*job.file, std::move(job.end), job.kind == Job::kEndInterrupted);
          break;
      }
    }
    for (FileTransfer* f : queued_) stored += Store(*f);
    queued_.clear();
    batch.clear();
    if (stored > 0) ends_.ReportStored(stored);
    std::lock_guard lock(mutex_);
    unwritten_ -= written;
    room_.notify_one();
  }
}

bool DiskThread::TakeBatch(std::vector<Job>& batch) {
  std::size_t bytes = 0;
  while (!jobs_.empty() && bytes < kBatchBytes) {
    bytes += jobs_.front().size;
    batch.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  return !jobs_.empty();
}

// Makes `f`'s file, or opens it again, and places its end at `offset`: from
// 0 the digest starts over; at the bytes held it goes on; anywhere else (the
// bytes an earlier start kept in a partial) the bytes before it are read
// back and hashed again. For a compressed attempt `offset` counts compressed
// bytes: from 0 the decoder, both digests and the file start over; where the
// decoder stopped everything goes on; anywhere else the attempt fails. A
// file is open only while a response delivers, so the files open at once
// are bounded by the transfers live at once, not by the run's size. A
// failure fails the file as a failed write does. Returns the bytes read
// back, which count as stored.
std::int64_t DiskThread::Open(FileTransfer& f, std::uint64_t offset) {
  FileAttempt& a = *f.attempt;
  const Downloadable& r = *f.record;
  if (a.write_error) return 0;
  if (!a.temp.fd) {
    if (Status opened = OpenFile(f); !opened) {
      a.FailWrites(opened.error());
      return 0;
    }
  }
  const auto at = static_cast<std::int64_t>(offset);
  std::int64_t read_back = 0;
  if (a.compressed) {
    // The decoder cannot go back, nor skip what it was not fed.
    if (at != 0 && at != a.fed) {
      a.FailWrites(Error(r.Path + ": the compressed download cannot continue from byte " +
                         std::to_string(at)));
      return 0;
    }
    if (at == 0) {
      DecoderMemory(a, 0);
      a.StartOver(r);
      if (costs_) costs_->DecoderMade();
    }
  } else {
    if (at == 0 || at != a.bytes) a.StartOver(r);
    if (at != a.bytes) {
      if (a.digest) {
        if (Status hashed = HashPrefix(a.temp.fd.get(), offset, *a.digest, r.Path); !hashed) {
          a.FailWrites(hashed.error());
          return 0;
        }
      }
      a.bytes = a.carried = read_back = at;
    }
  }
  // The file ends with the bytes it keeps (decoded ones, for a compressed
  // attempt).
  const std::int64_t end = a.bytes;
  if (::ftruncate(a.temp.fd.get(), end) != 0 || ::lseek(a.temp.fd.get(), end, SEEK_SET) != end) {
    a.FailWrites(FsError("write", r.Path, errno));
  }
  return read_back;
}

// Makes `f`'s file (its partial, or a temporary file beside its
// destination) or opens the one made before again.
Status DiskThread::OpenFile(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  const Downloadable& r = *f.record;
  if (!f.partial.empty()) {
    Result<UniqueFd> fd = partials_.Open(f.partial, r.Executable);
    if (fd) {
      a.temp.fd = std::move(*fd);
      a.made = true;
      return {};
    }
    // Something took the partial's place during the run. A file with no
    // bytes there yet goes on beside its destination; one whose bytes were
    // there has lost them, and is fetched again without a partial.
    if (a.made || a.resume_from > 0) {
      a.partial_lost = true;
      return Fail(fd.error());
    }
    f.partial.clear();
  }
  // The directory is opened now, not when it was made: a link swapped in
  // for it meanwhile fails the file instead of leading out of the tree.
  Result<FileDir> dir = dirs_.OpenParent(r.Path);
  if (!dir) return Fail(dir.error());
  if (a.made) {
    a.temp.fd.reset(::openat(dir->fd, a.temp.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!a.temp.fd) return Fail(FsError("open", r.Path, errno));
    return {};
  }
  // Mode 0777 or 0666: the kernel applies the umask at creation, so
  // nothing reads or changes the process umask.
  auto created = CreateTempBeside(dir->fd, dir->name, r.Executable ? 0777 : 0666, r.Path);
  if (!created) return Fail(created.error());
  a.temp = std::move(*created);
  a.made = true;
  return {};
}

// Closes `f`'s file until its next response starts.
void DiskThread::CloseFile(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  if (Status closed = a.temp.fd.Close(f.record->Path); !closed && !a.write_error) {
    a.FailWrites(closed.error());
  }
}

// Writes and hashes the queued pieces of `f`; returns how many bytes were
// written.
std::int64_t DiskThread::Store(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  if (a.queued.empty() || a.write_error) {
    a.queued.clear();
    return 0;
  }
  if (a.compressed) return StoreDecoded(f);
  // Hashed before the write, which consumes the list; a failed write fails
  // the file, digest and all.
  const double began = costs_ ? ThreadCpuSeconds() : 0;
  std::int64_t bytes = 0;
  for (const iovec& piece : a.queued) {
    if (a.digest) {
      a.digest->Update(std::string_view(static_cast<const char*>(piece.iov_base), piece.iov_len));
    }
    bytes += static_cast<std::int64_t>(piece.iov_len);
  }
  if (auto written = WriteAll(a.temp.fd.get(), a.queued, f.record->Path); !written) {
    a.FailWrites(written.error());
    bytes = 0;
  } else {
    a.bytes += bytes;
  }
  a.queued.clear();
  if (costs_) costs_->Stored(bytes, ThreadCpuSeconds() - began);
  return bytes;
}

// Hashes the queued pieces of `f`'s compressed body, decodes them, and
// writes and hashes what they decode to, bounded by the record's Size (see
// WithinSize);
// returns how many decoded bytes were written. A stream that fails to
// decode fails the file as a failed write does.
std::int64_t DiskThread::StoreDecoded(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  const Downloadable& r = *f.record;
  const std::int64_t before = a.bytes;
  auto write = [&a, &f, &r](std::string_view out) -> Status {
    const auto n = static_cast<std::int64_t>(out.size());
    if (Status within = WithinSize(f, r.Size, a.bytes + n); !within) return within;
    if (a.digest) a.digest->Update(out);
    if (Status written = WriteAll(a.temp.fd.get(), out, r.Path); !written) return written;
    a.bytes += n;
    return {};
  };
  const double began = costs_ ? ThreadCpuSeconds() : 0;
  const std::int64_t fed_before = a.fed;
  for (const iovec& piece : a.queued) {
    const std::string_view in(static_cast<const char*>(piece.iov_base), piece.iov_len);
    a.compressed_digest->Update(in);
    a.fed += static_cast<std::int64_t>(in.size());
    if (Status fed = a.decoder->Feed(in, write); !fed) {
      a.FailWrites(fed.error());
      break;
    }
  }
  a.queued.clear();
  if (costs_) {
    costs_->Decoded(a.fed - fed_before, ThreadCpuSeconds() - began);
    DecoderMemory(a, static_cast<std::int64_t>(a.decoder->MemoryUse()));
  }
  return a.bytes - before;
}

void DiskThread::DecoderMemory(FileAttempt& a, std::int64_t now) {
  if (!costs_ || a.decoder_memory == now) return;
  costs_->DecoderMemory(a.decoder_memory, now);
  a.decoder_memory = now;
}

}  // namespace tb
