/*
 * Opens and classifies what stands at a path below an install root. A Root holds the descriptor
 * from which paths are opened, or the errno that explains its absence. LookAt opens through
 * OpenLook, lets MissingOrForeign judge a failure, and hashes regular files from the same
 * descriptor. File identities let callers detect a change without reading again.
 */
#include "install/look.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/beneath.h"
#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {

Status Root::Make() {
  if (fd_) return {};
  if (Status made = MakeDirs(path_); !made) return made;
  Open();
  if (!fd_) return Fail(FsError("open", path_, error_));
  return {};
}

void Root::Open() {
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  error_ = fd_ ? 0 : errno;
}

// The change time matters beside the modification time: a program can set the latter back after a
// rewrite, but doing so updates the former.
bool FileIdentity::operator==(const FileIdentity& other) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
         same(ctime, other.ctime);
}

FileIdentity IdentityIn(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return IdentityIn(st);
}

UniqueFd OpenLook(const Root& root, const std::string& rel) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // The root itself is opened by path without following a link, so a linked root gives ELOOP here
  // although Root::Open accepts it.
  if (rel.empty()) return UniqueFd(::open(root.path().c_str(), kFlags));
  if (root.fd() >= 0) return OpenBeneath(root.fd(), rel, kFlags);
  // Callers read errno after a failed open, so the root's stored error is put back: a missing root
  // then counts as a missing file.
  errno = root.error();
  return UniqueFd();
}

bool MissingOrForeign(int error) {
  // A socket cannot be opened (ENXIO). Other failures (no permission, a file
  // where a directory belongs) leave the path unreadable: the empty digest.
  return error == ENOENT || error == ELOOP || error == ENXIO || error == EXDEV;
}

Look LookAt(const Root& root, const std::string& rel, DigestKind kind, bool keep) {
  Look look;
  UniqueFd fd = OpenLook(root, rel);
  if (!fd) {
    look.damaged = MissingOrForeign(errno);
    return look;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return look;
  if (S_ISREG(st.st_mode)) {
    look.digest = DescriptorDigest(fd.get(), kind);
    look.read = !look.digest.empty();
  } else if (!S_ISDIR(st.st_mode)) {
    look.damaged = true;
    return look;
  }
  // A directory cannot be read: its digest is the empty text, and it stays.
  if (keep) look.fd = std::move(fd);
  return look;
}

std::string RelativeTo(const std::string& root, const std::string& joined) {
  if (joined == root) return "";
  if (root == ".") return joined;
  // Drops the root and its slash: "/a/b" under "/a" skips 3 characters and gives "b", while the
  // root "/" is its own slash and skips 1.
  return joined.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace tb
