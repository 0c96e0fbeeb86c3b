#include "base/fs_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/text.h"

namespace tb {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

Error FsError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(text));
}

Status MakeDirs(const std::string& path) {
  // A NUL would cut the name short, and a path too long for the system would
  // only fail element by element further down.
  if (const std::string_view fault = PathFault(AbsolutePath(path)); !fault.empty()) {
    return Fail(FsError("mkdir", path, fault.starts_with("holds") ? EINVAL : ENAMETOOLONG));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FsError("mkdir", path, ENOTDIR));
  }
  // Top down, one element at a time, in a loop: however many elements the
  // path has, the call stack does not grow with them.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      int err = errno;
      // Existing already, or made meanwhile by another process: fine when it
      // is a directory (or a link to one).
      if (err == EEXIST) {
        if (::stat(prefix.c_str(), &st) != 0) {
          err = errno;
        } else {
          err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        }
      }
      if (err != 0) return Fail(FsError("mkdir", prefix, err));
    }
    if (end == std::string::npos) return {};
  }
}

}  // namespace tb
