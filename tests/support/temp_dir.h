// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace tb::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `content` to `path` (creating parent directories); fails the test on error.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of `path`, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

}  // namespace tb::testing

#include <sys/resource.h>
#include <sys/types.h>

#include <string_view>

namespace tb::testing {

// The permission bits of what `path` names (links followed); fails the test
// when it cannot be read.
mode_t ModeOf(const std::string& path);

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Keeps files written by this process below `bytes` while it lives (SIGXFSZ
// ignored), so that a write fails the way a full disk makes it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

// Lower-case hex SHA-1 and SHA-256 digests of `bytes`.
std::string Sha1Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

}  // namespace tb::testing
