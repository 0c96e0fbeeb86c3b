// File-system work below an install root that a symbolic link cannot
// redirect. The root is resolved once by path (it may itself be a link:
// players move the launcher directory to another disk); everything below it
// is reached from its descriptor, element by element or with openat2's
// RESOLVE_BENEATH, and never through a symbolic link.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace tb {

// Opens `rel` below the directory `dir` with `flags` (O_NOFOLLOW and
// O_CLOEXEC added). `rel` is relative, cleaned and not empty; it holds no ".."
// element. No element of it, the last one included, may be a symbolic link:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel offers
// it, else one openat with O_NOFOLLOW per element. Returns the descriptor, or
// nothing with errno set (ELOOP for a link on the way, EXDEV for an escape the
// kernel stopped, as openat sets it otherwise). Thread-safe.
UniqueFd OpenBeneath(int dir, std::string_view rel, int flags);

// OpenBeneath without openat2: one openat per element. What OpenBeneath falls
// back to where the kernel refuses openat2; public so that tests hold both
// to the same answers.
UniqueFd OpenBeneathByElements(int dir, std::string_view rel, int flags);

// Makes the directory `rel` below the directory `dir`, and each missing
// parent below `dir`, with mode 0777 less the umask: mkdirat and openat with
// O_NOFOLLOW, one element at a time. A symbolic link where one of them
// belongs is removed and a directory made in its place, so that nothing
// written below it later lands outside the tree. An existing directory is
// kept as it is. `rel` is as for OpenBeneath; `path` is `rel` joined under the
// root, for error texts. Fails with "mkdir <path of the element>: <reason>"
// ("not a directory" for another non-directory in the way). Not thread-safe
// for overlapping paths.
Status MakeDirsBeneath(int dir, std::string_view rel, std::string_view path);

}  // namespace tb
