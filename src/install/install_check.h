// The installation check: brings one installed tree into line with the entries
// a manifest lists for it. Listed directories are created, missing or damaged
// files are returned for download, intact executable files get their bits, and
// every non-directory under the root that nobody listed is removed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "install/digest.h"
#include "install/downloadable.h"
#include "install/prune_walk.h"

namespace tb {

struct PrehashedFiles;

// One manifest entry as the check sees it: its type and the file it names,
// as the record that the check returns when that file must be downloaded.
// `file.Path` is relative to the install root; the expected digest stands in
// the field of the check's digest kind.
struct ManifestEntry {
  std::string type;  // "directory", one of the file types, or anything else
  Downloadable file;
};

// What differs between the checks of the three trees.
struct CheckParams {
  std::string root;                         // the install root
  bool create_root = false;                 // create the root first, ignoring failure
  std::vector<std::string> file_types;      // types whose files are hashed
  DigestKind digest = DigestKind::kSha256;  // the files' digest; its field holds the expected one
  bool handles_executables = false;         // set bits on intact executables, copy the flag
  // Threads that hash files at once: 0 for one per core, 1 for a strictly
  // sequential check. The outcome is the same for every value.
  unsigned hash_threads = 0;
  // Tests only: called by the prune walk between taking a directory's status
  // and opening it.
  WalkHook before_walk_open;
  // Files of this tree hashed ahead (see Prehash), or nullptr. Used only
  // when its root and digest kind are the check's.
  const PrehashedFiles* prehashed = nullptr;

  // Whether entries of `type` name files that the check hashes: one of
  // file_types, never "directory".
  bool HashesType(const std::string& type) const {
    return type != "directory" && std::ranges::find(file_types, type) != file_types.end();
  }
};

// One tree's check: its parameters and the entries it is given.
struct TreeCheck {
  CheckParams params;
  std::vector<ManifestEntry> entries;
};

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
