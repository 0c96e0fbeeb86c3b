#include "base/usable_cores.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Sample cgroup trees: the group's own files and its ancestors' decide.
TEST(CgroupCpuQuota, ReadsTheTightestQuotaOfTheGroupAndItsAncestors) {
  struct Case {
    const char* name;
    std::string self;                                        // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // below the mount
    std::optional<double> quota;
  } cases[] = {
      {"v2 quota on the group",
       "0::/user.slice/app\n",
       {{"user.slice/app/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 no quota",
       "0::/user.slice/app\n",
       {{"user.slice/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota on an ancestor is tighter",
       "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
       1.0},
      {"v2 quota at the root of a container", "0::/\n", {{"cpu.max", "50000 100000\n"}}, 0.5},
      {"v1 quota",
       "4:cpu,cpuacct:/docker/x\n2:memory:/docker/x\n",
       {{"cpu/docker/x/cpu.cfs_quota_us", "300000\n"},
        {"cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1 no quota",
       "4:cpuacct,cpu:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"unreadable and malformed files count as none",
       "0::/g\nbroken line\n",
       {{"g/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"no files at all", "0::/nowhere\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir mount;
    for (const auto& [path, content] : c.files) WriteFile(mount / path, content);
    EXPECT_EQ(CgroupCpuQuota(c.self, mount.path()), c.quota);
  }
}

TEST(CoresWithin, TheSmallerOfMaskAndQuotaAPartCountingWhole) {
  EXPECT_EQ(CoresWithin(8, std::nullopt), 8u);
  EXPECT_EQ(CoresWithin(8, 2.0), 2u);
  EXPECT_EQ(CoresWithin(8, 1.5), 2u);
  EXPECT_EQ(CoresWithin(2, 6.0), 2u);
  EXPECT_EQ(CoresWithin(4, 0.2), 1u);
  EXPECT_EQ(CoresWithin(0, std::nullopt), 1u);
}

TEST(UsableCores, IsAtLeastOne) { EXPECT_GE(UsableCores(), 1u); }

}  // namespace
}  // namespace tb
