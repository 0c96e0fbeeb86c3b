// What the installation check and the hashing ahead of it share: one tree's
// check as a description (its parameters and the entries it is given), and
// the files of a tree hashed ahead, which a check may take in place of
// reading them again.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digest.h"
#include "install/downloadable.h"
#include "install/look.h"
#include "install/prune_walk.h"

namespace tb {

// One file hashed ahead.
struct PrehashedFile {
  std::string expected;   // the digest the cached manifest gave for it
  std::string digest;     // its own digest
  FileIdentity identity;  // the file as it was while it was read
};

// The files of one tree hashed ahead, by their path relative to the root.
struct PrehashedFiles {
  std::string root;  // the install root, cleaned
  DigestKind digest = DigestKind::kSha256;
  std::unordered_map<std::string, PrehashedFile> files;
};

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

}  // namespace tb
