/*
 * Measures CPU room in two ways. UsableCores takes the affinity mask and the text of
 * /proc/self/cgroup, from which CgroupCpuQuota finds the tightest quota between the process's
 * group and the mount, and CoresWithin turns both into a whole number. Separately, IdleCores keeps
 * the CPUs of the mask and the ticks of its last accepted reading, which Measure compares with new
 * ones from TicksOf. Failed reads travel as empty optionals: they drop a bound or skip a sample.
 */
#include "base/usable_cores.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/file.h"

namespace tb {
namespace {

// The leading integer of `text` after blanks, or none.
std::optional<long long> LeadingInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A minus sign is accepted, so v1's "-1" parses here and the callers' tests for positive values
  // turn it down. Text without digits, or a number out of range, gives none.
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::string> Read(const std::string& path) {
  Result<std::string> text = ReadFile(AT_FDCWD, path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The quota that the files of one group directory set, in cores.
std::optional<double> V2Quota(const std::string& dir) {
  std::optional<std::string> max = Read(dir + "/cpu.max");
  // "max 100000" sets no limit. In "150000 100000" the quota stands before the blank and the
  // period after it, which makes 1.5 cores.
  if (!max || max->starts_with("max")) return std::nullopt;
  std::optional<long long> quota = LeadingInteger(*max);
  const std::size_t blank = max->find(' ');
  if (!quota || blank == std::string::npos) return std::nullopt;
  std::optional<long long> period = LeadingInteger(std::string_view(*max).substr(blank));
  if (!period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> V1Quota(const std::string& dir) {
  std::optional<std::string> quota_text = Read(dir + "/cpu.cfs_quota_us");
  std::optional<std::string> period_text = Read(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  std::optional<long long> quota = LeadingInteger(*quota_text);
  std::optional<long long> period = LeadingInteger(*period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The tightest quota of the group at `group` below `root` and of its
// ancestors up to `root`.
std::optional<double> TightestUpFrom(const std::string& root, std::string group,
                                     std::optional<double> (*quota_of)(const std::string&)) {
  std::optional<double> tightest;
  for (;;) {
    if (std::optional<double> q = quota_of(root + group); q && (!tightest || *q < *tightest)) {
      tightest = q;
    }
    // The root itself is read before the walk stops: "/a/b" is tried as "/a/b", "/a" and "", the
    // last because the slash at 0 leaves nothing after the resize.
    if (group.empty() || group == "/") return tightest;
    const std::size_t slash = group.rfind('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

std::optional<double> CgroupCpuQuota(const std::string& self_cgroup, const std::string& mount) {
  std::optional<double> tightest;
  auto take = [&tightest](std::optional<double> q) {
    if (q && (!tightest || *q < *tightest)) tightest = q;
  };
  // Lines read "<id>:<controllers>:<path>": "0::<path>" for v2, and the
  // line whose controllers include "cpu" for v1.
  std::string_view rest = self_cgroup;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t first = line.find(':');
    // A missing first colon carries npos over to `second`, so one test below covers both. The path
    // is everything after the second colon and may hold colons itself.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      take(TightestUpFrom(mount, path, V2Quota));
      continue;
    }
    std::string_view list = controllers;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      // Whole names are compared: "cpu,cpuacct" matches by its first name, while "cpuset" does not
      // match.
      if (list.substr(0, comma) == "cpu") {
        take(TightestUpFrom(mount + "/cpu", path, V1Quota));
        break;
      }
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  return tightest;
}

std::size_t CoresWithin(std::size_t affinity, std::optional<double> quota) {
  std::size_t cores = std::max<std::size_t>(affinity, 1);
  if (quota && *quota > 0) {
    // Rounds up, so 1.5 cores count as 2. The small subtraction keeps a quotient a hair above a
    // whole number from adding a core: 2.0000000001 gives 2, not 3.
    cores = std::min(cores, static_cast<std::size_t>(std::ceil(*quota - 1e-9)));
  }
  // Needed again after the min, since a quota of 1e-9 or less rounds to 0.
  return std::max<std::size_t>(cores, 1);
}

std::size_t UsableCores() {
  std::size_t affinity = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    affinity = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  std::optional<std::string> self = Read("/proc/self/cgroup");
  return CoresWithin(affinity, self ? CgroupCpuQuota(*self, "/sys/fs/cgroup") : std::nullopt);
}

CpuTicks TicksOf(std::string_view proc_stat, const std::vector<int>& cpus) {
  CpuTicks sum;
  while (!proc_stat.empty()) {
    const std::size_t end = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, end);
    proc_stat = end == std::string_view::npos ? std::string_view{} : proc_stat.substr(end + 1);
    // The line that starts with "cpu" and a blank sums up all CPUs. Asking for a digit keeps it
    // from being counted on top of the single ones.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int cpu = -1;
    auto [after, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (ec != std::errc{} || std::ranges::find(cpus, cpu) == cpus.end()) continue;
    line.remove_prefix(static_cast<std::size_t>(after - line.data()));
    // user nice system idle iowait irq softirq steal (guest time is
    // counted in user already).
    for (int field = 0; field < 8; ++field) {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      long long ticks = 0;
      auto [end_of, bad] = std::from_chars(line.data(), line.data() + line.size(), ticks);
      if (bad != std::errc{}) break;
      line.remove_prefix(static_cast<std::size_t>(end_of - line.data()));
      sum.total += ticks;
      if (field == 3 || field == 4) sum.idle += ticks;
    }
  }
  return sum;
}

IdleCores::IdleCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus_.push_back(cpu);
  }
}

std::optional<IdleCores::Sample> IdleCores::Measure(Clock::time_point now) {
  // An early call leaves `at_` and `last_` alone, so the interval goes on growing until it is long
  // enough.
  if (at_ && now - *at_ < kInterval) return std::nullopt;
  std::optional<std::string> stat = Read("/proc/stat");
  if (!stat) return std::nullopt;
  const CpuTicks ticks = TicksOf(*stat, cpus_);
  std::optional<Sample> sample;
  // Without new ticks there is nothing to divide by. With 4 CPUs and 80 new ticks, 60 of them
  // idle, the sample is 4 * 60 / 80 = 3 idle cores.
  if (at_ && ticks.total > last_.total) {
    sample =
        Sample{static_cast<double>(cpus_.size()) * static_cast<double>(ticks.idle - last_.idle) /
                   static_cast<double>(ticks.total - last_.total),
               std::chrono::duration<double>(now - *at_).count()};
  }
  // The new reading becomes the baseline even when it gave no sample, as on the first call.
  at_ = now;
  last_ = ticks;
  return sample;
}

}  // namespace tb
