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
  // Like a recursive mkdir -p: try the path itself first, then its parents.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FsError("mkdir", path, ENOTDIR));
  }
  std::string parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    // Another process (or a link) may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(FsError("mkdir", path, err));
  }
  return {};
}

}  // namespace tb
