#include "download/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/file.h"
#include "base/fs_error.h"

namespace tb {

// A file is open only while a response delivers, so the files open at once
// are bounded by the transfers live at once, not by the run's size.
std::int64_t FileWriter::Open(FileTransfer& f, std::uint64_t offset) {
  FileAttempt& a = *f.attempt;
  const Downloadable& r = *f.record;
  if (a.write_error) return 0;
  if (!a.temp.fd) {
    Status opened;
    {
      std::lock_guard lock(shared_);
      opened = OpenFile(f);
    }
    if (!opened) {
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
Status FileWriter::OpenFile(FileTransfer& f) {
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

void FileWriter::Close(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  if (Status closed = a.temp.fd.Close(f.record->Path); !closed && !a.write_error) {
    a.FailWrites(closed.error());
  }
}

std::int64_t FileWriter::Store(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
  if (a.queued.empty() || a.write_error) {
    a.queued.clear();
    return 0;
  }
  return a.compressed ? StoreDecoded(f) : StorePlain(f);
}

// Writes and hashes the queued pieces of `f`'s plain body; returns how many
// bytes were written.
std::int64_t FileWriter::StorePlain(FileTransfer& f) {
  FileAttempt& a = *f.attempt;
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
// WithinSize); returns how many decoded bytes were written. A stream that fails to
// decode fails the file as a failed write does.
std::int64_t FileWriter::StoreDecoded(FileTransfer& f) {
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

void FileWriter::End(FileTransfer& f, Status outcome, bool interrupted) {
  ReportStored(Store(f));
  DecoderMemory(*f.attempt, 0);  // the decoder goes with the file's end
  std::lock_guard lock(shared_);
  ends_.EndAttempt(f, std::move(outcome), interrupted);
  ++ended_;
  ended_cv_.notify_all();
}

bool FileWriter::WaitEnded(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_);
  return ended_cv_.wait_until(lock, deadline, [&] { return ended_ >= n; });
}

void FileWriter::DecoderMemory(FileAttempt& a, std::int64_t now) {
  if (!costs_ || a.decoder_memory == now) return;
  costs_->DecoderMemory(a.decoder_memory, now);
  a.decoder_memory = now;
}

}  // namespace tb
