#include "install/prune_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {
namespace {

// Directory descriptors the walk keeps open at most. Deeper down, the
// descriptors of the directories nearest the root are closed, and reopened
// from their child ("..") when the walk climbs back, their identity checked.
constexpr std::size_t kOpenDirectories = 32;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the directory open at `fd` (without "." and ".."), in
// ascending byte order. The listing reads a duplicate, so `fd` stays usable.
Result<std::vector<std::string>> ListSorted(int fd, const std::string& path) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(FsError("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail(FsError("open", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(FsError("readdir", path, err));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string's ordering compares bytes as unsigned char: byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// One directory on the walk's way down.
struct Frame {
  std::string path;
  UniqueFd fd;  // closed while the walk is far below it
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;  // the next name to visit
};

Result<Frame> OpenFrame(UniqueFd fd, std::string path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(FsError("open", path, errno));
  auto names = ListSorted(fd.get(), path);
  if (!names) return Fail(names.error());
  return Frame{std::move(path), std::move(fd), st.st_dev, st.st_ino, std::move(*names), 0};
}

// Reopens `parent` from its child's descriptor. The identity check makes
// sure it is the directory that was listed, whatever was renamed meanwhile.
Status Reopen(Frame& parent, const Frame& child) {
  UniqueFd fd(::openat(child.fd.get(), "..", kDirectoryFlags));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return Fail(FsError("open", parent.path, errno));
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    return Fail("open " + parent.path + ": moved while the walk was below it");
  }
  parent.fd = std::move(fd);
  return {};
}

// Handles `path`, a non-directory named `name` in the directory `dir`.
Status Visit(int dir, const std::string& name, const std::string& path, const PathSet& expected,
             const LineSink& removed) {
  if (expected.contains(path)) return {};
  if (removed) removed("File / dir " + path + " should not exist. Removing it.");
  // unlinkat removes a link itself, never its target. An entry that
  // vanished meanwhile is as good as removed.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(FsError("remove", path, errno));
  }
  return {};
}

}  // namespace

Status PruneWalk(const std::string& root, int root_fd, const PathSet& expected,
                 const LineSink& removed, const WalkHook& before_open) {
  UniqueFd top_fd(root_fd >= 0 ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                               : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd) {
    const int err = errno;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return Fail(FsError("lstat", root, errno));
    if (S_ISDIR(st.st_mode) || root_fd >= 0) return Fail(FsError("open", root, err));
    // A non-directory at the root (a link to one that cannot be opened
    // included) is a stray entry; its parent lies outside the tree, so it
    // goes by path.
    return Visit(AT_FDCWD, root, root, expected, removed);
  }

  std::vector<Frame> frames;
  std::size_t first_open = 0;  // frames below this index have their descriptor closed
  {
    auto frame = OpenFrame(std::move(top_fd), root);
    if (!frame) return Fail(frame.error());
    frames.push_back(std::move(*frame));
  }
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.names.size()) {
      Frame done = std::move(top);
      frames.pop_back();
      if (!frames.empty() && frames.size() - 1 < first_open) {
        if (auto reopened = Reopen(frames.back(), done); !reopened) return reopened;
        first_open = frames.size() - 1;
      }
      continue;
    }
    const std::string& name = top.names[top.next++];
    const std::string path = JoinPath({top.path, name});
    struct stat st;
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(FsError("lstat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto visited = Visit(top.fd.get(), name, path, expected, removed); !visited) {
        return visited;
      }
      continue;
    }
    if (before_open) before_open(path);
    // Opened from the descriptor that was listed, never through a link: a
    // link swapped in since the status was taken fails here.
    UniqueFd fd(::openat(top.fd.get(), name.c_str(), kDirectoryFlags));
    if (!fd) return Fail(FsError("open", path, errno));
    auto frame = OpenFrame(std::move(fd), path);
    if (!frame) return Fail(frame.error());
    frames.push_back(std::move(*frame));  // `top` is not used past this point
    if (frames.size() - first_open > kOpenDirectories) frames[first_open++].fd.reset();
  }
  return {};
}

}  // namespace tb
