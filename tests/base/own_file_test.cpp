/*
 * Checks how the program opens files and directories of its own below the launcher directory. Each
 * test plants something at such a path and compares what the open reports, with FoundText turning
 * a result into one comparable text. A thing of the wrong kind is a finding with a description,
 * not an error, while a blocked directory on the way is an error. The number passed with a path
 * tells how many of its last elements are the program's own, and so may not be links.
 */
#include "base/own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A socket bound at `path` (the file stays after the descriptor closes).
void MakeSocketFile(const std::string& path) {
  // ASSERT macros return from the function they stand in, so this must return void, and a failure
  // here does not by itself stop the calling test.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero byte of the cleared address is left to end the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Puts every outcome into one text, so that a table can hold the expected result and a mismatch
// can be read at once.
std::string FoundText(const Result<OwnFile>& file) {
  if (!file) return "error: " + file.error().text();
  switch (file->found) {
    case OwnFound::kNothing:
      return "nothing";
    case OwnFound::kFile:
      return "file";
    case OwnFound::kOther:
      return file->what;
  }
  return "?";
}

// What each kind of thing at an own file's path gives, read and written:
// only a regular file is opened, only one of ours alone is written, and
// nothing blocks.
TEST(OwnFile, OpensOnlyTheRegularFileThatStandsThere) {
  TempDir tmp;
  const std::string dir = tmp / "dir";
  // Written only for the directories it brings into being; the file itself is not used.
  WriteFile(dir + "/.cache/keep", "");
  WriteFile(tmp / "outside", "outside bytes");
  // Opened with a depth of 2: .cache and file are the program's own elements, and dir is the
  // launcher directory above them.
  const std::string at = dir + "/.cache/file";
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and get both paths
    // as arguments.
    void (*plant)(const std::string& at, const std::string& outside);
    const char* read;
    const char* append;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, "nothing", "file"},
      {"regular", [](const std::string& p, const std::string&) { WriteFile(p, "x"); }, "file",
       "file"},
      {"link",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(::symlink(o.c_str(), p.c_str()), 0);
       },
       "a symbolic link", "a symbolic link"},
      {"link to /dev/zero",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0);
       },
       "a symbolic link", "a symbolic link"},
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       "a FIFO", "a FIFO"},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
       "a directory", "a directory"},
      {"socket", [](const std::string& p, const std::string&) { MakeSocketFile(p); }, "a socket",
       "a socket"},
      {"hard link",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(::link(o.c_str(), p.c_str()), 0);
       },
       "file", "a file with 2 links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each access meets a newly planted thing, as the one before may have created a file. unlink
    // clears everything but a directory and rmdir clears that, so one of the two is expected to
    // fail.
    for (const bool append : {false, true}) {
      ::unlink(at.c_str());
      ::rmdir(at.c_str());
      c.plant(at, tmp / "outside");
      const Result<OwnFile> file =
          OpenOwnFile(at, 2, append ? OwnAccess::kAppend : OwnAccess::kRead);
      EXPECT_EQ(FoundText(file), append ? c.append : c.read) << (append ? "append" : "read");
      if (file && file->found == OwnFound::kFile) {
        EXPECT_TRUE(S_ISREG(file->st.st_mode));
        EXPECT_TRUE(file->fd);
      }
    }
  }
  // The links and the hard link all led here, so a write or a truncation through one of them would
  // show.
  EXPECT_EQ(testing::ReadFile(tmp / "outside"), "outside bytes");
}

TEST(OwnFile, AnotherUsersFileIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  const std::string at = tmp / "dir/.bootstrap.log";
  WriteFile(at, "theirs");
  // Root may write to this file in spite of its owner, so the refusal below comes from comparing
  // owners and not from the file's permissions.
  ASSERT_EQ(::chown(at.c_str(), 12345, 12345), 0);
  EXPECT_EQ(FoundText(OpenOwnFile(at, 1, OwnAccess::kAppend)), "a file of another user");
  EXPECT_EQ(FoundText(OpenOwnFile(at, 1, OwnAccess::kRead)), "file");
}

// The launcher directory may be a link; what lies below it may not.
TEST(OwnFile, OnlyTheLauncherDirectoryMayBeALink) {
  TempDir tmp;
  WriteFile(tmp / "real/.cache/file", "cached");
  ASSERT_EQ(::symlink("real", (tmp / "dir").c_str()), 0);
  // The link is the third element from the end, above the two that must be real, so it is
  // followed.
  Result<OwnFile> through = OpenOwnFile(tmp / "dir/.cache/file", 2, OwnAccess::kRead);
  ASSERT_EQ(FoundText(through), "file");
  EXPECT_EQ(ReadOwnBytes(through->fd.get(), 100, "x").value(), "cached");

  // A link at .cache fails as a regular file named .cache does.
  WriteFile(tmp / "linked/.elsewhere/file", "cached");
  // The target exists and holds a file, so following this link would give "file" and not an error.
  ASSERT_EQ(::symlink(".elsewhere", (tmp / "linked/.cache").c_str()), 0);
  WriteFile(tmp / "plain/.cache", "a file");
  for (const char* top : {"linked", "plain"}) {
    const std::string path = tmp / (std::string(top) + "/.cache/file");
    EXPECT_EQ(FoundText(OpenOwnFile(path, 2, OwnAccess::kRead)),
              "error: stat " + path + ": not a directory")
        << top;
  }
  // A missing launcher or cache directory holds nothing of ours yet.
  EXPECT_EQ(FoundText(OpenOwnFile(tmp / "none/.cache/file", 2, OwnAccess::kRead)), "nothing");
  // Here the launcher directory exists and only the one below it is missing.
  EXPECT_EQ(FoundText(OpenOwnFile(tmp / "real/.cache2/file", 2, OwnAccess::kRead)), "nothing");
}

TEST(OwnFile, CreatesWhatIsMissingWhenWriting) {
  TempDir tmp;
  WriteFile(tmp / "dir/.cache/partial/keep", "");
  // With false the directory must be there already; true, as used in the next test, makes what is
  // missing.
  UniqueFd dir = OpenOwnDir(tmp / "dir/.cache/partial", 2, false);
  ASSERT_TRUE(dir);
  Result<OwnFile> made =
      OpenOwnFileAt(dir.get(), "part", OwnAccess::kReadWrite, "part", OwnMode::kExecutable);
  ASSERT_EQ(FoundText(made), "file");
  // Also shows that the new file was opened for writing and is empty, as the whole content is
  // compared next.
  ASSERT_TRUE(WriteAll(made->fd.get(), "abc", "part"));
  EXPECT_EQ(testing::ReadFile(tmp / "dir/.cache/partial/part"), "abc");
  // 0100 is the owner's execute bit, which the executable mode must have set on the new file.
  EXPECT_NE(testing::ModeOf(tmp / "dir/.cache/partial/part") & 0100, 0u);
}

TEST(OwnFile, OwnDirectoriesAreNeverReachedThroughALink) {
  TempDir tmp;
  WriteFile(tmp / "elsewhere/keep", "");
  WriteFile(tmp / "dir/keep", "");
  // The target is a real directory, so a call that followed the link would have somewhere to
  // create "partial".
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "dir/.cache").c_str()), 0);
  EXPECT_FALSE(OpenOwnDir(tmp / "dir/.cache/partial", 2, false));
  // Read right after the failed call, before another one can change errno.
  EXPECT_EQ(errno, ELOOP);
  // Made on demand: the link is replaced by a directory, never followed.
  EXPECT_TRUE(OpenOwnDir(tmp / "dir/.cache/partial", 2, true));
  EXPECT_FALSE(testing::Exists(tmp / "elsewhere/partial"));
}

TEST(OwnFile, ReadsAreBounded) {
  TempDir tmp;
  WriteFile(tmp / "f", "0123456789");
  UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadOwnBytes(fd.get(), 4, "f").value(), "0123");
  // The offset counts from the start of the file and not from where the last read ended: 7 gives
  // "789", while 4 + 7 would lie past the end.
  EXPECT_EQ(ReadOwnBytes(fd.get(), 100, "f", 7).value(), "789");
  // Starting beyond the end gives an empty text, not an error.
  EXPECT_EQ(ReadOwnBytes(fd.get(), 100, "f", 20).value(), "");
}

// A whole file within the bound is read; a longer one, like anything that
// is not opened, is not, and says why.
TEST(OwnFile, ReadWholeUpToALimit) {
  // The limit is 4, so the first content fits exactly and the second is one byte over.
  TempDir tmp;
  const std::string at = tmp / "dir/.cache/file";
  const struct {
    const char* content;  // nullptr: a FIFO
    std::string seen;
  } cases[] = {
      {"0123", "file 0123"},
      {"01234", "other longer than 4 bytes"},
      {nullptr, "other it is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    ::unlink(at.c_str());
    if (c.content != nullptr) {
      WriteFile(at, c.content);
    } else {
      // mkfifo makes no parent directories, so this case relies on an earlier one having created
      // .cache and must not come first.
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    }
    Result<OwnBytes> read = ReadOwnFile(at, 2, 4);
    // Too long a file and a FIFO both count as successful calls; only `found` tells them from a
    // file that was read.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((read->found == OwnFound::kFile ? "file " + read->bytes : "other " + read->why),
              c.seen);
  }
}

}  // namespace
}  // namespace tb
