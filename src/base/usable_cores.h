// How many cores the process may run on at once: its affinity mask, bounded
// by the CPU quota of its control group, rather than the cores the machine
// has.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

}  // namespace tb
