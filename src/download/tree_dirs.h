// The directories the download run writes its files in. Below an install
// root they are reached from the root's descriptor, never through a symbolic
// link, so that a link placed or swapped in for a directory of the tree
// cannot make the run write outside it.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace tb {

// The directories a TreeDirs keeps open, besides the roots: the files of a
// run come directory by directory, so a few cover the directories being
// filled at once, and so few fit in the descriptors the transfers leave to
// the rest of the process (see MaxLiveTransfers). A file does not hold its
// directory open: the descriptors stay bounded by this, not by the files on
// the wire.
inline constexpr std::size_t kCachedDirs = 16;

// Where one file is created and renamed: `name` resolved against `fd`.
struct FileDir {
  int fd = AT_FDCWD;  // valid until the next call on the TreeDirs
  std::string name;   // the base name below a root; the whole path under none
};

// The directories of one download run. A path lies under the longest root it
// is strictly below (compared cleaned, see IsWithin); a path under no root is
// handled by path, as callers that name no root expect. Not thread-safe: one
// thread at a time (the run makes the directories first, then opens them on
// its disk thread).
class TreeDirs {
 public:
  explicit TreeDirs(const std::vector<std::string>& roots);

  // Makes the directory of `path` and each missing parent. Below a root: the
  // root is opened once, by path and following a link (players move the
  // launcher directory to another disk), made first by path when missing;
  // below it MakeDirsBeneath makes the rest, a link in the way replaced by a
  // directory. Under no root: MakeDirs by path. A directory made is not made
  // again in the run; a failure is tried again for the next file. Fails with
  // "mkdir <directory>: …", or "open <root>: …" for a root that cannot be
  // opened (every file below it then fails with that error).
  Status MakeParent(const std::string& path);

  // The directory of `path` to create and rename its file in. Below a root it
  // is opened with OpenBeneath from the root's descriptor: a link swapped in
  // for a directory since MakeParent fails the file ("open <path>: too many
  // levels of symbolic links") instead of leading out of the tree. The last
  // kCachedDirs directories used stay open, so that files of one directory
  // do not reopen it each; one let go of is opened again when asked for, so
  // a temporary file made in it is renamed in the directory now at its place
  // (failing when that is another one, never leaving the tree). Fails with
  // "open <path>: …". Call after MakeParent for `path`.
  Result<FileDir> OpenParent(const std::string& path);

 private:
  struct Root {
    std::string path;  // cleaned
    UniqueFd fd = UniqueFd();
    std::optional<Error> error = std::nullopt;  // why it could not be opened
    bool tried = false;
  };
  // Where a path lies: its root (null: none) and its cleaned form, in which
  // the part below the root starts at `rel_start` and its directory ends at
  // `dir_end` (equal to `rel_start` for a file directly in the root).
  struct Place {
    Root* root = nullptr;
    std::string clean;
    std::size_t rel_start = 0;
    std::size_t dir_end = 0;
  };

  Place Locate(const std::string& path);
  Status OpenRoot(Root& root);

  std::vector<Root> roots_;
  std::unordered_set<std::string> made_;  // directories made in this run
  // Directories opened, most recently used first, by their cleaned path.
  using Cached = std::pair<std::string, UniqueFd>;
  std::list<Cached> recent_;
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cached_;
};

}  // namespace tb
