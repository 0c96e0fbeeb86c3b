/*
 * Handles paths as text; the file system is consulted just for the current directory in
 * AbsolutePath. JoinPath and AbsolutePath finish in CleanPath, so their non-empty results share
 * one spelling. IsWithin and ParentDir depend on that spelling and do not clean their arguments.
 * No symbolic link is resolved.
 */
#include "base/paths.h"

#include <unistd.h>

#include <vector>

namespace tb {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." elements a relative path cannot remove
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements come first in `parts`, so a size above their count means the last
      // element is a real name. "a/../../b" drops "a", keeps the second ".." and becomes "../b".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsWithin(std::string_view root, std::string_view path) {
  if (path == root) return true;
  // "/" already ends in the separator, so the general test below would look for a second one and
  // refuse "/a".
  if (root == "/") return !path.empty() && path.front() == '/';
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  // The size test comes first to keep the index in range; the separator test keeps "/a/bc" out of
  // "/a/b".
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
    return false;
  }
  // Below a root made of ".." elements, a further ".." climbs higher instead.
  const std::string_view below = path.substr(root.size() + 1);
  return below != ".." && !below.starts_with("../");
}

std::string ParentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view PathFault(std::string_view path) {
  for (const char c : path) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up could be negative and
    // pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "holds a control character";
  }
  std::size_t element = 0;
  for (const char c : path) {
    element = c == '/' ? 0 : element + 1;
    if (element > kMaxElementBytes) return "has an element longer than 255 bytes";
  }
  if (path.size() > kMaxPathBytes) return "is longer than 4095 bytes";
  return {};
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd;
  if (char* buf = ::getcwd(nullptr, 0)) {
    cwd = buf;
    ::free(buf);
  }
  return JoinPath({cwd, path});
}

}  // namespace tb
