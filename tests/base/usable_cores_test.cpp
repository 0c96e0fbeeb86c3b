/*
 * Checks how many cores a process may use and how many stand idle. CgroupCpuQuota, CoresWithin and
 * TicksOf get their input as arguments, from literal text and a sample tree in a temporary
 * directory, so their results are exact on any machine. A quota is a fractional number of cores,
 * or nullopt for no limit, in the form CoresWithin accepts. UsableCores and IdleCores depend on
 * the machine that runs them, so their core counts are only held to bounds.
 */
#include "base/usable_cores.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
    // Quota time over period: 150000 / 100000 is 1.5 cores. With 1.0 on "a" and 4.0 on "a/b", the
    // ancestor's 1.0 wins.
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
    // A new tree for each case, so that no quota file of an earlier case is found.
    TempDir mount;
    for (const auto& [path, content] : c.files) WriteFile(mount / path, content);
    EXPECT_EQ(CgroupCpuQuota(c.self, mount.path()), c.quota);
  }
}

TEST(CoresWithin, TheSmallerOfMaskAndQuotaAPartCountingWhole) {
  EXPECT_EQ(CoresWithin(8, std::nullopt), 8u);
  EXPECT_EQ(CoresWithin(8, 2.0), 2u);
  // Rounded up, since rounding down would leave half a core of the quota unused.
  EXPECT_EQ(CoresWithin(8, 1.5), 2u);
  EXPECT_EQ(CoresWithin(2, 6.0), 2u);
  EXPECT_EQ(CoresWithin(4, 0.2), 1u);
  // Even an empty mask gives one, so a caller can size a thread pool by the result.
  EXPECT_EQ(CoresWithin(0, std::nullopt), 1u);
}

TEST(UsableCores, IsAtLeastOne) { EXPECT_GE(UsableCores(), 1u); }

// Only the CPUs asked for count; idle and iowait are the idle ticks; the
// machine's summary line and other lines are not CPUs.
TEST(TicksOf, SumsTheCpusAskedForIdleAndIowaitAsIdle) {
  // For cpu0 idle is 300 + 4 = 304 and the total is the sum of the row, 353. CPU numbers must
  // match whole: asking for 0 and 1 must not add the cpu12 row. A CPU with a garbled row, like
  // cpu2, or with none, like cpu3, adds nothing.
  const std::string stat =
      "cpu  1000 0 1000 9000 100 0 0 0 0 0\n"
      "cpu0 10 1 20 300 4 5 6 7 0 0\n"
      "cpu1 100 0 200 3000 40 0 0 0 0 0\n"
      "cpu12 1 1 1 1 1 1 1 1 0 0\n"
      "intr 5 6 7\n"
      "cpu2 garbage\n";
  struct Case {
    std::vector<int> cpus;
    long long idle;
    long long total;
  } cases[] = {
      {{0}, 304, 353}, {{0, 1}, 304 + 3040, 353 + 3340}, {{12}, 2, 8}, {{2, 3}, 0, 0}, {{}, 0, 0},
  };
  for (const Case& c : cases) {
    const CpuTicks ticks = TicksOf(stat, c.cpus);
    EXPECT_EQ(ticks.idle, c.idle);
    EXPECT_EQ(ticks.total, c.total);
  }
}

// The first call only starts the count; one too soon after tells nothing;
// then the idle cores lie between none and the machine's.
TEST(IdleCores, AnswersOncePerIntervalWithinTheCores) {
  IdleCores idle;
  const auto t0 = IdleCores::Clock::now();
  EXPECT_FALSE(idle.Measure(t0));
  // An early call must not restart the count: the sample below has to span the full interval from
  // t0, not the half left after this call.
  EXPECT_FALSE(idle.Measure(t0 + IdleCores::kInterval / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few ticks pass
  const std::optional<IdleCores::Sample> s = idle.Measure(t0 + IdleCores::kInterval);
  ASSERT_TRUE(s);
  EXPECT_GE(s->idle_cores, 0.0);
  EXPECT_LE(s->idle_cores, static_cast<double>(std::thread::hardware_concurrency()));
  // The span comes from the time points passed in, not from the 50 ms really slept, which is why
  // the test need not wait a whole interval.
  EXPECT_DOUBLE_EQ(s->seconds, std::chrono::duration<double>(IdleCores::kInterval).count());
}

}  // namespace
}  // namespace tb
