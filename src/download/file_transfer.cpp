#include "download/file_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/fs_error.h"

namespace tb {
namespace {

std::optional<StreamingHasher> DigestFor(const Downloadable& record) {
  if (auto kind = record.CheckedDigest()) return StreamingHasher(*kind);
  return std::nullopt;
}

}  // namespace

void FileAttempt::FailWrites(Error error) {
  write_error = std::move(error);
  write_failed.store(true, std::memory_order_relaxed);
}

void FileAttempt::StartOver(const Downloadable& record) {
  if (compressed) {
    decoder = std::make_unique<LzmaStream>();
    compressed_digest.emplace(DigestKind::kSha1);
  }
  digest = DigestFor(record);
  bytes = carried = fed = 0;
}

Status FileAttempt::Verify(const Downloadable& r) {
  if (compressed) {
    if (!compressed_digest || !decoder) return Fail(r.Path + ": nothing was decoded");
    if (compressed_digest->FinishHex() != r.Lzma->Sha1) {
      return Fail(r.Path + ": compressed download does not match the expected sha1 digest");
    }
    if (Status ended = decoder->Finish(); !ended) {
      return Fail(r.Path + ": " + ended.error().text());
    }
  }
  const std::optional<DigestKind> kind = r.CheckedDigest();
  if (!kind || !digest || digest->FinishHex() == r.Expected(*kind)) return {};
  return Fail(r.Path + ": downloaded file does not match the expected " +
              (*kind == DigestKind::kSha1 ? "sha1" : "sha256") + " digest");
}

void FileTransfer::BeginAttempt(bool compressed, std::uint64_t resume_from) {
  retried = attempt != nullptr;
  attempt = std::make_unique<FileAttempt>(compressed, resume_from);
  again = false;
}

Status WithinSize(const FileTransfer& f, std::int64_t size, std::int64_t bytes) {
  const std::string& path = f.record->Path;
  if (size > 0) {
    if (bytes <= size) return {};
    return Fail(path + ": longer than the " + std::to_string(size) + " bytes the manifest gives");
  }
  if (bytes <= f.unsized_bound) return {};
  return Fail(path + ": longer than " + std::to_string(f.unsized_bound) +
              " bytes with no size in the manifest");
}

void FileEnds::EndAttempt(FileTransfer& f, Status outcome, bool interrupted) {
  FileAttempt& a = *f.attempt;
  if (a.ended || f.again) return;
  if (a.write_error) outcome = Fail(*a.write_error);
  const bool transferred = static_cast<bool>(outcome);
  outcome = VerifyAndClose(f, std::move(outcome));
  bool again = !outcome && (a.compressed || (transferred && a.carried > 0));
  // A partial whose last response failed in a way that may pass stays for
  // the next start, even one this start never opened.
  f.keep_partial = !again && !f.partial.empty() && !outcome && interrupted && !a.write_error;
  // No fsync: every start checks the digests of the installed files again,
  // so a file lost to a crash is fetched again, and thousands of syncs
  // would cost more than the downloads.
  if (a.made) outcome = PlaceOrRemove(f, std::move(outcome));
  if (a.partial_lost) {
    // Its bytes are no longer where they were written: fetched again,
    // whole and beside its destination, when a round follows.
    f.partial.clear();
    again = again || !f.retried;
  }
  if (again) {
    // The attempt stays as it is until the round is over (the disk thread
    // may still hold its address); the next round makes a fresh one.
    f.again = true;
    return;
  }
  a.ended = true;
  Report(f, std::move(outcome), a.bytes, a.compressed);
}

void FileEnds::EndUnfetched(FileTransfer& f, Status failure) { Report(f, std::move(failure), 0); }

void FileEnds::ReportStored(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  observer_.BytesStored(bytes);
}

void FileEnds::ReportTimeLeft(double seconds) {
  std::lock_guard lock(mutex_);
  observer_.TimeLeft(seconds);
}

Status FileEnds::VerifyAndClose(FileTransfer& f, Status outcome) {
  FileAttempt& a = *f.attempt;
  const std::string& path = f.record->Path;
  if (outcome) outcome = a.Verify(*f.record);
  // The dictionary goes as soon as the file ends.
  a.decoder.reset();
  if (Status closed = a.temp.fd.Close(path); !closed && outcome) outcome = std::move(closed);
  return outcome;
}

Status FileEnds::PlaceOrRemove(FileTransfer& f, Status outcome) {
  const Downloadable& r = *f.record;
  // The directory is not held from the file's creation, so that the
  // directories open stay few (see TreeDirs::OpenParent).
  Result<FileDir> dir = dirs_.OpenParent(r.Path);
  if (!dir && outcome) outcome = Fail(dir.error());
  if (!f.partial.empty()) {
    // Only the file that was written and verified goes into the tree.
    if (outcome && !partials_.Holds(f.partial)) {
      f.attempt->partial_lost = true;
      outcome = Fail(r.Path + ": its partial download was replaced");
    }
    if (outcome) outcome = partials_.MoveInto(f.partial, dir->fd, dir->name, r.Path, r.Executable);
    if (!outcome && !f.keep_partial) partials_.Remove(f.partial);
    return outcome;
  }
  const char* temp = f.attempt->temp.path.c_str();
  if (outcome && ::renameat(dir->fd, temp, dir->fd, dir->name.c_str()) != 0) {
    outcome = Fail(FsError("rename", r.Path, errno));
  }
  if (!outcome && dir) ::unlinkat(dir->fd, temp, 0);
  return outcome;
}

void FileEnds::Report(FileTransfer& f, Status outcome, std::int64_t bytes, bool compressed) {
  std::lock_guard lock(mutex_);
  if (outcome) {
    if (compressed) observer_.CameCompressed(*f.record);
    observer_.FileDone(*f.record, bytes, ++done_, total_);
  } else {
    observer_.FileFailed(*f.record, outcome.error());
  }
  f.outcome = std::move(outcome);
}

}  // namespace tb
