// The installation check: brings one installed tree into line with the entries
// a manifest lists for it. Listed directories are created, missing or damaged
// files are returned for download, intact executable files get their bits, and
// every non-directory under the root that nobody listed is removed.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "install/downloadable.h"
#include "install/tree_check.h"

namespace tb {

// Checks the tree under params.root against `entries`, taken in the given
// order, and returns the files to download, in the order they were found.
//
// The root is resolved once by path (it may be a link to a directory); all
// below it is reached from its descriptor and never through a link.
//
// Per entry: the joined path must lie within the root (else the check fails
// with `entry path "<path>" leads outside the install root`) and be a name the
// file system can hold (else `entry path "<path>" holds a control character`,
// `... has an element longer than 255 bytes` or `... is longer than 4095
// bytes`, counting the absolute joined path), the path quoted with QuoteText;
// a "directory" entry is created with its parents, a link in its way replaced
// by a directory; a file-type entry is damaged when missing, when a link,
// FIFO, socket or device stands there, or when its digest differs from
// file.Expected(params.digest), compared byte for byte (only a regular file
// is read; a directory or an unreadable file has the empty digest, and a
// directory is never removed; a digest from params.prehashed stands in for
// reading the file when that entry expected the same digest then and the
// file's identity is unchanged), and an intact executable one gets 0777 less
// the umask on the descriptor that was hashed; any other type only protects
// its path. A damaged file is returned as its entry's record with Path joined
// under the root (Executable kept only when the check handles executables).
// Then the prune walk (see PruneWalk) removes every unlisted non-directory
// under the root, depth first in byte order, handing "File / dir <path>
// should not exist. Removing it." to `removed` before each removal.
//
// Fails with the first failing directory creation, refused entry or chmod
// (no later entry is looked at and nothing is pruned; what earlier entries
// did stays), or with the walk's failure ("lstat <root>: no such file or
// directory" for a missing root; "open", "lstat", "remove" for a listing,
// status or removal failure). Digests are computed on several threads, but
// every effect and result is that of the one-entry-at-a-time order. Must not
// run twice at once on overlapping trees.
Result<std::vector<Downloadable>> RunInstallationCheck(const CheckParams& params,
                                                       const std::vector<ManifestEntry>& entries,
                                                       const LineSink& removed);

}  // namespace tb
