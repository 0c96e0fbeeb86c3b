#include "startup/start_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2026-12-17T10:00:00Z
std::chrono::system_clock::time_point Noon() {
  return std::chrono::system_clock::from_time_t(1797501600);
}

TEST(StartLog, AppendsStampedLinesAfterTheStartLine) {
  TempDir dir;
  WriteFile(dir / ".bootstrap.log", "2026-12-16T09:00:00Z start: a new start\n");
  {
    StartLog log(dir.path(), Noon);
    log.Line("fetched \"https://x/latest.json\"");
    log.Line("failed: two\nlines\r\x1b[2J");
  }
  EXPECT_EQ(ReadFile(dir / ".bootstrap.log"),
            "2026-12-16T09:00:00Z start: a new start\n"
            "2026-12-17T10:00:00Z start: a new start\n"
            "2026-12-17T10:00:00Z fetched \"https://x/latest.json\"\n"
            "2026-12-17T10:00:00Z failed: two\\nlines\\r\\x1b[2J\n");
}

TEST(StartLog, DropsTheOldestStartsPastTheBound) {
  TempDir dir;
  // Twelve old starts of about 100 KiB each.
  std::string old;
  const std::string filler(100, 'x');
  for (int start = 0; start < 12; ++start) {
    old += "2026-12-01T00:00:00Z start: a new start\n";
    for (int i = 0; i < 1000; ++i)
      old += "2026-12-01T00:00:00Z " + std::to_string(start) + filler + "\n";
  }
  WriteFile(dir / ".bootstrap.log", old);
  { StartLog(dir.path(), Noon).Line("the newest line"); }

  const std::string kept = ReadFile(dir / ".bootstrap.log");
  EXPECT_LE(kept.size(), kMaxStartLogBytes);
  EXPECT_EQ(kept.rfind("2026-12-01T00:00:00Z start: a new start\n", 0), 0u);  // whole starts
  EXPECT_NE(kept.find("2026-12-17T10:00:00Z the newest line\n"), std::string::npos);
  EXPECT_EQ(kept.find("2026-12-01T00:00:00Z 0x"), std::string::npos);  // the oldest went first
}

TEST(StartLog, ALogThatCannotBeWrittenIsGivenUp) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Under a regular file: nothing can be opened, and nothing fails.
  { StartLog(dir / "file/launcher", Noon).Line("lost"); }
  EXPECT_EQ(ReadFile(dir / "file"), "x");

  // A link standing at the log's path is never followed.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / ".bootstrap.log").c_str()), 0);
  { StartLog(dir.path(), Noon).Line("lost"); }
  EXPECT_FALSE(Exists(dir / "target"));
}

}  // namespace
}  // namespace tb
