// The prune walk of the installation check: removes what nobody listed from
// an install root, through descriptors, so that a link swapped in while it
// runs cannot send it outside the tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/lines.h"

namespace tb {

// The joined paths that the manifest lists; they stay.
using PathSet = std::unordered_set<std::string_view>;

// Called with a directory's path after its status was taken and before it is
// opened. Tests use it to change the tree at that very moment.
using WalkHook = std::function<void(const std::string& path)>;

// Removes every non-directory under `root` whose path is not in `expected`,
// visiting depth first, a directory before its contents, names in byte order,
// and handing "File / dir <path> should not exist. Removing it." to `removed`
// before each removal. Directories are never removed; a link is removed
// itself, never followed.
//
// `root_fd` is the root's descriptor when the caller holds one (-1 when not):
// the root is then not looked up again. Without one, the root is opened by
// path (a link to a directory is followed, as the root may be one), and a
// non-directory there is a stray entry like any other. Below the root every
// directory is opened from its parent's descriptor with O_NOFOLLOW, listed
// from that descriptor, and its strays removed relative to it; at most a
// bounded number of directory descriptors is open, however deep the tree.
//
// Fails with "lstat <root>: <reason>" when the root is missing, "open <path>:"
// or "readdir <path>:" when a directory cannot be opened or listed (a link
// swapped in for a directory cannot be opened), "lstat <path>:" when an
// entry's status cannot be taken, and "remove <path>:" when a removal fails;
// an entry that vanished meanwhile counts as removed. Not thread-safe.
Status PruneWalk(const std::string& root, int root_fd, const PathSet& expected,
                 const LineSink& removed, const WalkHook& before_open = {});

}  // namespace tb
