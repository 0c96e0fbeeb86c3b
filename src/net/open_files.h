// The process's limit of open files: raised for the download run, given back
// before the launcher starts, and the share of it the transfers may use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tb {

// The soft limit of open files as it was before RaiseOpenFileLimit.
struct OpenFileLimit {
  bool raised = false;     // the soft limit was changed; `soft` is the old one
  std::uint64_t soft = 0;  // in rlim_t's terms (RLIM_INFINITY included)
};

// Raises the soft limit of open files to the hard limit, so that the
// transfers and their files have room. Best effort: returns what to restore,
// `raised` false when nothing was changed.
OpenFileLimit RaiseOpenFileLimit();

// Sets the soft limit back to `previous.soft` when it was raised, so that a
// program started next gets the player's own limit. Fails with
// "setrlimit: <reason>".
Status RestoreOpenFileLimit(const OpenFileLimit& previous);

// Descriptors this process may still open: the soft limit less those open
// now (0 when not one is left; the whole soft limit when /proc/self/fd
// cannot be read). Thread-safe.
std::size_t FreeDescriptors();

}  // namespace tb
