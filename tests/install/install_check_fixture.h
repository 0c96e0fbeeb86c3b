// What the installation check tests share: manifest entries, the check's
// parameters for each tree, and a run of the check under a temporary root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/install_check.h"
#include "support/temp_dir.h"

namespace tb::testing {

inline ManifestEntry Dir(std::string path) {
  ManifestEntry entry{.type = "directory", .file = {}};
  entry.file.Path = std::move(path);
  return entry;
}

// A file entry whose digest stands in the field its length tells: 64
// characters for SHA-256, any other for SHA-1 (as the check's kind must be).
inline ManifestEntry File(std::string path, std::string digest, bool executable = false,
                          std::string type = "file") {
  ManifestEntry entry{.type = std::move(type), .file = {}};
  entry.file.Url = "https://dist.example/" + path;
  entry.file.Path = std::move(path);
  entry.file.Expected(digest.size() == 64 ? DigestKind::kSha256 : DigestKind::kSha1) =
      std::move(digest);
  entry.file.Size = 42;
  entry.file.Executable = executable;
  return entry;
}

inline CheckParams RuntimeParams(std::string root, unsigned threads = 0) {
  return {std::move(root), false, {"file"}, DigestKind::kSha1, true, threads, {}};
}

inline CheckParams LauncherParams(std::string root) {
  return {std::move(root), true, {"file", "classpath"}, DigestKind::kSha256, false, 0, {}};
}

struct Outcome {
  Result<std::vector<Downloadable>> result;
  std::string out;  // standard output during the check
};

inline Outcome Check(const CheckParams& params, const std::vector<ManifestEntry>& entries) {
  std::string out;
  auto result = RunInstallationCheck(
      params, entries, [&out](std::string_view line) { out.append(line).push_back('\n'); });
  return {std::move(result), std::move(out)};
}

// A removal line as the check hands it over, with a line feed added.
inline std::string Line(const std::string& path) {
  return "File / dir " + path + " should not exist. Removing it.\n";
}

inline std::vector<std::string> Paths(const std::vector<Downloadable>& records) {
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r.Path);
  return paths;
}

inline bool IsDir(const std::string& path) { return std::filesystem::is_directory(path); }

inline void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

class InstallCheck : public ::testing::Test {
 protected:
  std::string R() const { return tmp_ / "root"; }
  std::string At(const std::string& rel) const { return R() + "/" + rel; }

  TempDir tmp_;
};

}  // namespace tb::testing
