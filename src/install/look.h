// What one file entry's path holds, looked at from below an install root:
// shared by the installation check and the hashing that runs ahead of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/digest.h"
#include "base/file.h"

namespace tb {

// The install root: resolved once by path, then used through its descriptor.
class Root {
 public:
  explicit Root(std::string path) : path_(std::move(path)) { Open(); }

  const std::string& path() const { return path_; }
  // The root's descriptor; -1 while there is no directory there to open.
  int fd() const { return fd_.get(); }
  // Why there is no descriptor (an errno value).
  int error() const { return error_; }

  // Makes the root when there is none yet, by path (its parents lie outside
  // the tree and may be links: players move the launcher directory), then
  // opens it. Fails with MakeDirs's error, or "open <root>: …".
  Status Make();

 private:
  void Open();

  std::string path_;
  UniqueFd fd_;
  int error_ = 0;
};

// What tells one state of a file from another without reading it: a file
// whose identity is unchanged still holds the bytes it held.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileIdentity& other) const;
};

// The identity in a file's status.
FileIdentity IdentityIn(const struct stat& st);

// The identity of the file open on `fd`; nothing when its status cannot be
// taken.
std::optional<FileIdentity> IdentityOf(int fd);

// What a file entry's path holds at the moment it is looked at.
struct Look {
  // Nothing there, or something no download may leave in place: a link, a
  // FIFO, a socket or a device. Damaged whatever the digests say.
  bool damaged = false;
  bool read = false;      // a regular file read to its end: `digest` is its own
  std::string digest;     // the empty text when the path could not be read
  FileIdentity identity;  // of a file that was read, as it was before reading
  UniqueFd fd;            // what was hashed, when asked to keep it
};

// Opens what stands at `rel` below the root ("" for the root itself) as
// LookAt does: without following a link and without waiting for a writer (a
// FIFO must not hold the start up). Nothing, with errno set, when it cannot.
// Thread-safe.
UniqueFd OpenLook(const Root& root, const std::string& rel);

// Whether a failure of OpenLook (its errno) means the entry's file is
// missing or must be replaced: nothing there, a link on the way or at the
// end, a socket.
bool MissingOrForeign(int error);

// Looks at the file `rel` below the root ("" for the root itself), and hashes
// it when it is a regular file. Only that file is ever read (see OpenLook),
// and its type is taken from the open descriptor. `keep` keeps the
// descriptor, so that bits are set on what was hashed. Thread-safe.
Look LookAt(const Root& root, const std::string& rel, DigestKind kind, bool keep);

// `joined` relative to `root` ("" for the root itself); `joined` lies within it.
std::string RelativeTo(const std::string& root, const std::string& joined);

}  // namespace tb
