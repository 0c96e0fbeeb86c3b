// Large files of a download run are written in a directory of their own,
// outside every managed tree, so that a start that ends before they are whole
// (its window closed, a signal, its retries used up) leaves their bytes for
// the next start to continue instead of fetching them again from zero.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "base/own_file.h"
#include "install/downloadable.h"

namespace tb {

// Files of this Size or more are written in the partial directory.
inline constexpr std::int64_t kMinPartialBytes = 1 << 20;
// A partial older than this (by its modification time) is never continued.
inline constexpr std::chrono::hours kMaxPartialAge{7 * 24};

// The partial directory of one download run. Every file in it is named by
// PartialName and reached from the directory's descriptor as an own file
// (see base/own_file.h): never through a link, and written only when it is
// a regular file with one link that belongs to this process's user. The
// name is predictable, so whatever else stands there is removed or, when it
// cannot be, not used: the file is then written without a partial. Not
// thread-safe: used by one thread at a time (the run sets up and cleans on
// its calling thread, its disk thread writes and moves the files in
// between).
class PartialDir {
 public:
  // Opens the directory at `path` (PartialDir's path in the launcher
  // directory: its last kPartialDirDepth elements are reached without
  // following a link); when it is missing and `make`, makes it, and the
  // directories above it below the launcher directory, first. A directory
  // that cannot be opened leaves the run without partials: its large files
  // are then written beside their destinations, as the others are.
  PartialDir(const std::string& path, bool make);

  bool Usable() const { return static_cast<bool>(fd_); }

  // The bytes kept in `name` by an earlier start that a file of `size` bytes
  // can continue from, or none when `name` cannot be used at all:
  // - 0 when nothing stands there;
  // - a file of ours (regular, one link, this user's) shorter than `size`
  //   and younger than kMaxPartialAge: its size; otherwise it is removed: 0;
  // - anything else (a link, a FIFO, a hard link to a file elsewhere,
  //   another user's file, a directory) is removed (an empty directory
  //   too), never opened: 0; when it cannot be removed (a directory that is
  //   not empty), none, and the file is to be written without a partial.
  std::optional<std::uint64_t> KeptBytes(const std::string& name, std::int64_t size);

  // Opens `name` for reading and writing, made with mode 0777 (`executable`)
  // or 0666 less the umask when missing. The file that the run first opens
  // or keeps under `name` is the only one it opens under it afterwards.
  // Fails with "open <dir>/<name>: …", or "open <dir>/<name>: it is <what>"
  // when something else stands there (see OpenOwnFileAt), or "... it was
  // replaced" when another file of ours does.
  Result<UniqueFd> Open(const std::string& name, bool executable);

  // Whether `name` still names the file that the run opened under it.
  bool Holds(const std::string& name) const;

  // Puts the whole, verified file `name` at `dest_name` resolved against
  // `dest_dir`: renamed when both lie on one file system; otherwise copied
  // into a temporary file beside the destination that is then renamed over
  // it, and `name` removed. The caller checks Holds first; the copy reads
  // only the file that the run wrote. `shown` names the destination in
  // errors ("rename <shown>: …", "open <shown>: …", "write <shown>: …").
  Status MoveInto(const std::string& name, int dest_dir, const std::string& dest_name,
                  const std::string& shown, bool executable);

  // Removes `name` (an empty directory too), best effort.
  void Remove(const std::string& name);

  // Removes every entry of the directory but those named in `keep` that are
  // younger than kMaxPartialAge. Failures are ignored: the clean-up of the
  // partials is no part of a run's outcome.
  void Clean(const std::unordered_set<std::string>& keep);

 private:
  // A file's identity on its file system.
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };

  // Opens `name` as an own file with `access`: only the file recorded
  // under it, or, when none is, records the one opened.
  Result<UniqueFd> OpenOurs(const std::string& name, OwnAccess access, OwnMode mode);

  std::string path_;
  UniqueFd fd_;
  std::unordered_map<std::string, FileId> ours_;  // what the run opened or kept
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
