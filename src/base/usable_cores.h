// How many cores the process may run on at once: its affinity mask, bounded
// by the CPU quota of its control group, rather than the cores the machine
// has.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

// The CPU quota of the control group that `self_cgroup` (the text of
// /proc/self/cgroup) names, read below `mount` (where the cgroup file
// systems are mounted, "/sys/fs/cgroup" on a running system), in cores: the
// tightest quota of that group and its ancestors. Reads cgroup v2's
// "cpu.max" ("<quota> <period>", or "max" for none) under `mount` itself,
// and v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" (a quota of -1 for
// none) under `mount`/cpu. None when no group sets a quota or none can be
// read: an unreadable file counts as no quota. Thread-safe.
std::optional<double> CgroupCpuQuota(const std::string& self_cgroup, const std::string& mount);

// The cores that `affinity` (CPUs in the affinity mask) and `quota` (see
// CgroupCpuQuota) leave: the smaller of the two, a part of a core counted as
// a whole one, and at least 1.
std::size_t CoresWithin(std::size_t affinity, std::optional<double> quota);

// The cores this process may use now: CoresWithin of its affinity mask and
// of its control group's quota, read from /proc and /sys/fs/cgroup. At
// least 1 whatever fails. Thread-safe.
std::size_t UsableCores();

// Time of some CPUs in the kernel's ticks.
struct CpuTicks {
  long long idle = 0;   // idle or waiting for I/O
  long long total = 0;  // every state
};

// The ticks of the CPUs numbered `cpus`, summed from `proc_stat` (the text
// of /proc/stat, whose "cpuN" lines give each CPU's ticks by state). A CPU
// without a line adds nothing. Pure.
CpuTicks TicksOf(std::string_view proc_stat, const std::vector<int>& cpus);

// How idle the cores this process may run on (its affinity mask when made)
// stood lately, from the kernel's counts. Not thread-safe.
class IdleCores {
 public:
  using Clock = std::chrono::steady_clock;
  // Samples closer together than this tell nothing: the kernel counts in
  // ticks of 10 ms.
  static constexpr std::chrono::milliseconds kInterval{100};

  IdleCores();

  // The cores that stood idle on average (0 to the CPUs counted) and the
  // seconds over which that was measured, since the last call that
  // answered, when that was at least kInterval before `now`; none
  // otherwise, on the first call, and when /proc/stat cannot be read.
  struct Sample {
    double idle_cores;
    double seconds;
  };
  std::optional<Sample> Measure(Clock::time_point now);

 private:
  std::vector<int> cpus_;
  std::optional<Clock::time_point> at_;
  CpuTicks last_;
};

}  // namespace tb
