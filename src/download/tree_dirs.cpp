/*
 * Makes and opens the parent directories of a run's files. Locate splits a path into its root and
 * the part below it; MakeParent opens the root and makes what is missing, and OpenParent then
 * reaches the directory from the root's descriptor. OpenParent does not open a root itself, so
 * MakeParent has to come first. made_ spares making a directory twice, while recent_ and cached_
 * together form a least-recently-used cache of open directories.
 */
#include "download/tree_dirs.h"

#include <fcntl.h>

#include <cerrno>

#include "base/beneath.h"
#include "base/fs_error.h"
#include "base/paths.h"

namespace tb {

TreeDirs::TreeDirs(const std::vector<std::string>& roots) {
  roots_.reserve(roots.size());
  for (const std::string& root : roots) roots_.push_back(Root{.path = CleanPath(root)});
}

TreeDirs::Place TreeDirs::Locate(const std::string& path) {
  Place place;
  place.clean = CleanPath(path);
  for (Root& root : roots_) {
    // Strictly below: a file at the root itself has no directory in it.
    if (place.clean == root.path || !IsWithin(root.path, place.clean)) continue;
    // With nested roots the longest wins: /a/b/c/f lies under /a/b, not /a. The pointer stays
    // valid because roots_ does not change after construction.
    if (place.root == nullptr || root.path.size() > place.root->path.size()) place.root = &root;
  }
  if (place.root == nullptr) return place;
  const std::string& root = place.root->path;
  place.rel_start = root == "." ? 0 : root == "/" ? 1 : root.size() + 1;
  const std::size_t slash = place.clean.rfind('/');
  // For root /srv/game, rel_start is 10: /srv/game/mods/x has its last slash at 14, so its
  // directory part is mods, while /srv/game/x has it at 9, before rel_start, and the directory
  // part is empty.
  place.dir_end = slash == std::string::npos || slash < place.rel_start ? place.rel_start : slash;
  return place;
}

Status TreeDirs::OpenRoot(Root& root) {
  if (!root.tried) {
    root.tried = true;
    auto open = [&] {
      const int fd = ::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Saved before reset, which may change errno.
      const int err = errno;
      root.fd.reset(fd);
      return err;
    };
    int err = open();
    // A first install: the root is made like any directory by path, where a
    // link is followed as it is for the root itself.
    if (!root.fd && err == ENOENT) {
      if (Status made = MakeDirs(root.path); !made) {
        root.error = made.error();
      } else {
        err = open();
      }
    }
    // An error from MakeDirs is already set and is kept, as it tells more than the first ENOENT.
    if (!root.fd && !root.error) root.error = FsError("open", root.path, err);
  }
  if (root.error) return Fail(*root.error);
  return {};
}

Status TreeDirs::MakeParent(const std::string& path) {
  Place place = Locate(path);
  if (place.root == nullptr) {
    std::string dir = ParentDir(path);
    if (made_.contains(dir)) return {};
    if (Status made = MakeDirs(dir); !made) return made;
    made_.insert(std::move(dir));
    return {};
  }
  if (Status opened = OpenRoot(*place.root); !opened) return opened;
  if (place.dir_end == place.rel_start) return {};  // directly in the root
  std::string dir = place.clean.substr(0, place.dir_end);
  if (made_.contains(dir)) return {};
  // A view into dir, so dir may be moved into made_ only after its last use. A failure returns
  // before that insert, and the next file tries again.
  const std::string_view rel = std::string_view(dir).substr(place.rel_start);
  if (Status made = MakeDirsBeneath(place.root->fd.get(), rel, dir); !made) return made;
  made_.insert(std::move(dir));
  return {};
}

Result<FileDir> TreeDirs::OpenParent(const std::string& path) {
  Place place = Locate(path);
  // The default fd, AT_FDCWD, makes the whole path resolve as it would by path.
  if (place.root == nullptr) return FileDir{.name = path};
  const Root& root = *place.root;
  if (root.error) return Fail(*root.error);
  if (!root.fd) return Fail(FsError("open", path, EBADF));  // MakeParent was skipped
  std::string name(BaseName(place.clean));
  if (place.dir_end == place.rel_start) return FileDir{root.fd.get(), std::move(name)};
  std::string dir = place.clean.substr(0, place.dir_end);
  if (auto it = cached_.find(dir); it != cached_.end()) {
    // splice relinks the node without moving it in memory, so the iterators and the key views in
    // cached_ stay valid.
    recent_.splice(recent_.begin(), recent_, it->second);
    return FileDir{it->second->second.get(), std::move(name)};
  }
  const std::string_view rel = std::string_view(dir).substr(place.rel_start);
  UniqueFd fd = OpenBeneath(root.fd.get(), rel, O_DIRECTORY | O_RDONLY);
  if (!fd) return Fail(FsError("open", path, errno));
  const int dir_fd = fd.get();
  recent_.emplace_front(std::move(dir), std::move(fd));
  // The key is a view of the string inside the list node, so the node has to exist first.
  cached_.emplace(recent_.front().first, recent_.begin());
  if (recent_.size() > kCachedDirs) {
    // The map entry goes before the node that holds its key's text. The 17th directory pushes out
    // the least recently used, never the one just put in front.
    cached_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return FileDir{dir_fd, std::move(name)};
}

}  // namespace tb
