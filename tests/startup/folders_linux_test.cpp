/*
 * Checks which directory GetLauncherDirectory picks and what it leaves on disk. A LauncherPath in
 * the settings is returned as written; without one the result is built from HOME and FolderName.
 * Each test sets up its own temporary directory or HOME, then compares the returned string and,
 * where it matters, looks at the disk through IsDirectory.
 */
#include "startup/folders_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/scoped_home.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Exists;
using testing::ScopedHome;
using testing::TempDir;
using testing::WriteFile;

BootstrapSettings WithFolder(std::string folder) {
  BootstrapSettings s;
  s.FolderName = std::move(folder);
  return s;
}

// FolderName is filled in as well, so these cases also show that the path takes precedence over
// it.
BootstrapSettings WithPath(std::string path) {
  BootstrapSettings s;
  s.FolderName = "brackwold";
  s.LauncherPath = std::move(path);
  return s;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(GetLauncherDirectory, FailsWithoutHome) {
  const BootstrapSettings settings = WithFolder("brackwold");
  // A missing HOME and an empty one have to give the same error.
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedHome scoped(home);
    const auto r = GetLauncherDirectory(settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "$HOME is not defined");
  }
}

TEST(GetLauncherDirectory, CreatesTheDefaultDirectoryWithParents) {
  TempDir home;
  // The two trailing slashes must not show up in the result, which is compared as a string.
  ScopedHome scoped(home.path() + "//");
  const auto r = GetLauncherDirectory(WithFolder("brackwold"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, home / ".local/share/brackwold");
  EXPECT_TRUE(IsDirectory(*r));

  // Already there: accepted as it is.
  EXPECT_EQ(GetLauncherDirectory(WithFolder("brackwold")), *r);
}

TEST(GetLauncherDirectory, EmptyFolderNameGivesTheShareDirectory) {
  TempDir home;
  ScopedHome scoped(home.path());
  EXPECT_EQ(GetLauncherDirectory(WithFolder("")), home / ".local/share");
}

TEST(GetLauncherDirectory, UsesTheGivenPathVerbatim) {
  TempDir dir;
  ScopedHome scoped("");  // HOME is not needed then
  const std::string path = dir.path() + "//a/./b/";
  EXPECT_EQ(GetLauncherDirectory(WithPath(path)), path);
  // The same directory as the path above by a plainer name: the doubled slash and "/./" change the
  // string, not the place.
  EXPECT_TRUE(IsDirectory(dir / "a/b"));

  // A relative path stays relative to the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const auto relative = GetLauncherDirectory(WithPath("rel/dir"));
  const bool made = IsDirectory(dir / "rel/dir");
  // The working directory belongs to the whole process, so it is put back before the checks below,
  // whose outcome then cannot leave later tests elsewhere.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relative, std::string("rel/dir"));
  EXPECT_TRUE(made);
}

TEST(GetLauncherDirectory, AcceptsAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_EQ(GetLauncherDirectory(WithPath(dir / "file")), dir / "file");
}

TEST(GetLauncherDirectory, ReportsAStatFailureOtherThanAbsence) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // A path below a regular file fails with "not a directory" rather than "no such file", so it
  // must be reported, not taken as a directory still to be made.
  const auto r = GetLauncherDirectory(WithPath(dir / "file/sub"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stat " + (dir / "file/sub") + ": not a directory");
  EXPECT_FALSE(Exists(dir / "file/sub"));
}

}  // namespace
}  // namespace tb
