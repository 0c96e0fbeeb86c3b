// Large files of a download run are written in a directory of their own,
// outside every managed tree, so that a start that ends before they are whole
// (its window closed, a signal, its retries used up) leaves their bytes for
// the next start to continue instead of fetching them again from zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "install/downloadable.h"

namespace tb {

// Files of this Size or more are written in the partial directory.
inline constexpr std::int64_t kMinPartialBytes = 1 << 20;
// A partial older than this (by its modification time) is never continued.
inline constexpr std::chrono::hours kMaxPartialAge{7 * 24};

// The partial directory of one download run. Every file in it is named by
// PartialName and reached from the directory's descriptor, never through a
// link. Not thread-safe: used by one thread at a time (the run sets up and
// cleans on its calling thread, its disk thread writes and moves the files
// in between).
class PartialDir {
 public:
  // Opens the directory at `path` (a link there is not followed); when it is
  // missing and `make`, makes it first (its parent must exist). A directory
  // that cannot be opened leaves the run without partials: its large files
  // are then written beside their destinations, as the others are.
  PartialDir(const std::string& path, bool make);

  bool Usable() const { return static_cast<bool>(fd_); }

  // The bytes kept in `name` by an earlier start that a file of `size` bytes
  // can continue from: 0 when there is none, and when what stands there is
  // no regular file, is not shorter than `size` or is older than
  // kMaxPartialAge, which is then removed.
  std::uint64_t KeptBytes(const std::string& name, std::int64_t size);

  // Opens `name` for reading and writing, made with mode 0777 (`executable`)
  // or 0666 less the umask when missing. Fails with "open <dir>/<name>: …".
  Result<UniqueFd> Open(const std::string& name, bool executable);

  // Puts the whole, verified file `name` at `dest_name` resolved against
  // `dest_dir`: renamed when both lie on one file system; otherwise copied
  // into a temporary file beside the destination that is then renamed over
  // it, and `name` removed. `shown` names the destination in errors
  // ("rename <shown>: …", "open <shown>: …", "write <shown>: …").
  Status MoveInto(const std::string& name, int dest_dir, const std::string& dest_name,
                  const std::string& shown, bool executable);

  // Removes `name`, best effort.
  void Remove(const std::string& name);

  // Removes every entry of the directory but those named in `keep` that are
  // younger than kMaxPartialAge. Failures are ignored: the clean-up of the
  // partials is no part of a run's outcome.
  void Clean(const std::unordered_set<std::string>& keep);

 private:
  std::string path_;
  UniqueFd fd_;
};

// The name of the partial of `record` in a partial directory: its expected
// digest and a hash of its Path ("<digest>-<16 hex digits>"), a fixed-length
// name that no input can turn into a path. "" when the record is smaller
// than kMinPartialBytes or has no digest of lower-case hex of the right
// length: a file that cannot be verified is never continued.
std::string PartialName(const Downloadable& record);

// Feeds the first `bytes` bytes of the open file `fd` to `hasher`. Fails
// with "read <shown>: …", or when the file is shorter.
Status HashPrefix(int fd, std::uint64_t bytes, StreamingHasher& hasher, const std::string& shown);

}  // namespace tb
