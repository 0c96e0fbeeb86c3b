#include "base/own_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/beneath.h"
#include "base/fs_error.h"

namespace tb {
namespace {

// What a file that is not a regular one is, for texts.
std::string KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

bool Writes(OwnAccess access) { return access != OwnAccess::kRead; }

// Why a regular file must not be used with `access`, or empty: a file whose
// bytes will change must be ours alone.
std::string Refusal(const struct stat& st, OwnAccess access) {
  if (!S_ISREG(st.st_mode)) return KindOf(st);
  if (!Writes(access)) return "";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  if (st.st_uid != ::geteuid()) return "a file of another user";
  return "";
}

OwnFile Other(const struct stat& st, std::string what) {
  OwnFile file;
  file.found = OwnFound::kOther;
  file.st = st;
  file.what = std::move(what);
  return file;
}

int OpenFlags(OwnAccess access) {
  const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (access) {
    case OwnAccess::kRead:
      return O_RDONLY | common;
    case OwnAccess::kAppend:
      return O_RDWR | O_APPEND | O_CREAT | common;
    case OwnAccess::kReadWrite:
      return O_RDWR | O_CREAT | common;
  }
  return O_RDONLY | common;
}

// Where the elements below the launcher directory begin in `path`: the
// offset after the slash that precedes the last `below` elements, or 0.
std::size_t SplitAt(std::string_view path, int below) {
  std::size_t end = path.size();
  for (int i = 0; i < below; ++i) {
    const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return 0;
    end = slash;
  }
  return end + 1;
}

// What comes before the last `below` elements of a path, opened (following
// a link), and the rest.
struct Anchor {
  UniqueFd fd;      // nothing: the current directory
  std::string rel;  // the elements below it
  int error = 0;    // the errno of a failed open
  int dir() const { return fd ? fd.get() : AT_FDCWD; }
};

Anchor OpenAnchor(const std::string& path, int below) {
  const std::size_t split = SplitAt(path, below);
  Anchor anchor;
  anchor.rel = path.substr(split);
  if (split == 0) return anchor;
  const std::string top = split == 1 ? "/" : path.substr(0, split - 1);
  anchor.fd.reset(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!anchor.fd) anchor.error = errno;
  return anchor;
}

}  // namespace

bool IsOursToWrite(const struct stat& st) { return Refusal(st, OwnAccess::kReadWrite).empty(); }

Result<OwnFile> OpenOwnFileAt(int dir, std::string_view rel, OwnAccess access,
                              std::string_view shown, OwnMode mode) {
  const std::size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  UniqueFd parent;
  if (slash != std::string_view::npos) {
    parent = OpenBeneath(dir, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!parent) {
      if (errno == ENOENT && !Writes(access)) return OwnFile{};
      // A link where a directory belongs is not a directory to go through.
      return Fail(FsError("stat", shown, errno == ELOOP ? ENOTDIR : errno));
    }
  }
  const int at = parent ? parent.get() : dir;

  struct stat before {};
  bool stood = true;
  if (::fstatat(at, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(FsError("stat", shown, errno));
    if (!Writes(access)) return OwnFile{};
    stood = false;
  }
  if (stood) {
    if (std::string refused = Refusal(before, access); !refused.empty()) {
      return Other(before, std::move(refused));
    }
  }

  const mode_t perms = mode == OwnMode::kExecutable ? 0777 : 0666;
  UniqueFd fd;
  do {
    fd.reset(::openat(at, name.c_str(), OpenFlags(access), perms));
  } while (!fd && errno == EINTR);
  if (!fd) {
    // Something else was put there between the look and the open.
    if (errno == ELOOP) return Other(before, "a symbolic link");
    if (errno == ENXIO) return Other(before, "a FIFO");
    if (errno == ENOENT && !Writes(access)) return OwnFile{};
    return Fail(FsError("open", shown, errno));
  }
  OwnFile file;
  if (::fstat(fd.get(), &file.st) != 0) return Fail(FsError("stat", shown, errno));
  if (stood && (file.st.st_dev != before.st_dev || file.st.st_ino != before.st_ino)) {
    return Other(file.st, "a file that changed while it was opened");
  }
  if (std::string refused = Refusal(file.st, access); !refused.empty()) {
    return Other(file.st, std::move(refused));
  }
  file.found = OwnFound::kFile;
  file.fd = std::move(fd);
  return file;
}

Result<OwnFile> OpenOwnFile(const std::string& path, int below, OwnAccess access, OwnMode mode) {
  const Anchor anchor = OpenAnchor(path, below);
  if (anchor.error != 0) {
    // No launcher directory yet: nothing of ours is there.
    if (anchor.error == ENOENT && !Writes(access)) return OwnFile{};
    return Fail(FsError("stat", path, anchor.error));
  }
  return OpenOwnFileAt(anchor.dir(), anchor.rel, access, path, mode);
}

UniqueFd OpenOwnDir(int dir, std::string_view rel, bool make) {
  // A failure to make them shows in the open that follows, with its errno.
  if (make) (void)MakeDirsBeneath(dir, rel, rel);
  return OpenBeneath(dir, rel, O_RDONLY | O_DIRECTORY);
}

UniqueFd OpenOwnDir(const std::string& path, int below, bool make) {
  const Anchor anchor = OpenAnchor(path, below);
  if (anchor.error != 0) {
    errno = anchor.error;
    return {};
  }
  return OpenOwnDir(anchor.dir(), anchor.rel, make);
}

Result<std::string> ReadOwnBytes(int fd, std::size_t limit, std::string_view shown, off_t from) {
  std::string content;
  char buf[64 * 1024];
  while (content.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - content.size());
    const ssize_t n = ::pread(fd, buf, want, from + static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FsError("read", shown, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Result<OwnBytes> ReadOwnFile(const std::string& path, int below, std::size_t limit) {
  Result<OwnFile> file = OpenOwnFile(path, below, OwnAccess::kRead);
  if (!file) return Fail(file.error());
  OwnBytes read;
  read.found = file->found;
  read.st = file->st;
  if (file->found == OwnFound::kOther) read.why = "it is " + file->what;
  if (file->found != OwnFound::kFile) return read;
  Result<std::string> content = ReadOwnBytes(file->fd.get(), limit + 1, path);
  if (!content) return Fail(content.error());
  if (content->size() > limit) {
    read.found = OwnFound::kOther;
    read.why = "longer than " + std::to_string(limit) + " bytes";
    return read;
  }
  read.bytes = std::move(*content);
  return read;
}

}  // namespace tb
