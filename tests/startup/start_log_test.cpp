#include "startup/start_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2026-12-17T10:00:00Z
std::chrono::system_clock::time_point Noon() {
  return std::chrono::system_clock::from_time_t(1797501600);
}

// How often `part` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `starts` old starts of `lines` lines each, every line `width` bytes long.
std::string OldStarts(int starts, int lines, std::size_t width) {
  std::string old;
  for (int start = 0; start < starts; ++start) {
    old += "2026-12-01T00:00:00Z start: a new start\n";
    for (int i = 0; i < lines; ++i) {
      std::string line = "2026-12-01T00:00:00Z old " + std::to_string(start) + " ";
      old += line + std::string(width - line.size() - 1, 'x') + "\n";
    }
  }
  return old;
}

TEST(StartLog, KeepsLinesUntilOpenedThenAppendsThemStamped) {
  TempDir dir;
  const std::string path = dir / ".bootstrap.log";
  WriteFile(path, "2026-12-16T09:00:00Z start: a new start\n");
  {
    StartLog log(dir.path(), Noon);
    log.Line("fetched \"https://x/latest.json\"");
    // Nothing is written before the start holds the directory's lock.
    EXPECT_EQ(ReadFile(path), "2026-12-16T09:00:00Z start: a new start\n");
    log.Open();
    log.Line("failed: two\nlines\r\x1b[2J");
  }
  EXPECT_EQ(ReadFile(path),
            "2026-12-16T09:00:00Z start: a new start\n"
            "2026-12-17T10:00:00Z start: a new start\n"
            "2026-12-17T10:00:00Z fetched \"https://x/latest.json\"\n"
            "2026-12-17T10:00:00Z failed: two\\nlines\\r\\x1b[2J\n");

  // A start that never took the lock still leaves its lines at its end.
  { StartLog(dir.path(), Noon).Line("failed: flock"); }
  EXPECT_TRUE(
      ReadFile(path).ends_with("2026-12-17T10:00:00Z start: a new start\n"
                               "2026-12-17T10:00:00Z failed: flock\n"));
}

TEST(StartLog, OpeningDropsTheOldestStartsPastTheBoundInPlace) {
  TempDir dir;
  const std::string path = dir / ".bootstrap.log";
  // Twelve old starts of about 100 KiB each.
  WriteFile(path, OldStarts(12, 1000, 100));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    StartLog log(dir.path(), Noon);
    log.Open();
    log.Line("the newest line");
  }

  const std::string kept = ReadFile(path);
  const std::size_t mine = kept.find("2026-12-17T10:00:00Z start: a new start\n");
  ASSERT_NE(mine, std::string::npos);
  EXPECT_LE(mine, kMaxStartLogBytes);  // what is left of the earlier starts
  EXPECT_EQ(kept.rfind("2026-12-01T00:00:00Z start: a new start\n", 0), 0u);  // whole starts
  EXPECT_TRUE(kept.ends_with("2026-12-17T10:00:00Z the newest line\n"));
  EXPECT_EQ(kept.find("2026-12-01T00:00:00Z old 0 "), std::string::npos);  // the oldest went first
  EXPECT_NE(kept.find("2026-12-01T00:00:00Z old 11 "), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten

  // A log whose last bytes hold no line's beginning keeps nothing of them.
  WriteFile(path, std::string(kMaxStartLogBytes + 10, 'x'));
  { StartLog(dir.path(), Noon).Open(); }
  EXPECT_EQ(ReadFile(path), "2026-12-17T10:00:00Z start: a new start\n");
}

TEST(StartLog, OneStartsLinesStopAtTheBoundWithOneLineSayingSo) {
  TempDir dir;
  const std::string filler(1000, 'y');
  {
    StartLog log(dir.path(), Noon);
    // Past the bound before the log opens, and after.
    for (int i = 0; i < 200; ++i) log.Line("kept " + filler);
    log.Open();
    for (int i = 0; i < 200; ++i) log.Line("more " + filler);
  }
  const std::string written = ReadFile(dir / ".bootstrap.log");
  const std::string cut = "2026-12-17T10:00:00Z " + std::string(kStartLogCut) + "\n";
  EXPECT_TRUE(written.ends_with(cut));
  EXPECT_EQ(Count(written, std::string(kStartLogCut)), 1u);
  EXPECT_LE(written.size() - cut.size(), kMaxStartLinesBytes);
  EXPECT_GT(written.size() + 1100, kMaxStartLinesBytes);  // it stopped only at the bound
}

// Another start ends (writing its last lines) while the next one opens and
// trims: the flock on the log makes the trims and writes one after the other.
TEST(StartLog, TwoStartsTrimmingAtOnceLoseNoLine) {
  TempDir dir;
  const std::string path = dir / ".bootstrap.log";
  // Small old starts, so that each start's trim has something to drop.
  WriteFile(path, OldStarts(20000, 1, 100));
  auto start = [&](const std::string& name) {
    StartLog log(dir.path(), Noon);
    log.Open();
    for (int i = 0; i < 300; ++i) log.Line(name + " " + std::to_string(i));
  };
  std::thread a(start, "a");
  std::thread b(start, "b");
  a.join();
  b.join();
  const std::string kept = ReadFile(path);
  EXPECT_LE(kept.find("2026-12-17T10:00:00Z start: a new start\n"), kMaxStartLogBytes);
  for (const char* name : {"a", "b"}) {
    for (int i = 0; i < 300; ++i) {
      const std::string line =
          "2026-12-17T10:00:00Z " + std::string(name) + " " + std::to_string(i) + "\n";
      ASSERT_EQ(Count(kept, line), 1u) << line;
    }
  }
}

// Whatever stands at the log's path that is not a file of ours alone: the
// start goes on without a log, never blocks, and changes nothing.
TEST(StartLog, ALogThatCannotBeWrittenIsGivenUp) {
  TempDir dir;
  const std::string outside = dir / "outside";
  const std::string at = dir / "launcher/.bootstrap.log";
  WriteFile(outside, "outside bytes");
  WriteFile(dir / "launcher/keep", "");
  const struct {
    const char* name;
    void (*plant)(const std::string& at, const std::string& outside);
  } cases[] = {
      {"link", [](const std::string& p,
                  const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), p.c_str()), 0); }},
      {"hard link", [](const std::string& p,
                       const std::string& o) { ASSERT_EQ(::link(o.c_str(), p.c_str()), 0); }},
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(at.c_str());
    ::rmdir(at.c_str());
    c.plant(at, outside);
    struct stat before {};
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    {
      StartLog log(dir / "launcher", Noon);
      log.Open();
      log.Line("lost");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(ReadFile(outside), "outside bytes");
  }

  // Under a regular file: nothing can be opened, and nothing fails.
  { StartLog(dir / "outside/launcher", Noon).Open(); }
  EXPECT_EQ(ReadFile(outside), "outside bytes");
}

// A lock on the log that is not a start's (anyone who can read the file can
// take one) must not hold the start: its log is given up instead.
TEST(StartLog, ALockKeptByAnotherProcessGivesTheLogUp) {
  TempDir dir;
  const std::string path = dir / ".bootstrap.log";
  WriteFile(path, "theirs\n");
  UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
  {
    StartLog log(dir.path(), Noon);
    log.Open();
    log.Line("lost");
  }
  EXPECT_EQ(ReadFile(path), "theirs\n");
}

}  // namespace
}  // namespace tb
