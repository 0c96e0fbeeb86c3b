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
