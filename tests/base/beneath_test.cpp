/*
 * Checks opening and making paths below a directory descriptor, on a real temporary tree. Both
 * ways of opening run over one table and must agree on the errno as well as on success. Making
 * directories must accept those already there and name the element that blocks it.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::TempDir;
using testing::WriteFile;

// openat2 and the element-by-element walk give one answer for each path.
TEST(Beneath, OpenNeverGoesThroughALinkEitherWay) {
  TempDir tmp;
  const std::string root = tmp / "root";
  WriteFile(root + "/dir/file", "file");
  WriteFile(tmp / "outside/file", "outside");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/out").c_str()), 0);
  // This link stays inside the root and is refused all the same: the rule is about links, not
  // about where they lead.
  ASSERT_EQ(::symlink("dir", (root + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("file", (root + "/dir/link").c_str()), 0);
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd);
  const struct {
    const char* rel;
    int error;  // 0 for success
  } cases[] = {
      {"dir/file", 0},     {"dir/missing", ENOENT}, {"out/file", ELOOP},         {"in/file", ELOOP},
      {"dir/link", ELOOP}, {"dir/file/x", ENOTDIR}, {"../root/dir/file", EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    for (bool by_elements : {false, true}) {
      // Cleared so that an errno left by the round before cannot pass for this one's.
      errno = 0;
      UniqueFd fd = by_elements ? OpenBeneathByElements(root_fd.get(), c.rel, O_RDONLY)
                                : OpenBeneath(root_fd.get(), c.rel, O_RDONLY);
      EXPECT_EQ(fd ? 0 : errno, c.error) << (by_elements ? "by elements" : "openat2");
      if (fd) {
        char byte = 0;
        EXPECT_EQ(::read(fd.get(), &byte, 1), 1);
        // The file outside begins with 'o', so an 'f' shows that the one inside the root was
        // opened.
        EXPECT_EQ(byte, 'f');
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      }
    }
  }
}

TEST(Beneath, MakeDirsNamesTheElementInTheWay) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(MakeDirsBeneath(dir.get(), "a/b/c", tmp / "a/b/c"));
  struct stat st;
  EXPECT_EQ(::stat((tmp / "a/b/c").c_str(), &st), 0);
  // Again, with every element already there: that is a success.
  ASSERT_TRUE(MakeDirsBeneath(dir.get(), "a/b/c", tmp / "a/b/c"));
  // The error names the file in the way, not the whole path asked for.
  auto made = MakeDirsBeneath(dir.get(), "file/sub", tmp / "file/sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace tb
