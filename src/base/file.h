// Files read, written and replaced whole, and descriptors that close
// themselves. Every path is resolved against a directory descriptor (or
// AT_FDCWD: relative to the current directory, or absolute), so that callers
// can pin the directory they work in. Errors read "<op> <path>: <reason>"
// (see fs_error.h) and name the path the caller gave. Every descriptor made
// here is close-on-exec.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// Owns one descriptor and closes it when it goes, on every path. Move-only.
// Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  // Holds nothing (-1).
  UniqueFd() = default;
  // Takes `fd` over; -1 (or any negative value) means nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // True while a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; holds nothing afterwards.
  int release();
  // Closes what was held (an error of that close is dropped) and holds `fd`.
  void reset(int fd = -1);
  // Closes now and holds nothing afterwards, the descriptor released even
  // when the close fails. A failed close may mean written data was lost; it
  // is reported as "close <path>: <reason>". Holding nothing is success.
  [[nodiscard]] Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// The whole content of the file at `path`, resolved against `dir`. Fails with
// "open <path>: …" when it cannot be opened and "read <path>: …" when a read
// fails ("read <path>: is a directory" for a directory). Interrupted calls are
// retried. Thread-safe.
[[nodiscard]] Result<std::string> ReadFile(int dir, const std::string& path);

// Writes every byte of `bytes` to `fd`. Fails with "write <path>: …", where
// `path` only names the file in the text; a write that takes nothing of a
// non-empty request counts as a full device. Interrupted calls are retried.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// Writes every byte of `pieces`, in order, with as few writev calls as the
// kernel allows (at most IOV_MAX pieces each); empty pieces are skipped.
// `pieces` is used up: its entries are changed. Failures as above.
[[nodiscard]] Status WriteAll(int fd, std::span<iovec> pieces, std::string_view path);

// A file just created, open for writing, and its path.
struct TempFile {
  UniqueFd fd;
  std::string path;  // in the same form as the path it was made for
};

// Creates a new, empty file beside `path` (in the same directory, resolved
// against `dir`), named ".<base name>.tb-part-XXXXXX" with the base name cut
// to its first 200 bytes (so that the name stays within 255 bytes) and six
// random letters or digits. The marker lets a later check recognise and
// remove the leftover of a killed process. The file gets `mode` less the
// umask and is never something that stood there before (O_EXCL); a name
// taken is tried again, up to 100 times. Fails with "open <shown>: …", where
// `shown` defaults to `path` (a caller that resolves a base name against a
// directory descriptor names the whole path), never the temporary name.
// Thread-safe: each thread draws its names from its own generator.
[[nodiscard]] Result<TempFile> CreateTempBeside(int dir, std::string_view path, mode_t mode,
                                                std::string_view shown = {});

// Removes, best effort, what a killed process left of CreateTempBeside's
// temporary files for `path` (resolved against `dir`): the non-directories
// beside it named ".<base name, cut as there>.tb-part-" and six letters or
// digits. A link is removed itself, never followed; temporaries of other
// names stay; failures are ignored. Must not run while `path` is being
// replaced (by this or another process).
void RemoveTempsBeside(int dir, std::string_view path);

// Replaces the file at `path` (resolved against `dir`) with `bytes` in one
// step: the bytes go to a file made by CreateTempBeside with mode 0666, are
// flushed to disk and renamed over `path`, then the directory is flushed
// (best effort). A symbolic link at `path` is replaced, not written through.
// A crash never leaves half a file at `path`; a failure keeps the old copy
// and removes the temporary file. Fails with "open <path>: …",
// "write <path>: …" (a failed flush included) or "rename <path>: …".
// Thread-safe for distinct paths.
[[nodiscard]] Status ReplaceFile(int dir, const std::string& path, std::string_view bytes);

// The steps of ReplaceFile that a test may make fail.
enum class ReplaceStep { kWrite, kRename };
// For tests: makes each ReplaceFile step fail as if the system call had set
// the errno value that `fault` returns for it (0: the step runs as usual);
// nullptr, the default, injects nothing. Set it only while no ReplaceFile
// runs.
using ReplaceFault = int (*)(ReplaceStep step);
void SetReplaceFaultForTesting(ReplaceFault fault);

}  // namespace tb
