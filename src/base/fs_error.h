// File-system error texts in one form for the whole program:
// "<operation> <path>: <reason>", the reason in lower case as the system
// words it ("lstat /x/runtime/c/linux: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// The system's reason for `errnum`, first letter in lower case
// ("no such file or directory", "not a directory", "permission denied").
std::string ErrnoText(int errnum);

// The error "<op> <path>: <reason of errnum>".
Error FsError(std::string_view op, std::string_view path, int errnum);

// Creates `path` and every missing parent with mode 0777 before the umask.
// An existing directory (or a link to one) is fine. Fails with a "mkdir"
// error naming the element that could not be made, and, before anything is
// made, with "mkdir <path>: invalid argument" for a path holding a control
// character or "mkdir <path>: file name too long" for one whose absolute
// form the system cannot take (see PathFault). Works in a loop, so a path of
// any depth is safe. Thread-safe.
Status MakeDirs(const std::string& path);

}  // namespace tb
