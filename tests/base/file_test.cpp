/*
 * Checks descriptor ownership, whole reads and writes, temporary files and the replacing of files,
 * all against the real file system. Devices, a size limit and obstacles in the way bring about the
 * failures, whose texts must name the operation and the path that the caller gave. The tests of
 * replacing build on the earlier ones: a new copy is written beside the destination and renamed
 * over it, so they also list the directory to see that no temporary file stays behind.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tb {
namespace {

using ::testing::MatchesRegex;
using std::string_literals::operator""s;
using testing::TempDir;
using testing::WriteFile;

// F_GETFD fails for a number that is not open. The kernel hands freed numbers out again, so this
// tells about a certain file only while nothing else has been opened since.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The names in `dir`, sorted.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // A directory is listed in no fixed order, so lists can be compared only once sorted.
  std::ranges::sort(names);
  return names;
}

// `dir` opened as a directory descriptor.
UniqueFd OpenDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure is recorded but does not end the test; the caller then gets an empty descriptor.
  EXPECT_TRUE(fd) << dir;
  return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnce) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from holds nothing
    EXPECT_EQ(moved.get(), a);
    UniqueFd second(b);
    moved = std::move(second);  // closes a, takes b
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    // release gives the descriptor up without closing it, so it must go back through reset for the
    // end of the scope to close it.
    const int released = moved.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(moved);
    moved.reset(released);
  }
  // Here b is closed by the destructor of `moved`. The other two objects hold nothing by then, so
  // none of them closes a number twice.
  EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFd, CloseReportsAFailedClose) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fd.Close("/dev/null"));
  EXPECT_FALSE(fd);
  EXPECT_TRUE(fd.Close("/dev/null"));  // nothing held: nothing to lose

  // A descriptor closed behind its owner's back: the close fails.
  fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::close(fd.get());
  // The path is only a label for the error text: no file of that name was opened.
  Status closed = fd.Close("/x/file");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close /x/file: bad file descriptor");
  // The number is given up even though the close failed, so the destructor does not try it again,
  // when it might belong to another file.
  EXPECT_FALSE(fd);
}

TEST(ReadFile, GivesTheWholeContentOrNamesTheFailingStep) {
  TempDir dir;
  const std::string large(200'000, 'x');  // several reads' worth
  WriteFile(dir / "empty", "");
  // The s suffix keeps all three bytes; as a plain C string the content would end at the NUL.
  WriteFile(dir / "small", "a\0b"s);
  WriteFile(dir / "large", large);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string op;      // of the failure; "" for success
    std::string result;  // the content, or the error text after the path
  } cases[] = {
      {"empty", "", ""},
      {"small", "", "a\0b"s},
      {"large", "", large},
      {"missing", "open", ": no such file or directory"},
      {"sub", "read", ": is a directory"},
  };
  UniqueFd at = OpenDir(dir.path());
  // A directory can be opened for reading and fails only at the read, which is why "sub" expects
  // another operation than "missing".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Relative to a directory descriptor, and the same file by absolute path.
    const std::pair<int, std::string> forms[] = {{at.get(), c.path}, {AT_FDCWD, dir / c.path}};
    for (const auto& [at_dir, path] : forms) {
      Result<std::string> got = ReadFile(at_dir, path);
      if (c.op.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.result);
      } else {
        ASSERT_FALSE(got);
        // The text repeats the path in the form it was passed, relative in one round and absolute
        // in the other.
        EXPECT_EQ(got.error().text(), c.op + " " + path + c.result);
      }
    }
  }
}

TEST(WriteAll, PiecesBeyondIovMaxAndEmptyPiecesAreWrittenInOrder) {
  TempDir dir;
  // More pieces than one writev takes, every third one empty.
  std::vector<std::string> texts;
  std::string expected;
  // With Linux's IOV_MAX of 1024 this makes 2053 pieces, numbered 0 to 2052. Both ends divide by
  // 3, so the first and the last piece are empty too.
  for (int i = 0; i < 2 * IOV_MAX + 5; ++i) {
    texts.push_back(i % 3 == 0 ? "" : std::to_string(i) + ",");
    expected += texts.back();
  }
  std::vector<iovec> pieces;
  // The pieces point into the strings, so this waits until `texts` is complete: growing the vector
  // moves the strings, and short ones keep their bytes inside the object.
  for (std::string& t : texts) pieces.push_back({t.data(), t.size()});
  UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteAll(fd.get(), pieces, "out"));
  // The second write goes on at the descriptor's offset, so its text must follow the pieces and
  // not overwrite them.
  ASSERT_TRUE(WriteAll(fd.get(), std::string_view("end"), "out"));
  ASSERT_TRUE(fd.Close("out"));
  EXPECT_EQ(testing::ReadFile(dir / "out"), expected + "end");
}

TEST(WriteAll, FullDeviceFailsWithTheWriteError) {
  // This device opens like a file but refuses every write with ENOSPC, so both overloads reach
  // their error path without a disk being filled.
  UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string a = "abc";
  std::string b = "def";
  iovec pieces[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  Status plain = WriteAll(fd.get(), std::string_view("abc"), "/x/full");
  Status vector = WriteAll(fd.get(), pieces, "/x/full");
  ASSERT_FALSE(plain);
  ASSERT_FALSE(vector);
  EXPECT_EQ(plain.error().text(), "write /x/full: no space left on device");
  EXPECT_EQ(vector.error().text(), "write /x/full: no space left on device");
}

TEST(CreateTempBeside, MakesAnEmptyMarkedFileBesideThePathInItsForm) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  UniqueFd at = OpenDir(dir.path());
  // 255 bytes is the longest name that common Linux file systems take, so adding anything to it
  // uncut would fail. Cut to 200, the temporary name has 1 + 200 + 9 + 6 = 216 bytes.
  const std::string long_name(255, 'n');
  const struct {
    int dir;
    std::string path;
    std::string prefix;  // of the temporary path, before the random part
  } cases[] = {
      {at.get(), "f", ".f.tb-part-"},
      {at.get(), "sub/f", "sub/.f.tb-part-"},
      {AT_FDCWD, dir / "f", dir / ".f.tb-part-"},
      // The base name is cut so that the temporary name stays within 255 bytes.
      {at.get(), "sub/" + long_name, "sub/." + long_name.substr(0, 200) + ".tb-part-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<TempFile> temp = CreateTempBeside(c.dir, c.path, 0644);
    ASSERT_TRUE(temp) << temp.error().text();
    EXPECT_TRUE(temp->fd);
    // This must stop the test on failure, because substr below throws when the path is shorter
    // than the prefix.
    ASSERT_TRUE(temp->path.starts_with(c.prefix)) << temp->path;
    EXPECT_THAT(temp->path.substr(c.prefix.size()), MatchesRegex("[a-zA-Z0-9]{6}"));
    // A path relative to the descriptor comes back relative to it too, and must be joined to the
    // directory before it can be read from here.
    const std::string absolute = c.dir == AT_FDCWD ? temp->path : dir / temp->path;
    EXPECT_EQ(testing::ReadFile(absolute), "");
  }
}

TEST(CreateTempBeside, ModeIsTheGivenOneLessTheUmask) {
  TempDir dir;
  // The umask's bits are taken away, not subtracted: 0777 under 027 loses the group's write bit
  // and all bits of others, which leaves 0750.
  const struct {
    mode_t mode, umask, expected;
  } cases[] = {{0666, 022, 0644}, {0777, 027, 0750}, {0600, 0, 0600}};
  for (const auto& c : cases) {
    testing::ScopedUmask umask(c.umask);
    Result<TempFile> temp = CreateTempBeside(AT_FDCWD, dir / "f", c.mode);
    ASSERT_TRUE(temp) << temp.error().text();
    EXPECT_EQ(testing::ModeOf(temp->path), c.expected) << std::oct << c.mode << " " << c.umask;
  }
}

TEST(CreateTempBeside, FailureNamesTheDestination) {
  TempDir dir;
  const struct {
    std::string path, error;
  } cases[] = {
      {dir / "missing/f", "open " + (dir / "missing/f") + ": no such file or directory"},
      {dir / "sub/", "open " + (dir / "sub/") + ": is a directory"},
  };
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  for (const auto& c : cases) {
    Result<TempFile> temp = CreateTempBeside(AT_FDCWD, c.path, 0644);
    ASSERT_FALSE(temp) << c.path;
    EXPECT_EQ(temp.error().text(), c.error);
  }
  // The path ending in a slash names the directory itself; the failed call must not have left a
  // temporary file inside it.
  EXPECT_EQ(List(dir / "sub"), std::vector<std::string>{});
  // A base name resolved against a directory descriptor: the text names
  // what the caller shows, not the name it passed.
  UniqueFd sub(::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The descriptor stays open after the directory is removed, but nothing can be created through
  // it any more, which gives the ENOENT expected below.
  ASSERT_EQ(::rmdir((dir / "sub").c_str()), 0);
  Result<TempFile> temp = CreateTempBeside(sub.get(), "f", 0644, "/the/whole/f");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().text(), "open /the/whole/f: no such file or directory");
}

TEST(CreateTempBeside, ThreadsCreatingAtOnceEachGetTheirOwnFiles) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 50;
  // Each thread fills a vector of its own, so no lock is needed. All of them exist before the
  // first thread starts, so the references stay valid.
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the results are
    // read only after all threads are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The reference is bound to made[t] while the lambda is created; capturing t by reference
      // instead would race with the loop.
      threads.emplace_back([&dir, &paths = made[t]] {
        for (int i = 0; i < kFilesEach; ++i) {
          Result<TempFile> temp = CreateTempBeside(AT_FDCWD, dir / "f", 0644);
          // A failed creation is left out here and shows up below as a count under 50.
          if (temp) paths.push_back(temp->path);
        }
      });
    }
  }
  std::set<std::string> distinct;
  for (const auto& paths : made) {
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kFilesEach));
    distinct.insert(paths.begin(), paths.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kFilesEach));
  // The directory must hold the 200 files and nothing more, so no attempt left a file that was not
  // reported.
  EXPECT_EQ(List(dir.path()).size(), distinct.size());
}

TEST(ReplaceFile, ReplacesWhatStandsAtThePathAndLeavesNothingElse) {
  enum class Before { kNothing, kFile, kLinkToFile };
  const std::string long_name(255, 'n');
  const struct {
    Before before;
    std::string name;
  } cases[] = {
      {Before::kNothing, "doc.json"},
      {Before::kFile, "doc.json"},
      {Before::kLinkToFile, "doc.json"},
      {Before::kFile, long_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    TempDir dir;
    UniqueFd at = OpenDir(dir.path());
    // Collects what the directory should hold in the end: the replaced name and, where there is a
    // link, its target.
    std::vector<std::string> names = {c.name};
    if (c.before == Before::kFile) WriteFile(dir / c.name, "old copy, longer than the new one");
    if (c.before == Before::kLinkToFile) {
      WriteFile(dir / "target", "target");
      ASSERT_EQ(::symlink("target", (dir / c.name).c_str()), 0);
      names.push_back("target");
    }
    ASSERT_TRUE(ReplaceFile(at.get(), c.name, "new"));

    struct stat st {};
    // lstat looks at the name itself; stat would follow a link that was still there and report a
    // regular file.
    ASSERT_EQ(::lstat((dir / c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // a link is replaced, not written through
    EXPECT_EQ(testing::ReadFile(dir / c.name), "new");
    if (c.before == Before::kLinkToFile) {
      EXPECT_EQ(testing::ReadFile(dir / "target"), "target");
    }
    std::ranges::sort(names);
    // Any temporary file left over would appear here as an extra name.
    EXPECT_EQ(List(dir.path()), names);
  }
}

TEST(ReplaceFile, FailureKeepsTheOldCopyAndLeavesNoTemporaryFile) {
  enum class Fault { kNoDirectory, kWriteFails, kRenameFails };
  const struct {
    Fault fault;
    std::string error;  // after "<op> <path>: "
  } cases[] = {
      {Fault::kNoDirectory, "open sub/doc: no such file or directory"},
      {Fault::kWriteFails, "write sub/doc: file too large"},
      {Fault::kRenameFails, "rename sub/doc: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    UniqueFd at = OpenDir(dir.path());
    if (c.fault == Fault::kWriteFails) WriteFile(dir / "sub/doc", "old");
    // A directory that is not empty stands where the file should go.
    if (c.fault == Fault::kRenameFails) WriteFile(dir / "sub/doc/inside", "old");
    // Without the directory there is nothing to list, and directory_iterator would throw.
    const std::vector<std::string> before =
        c.fault == Fault::kNoDirectory ? std::vector<std::string>{} : List(dir / "sub");

    Status replaced;
    {
      // The limit is set in one case only and must end with this block, before the checks that
      // follow.
      std::optional<testing::FileSizeLimit> limit;
      // The 8192 bytes are twice the limit, so the write fails with part of the new copy possibly
      // on disk already.
      if (c.fault == Fault::kWriteFails) limit.emplace(4096);
      replaced = ReplaceFile(at.get(), "sub/doc", std::string(8192, 'x'));
    }
    ASSERT_FALSE(replaced);
    // The write error names the destination, although the bytes were going to a temporary file.
    EXPECT_EQ(replaced.error().text(), c.error);
    if (c.fault == Fault::kNoDirectory) continue;
    EXPECT_EQ(List(dir / "sub"), before);
    // When the rename fails, the old content is the file within the directory that stood in the
    // way.
    const std::string old_copy =
        c.fault == Fault::kWriteFails ? dir / "sub/doc" : dir / "sub/doc/inside";
    EXPECT_EQ(testing::ReadFile(old_copy), "old");
  }
}

}  // namespace
}  // namespace tb
