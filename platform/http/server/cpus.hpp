// How many loops the server runs: the CPUs this process may use, by its affinity and a cgroup
// CPU quota.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The CPUs a quota of quota_us in every period_us lets a group use, rounded up: a quota of 1.5
// CPUs still keeps two of them busy part of the time. Nothing (no limit) for a quota or period
// that is not positive.
std::optional<unsigned> CpusOfQuota(std::int64_t quota_us, std::int64_t period_us);

// cgroup v2's cpu.max: "<quota> <period>", or "max <period>" for no limit. Text of another shape
// sets no limit either: a file the kernel writes is not worth failing start-up over.
std::optional<unsigned> CpusOfCpuMax(std::string_view text);

// cgroup v1's cpu.cfs_quota_us (-1 for no limit) and cpu.cfs_period_us.
std::optional<unsigned> CpusOfCfs(std::string_view quota_text, std::string_view period_text);

// Where the cpu controller of this process's cgroup lies: the version, the directory of its own
// cgroup and the directory of the hierarchy's root as this process sees it (a limit on any group
// between the two applies).
struct CpuCgroup {
  bool v2 = false;
  std::string dir;
  std::string top;
};

// From the texts of /proc/self/cgroup and /proc/self/mountinfo. A v1 hierarchy with the cpu
// controller wins over the unified one, which then has no cpu controller of its own.
std::optional<CpuCgroup> FindCpuCgroup(std::string_view proc_cgroup, std::string_view mountinfo);

// A file's text, or nothing for a file that is not there.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs that group and the groups above it up to the hierarchy's root may use: the smallest
// limit of them, with each file's text from read.
std::optional<unsigned> CgroupCpuLimit(const CpuCgroup& group, const ReadText& read);

// The limit of this process's own cgroup.
std::optional<unsigned> CgroupCpuLimit();

// The CPUs of this process's affinity mask, which may name more CPUs than CPU_SETSIZE.
std::optional<unsigned> AffinityCpus();

// How many CPUs this process can keep busy: its affinity, cut down by a cgroup CPU quota where
// one is set; the host's count when the affinity cannot be read; never less than 1.
unsigned UsableCpus();

}  // namespace platform::http
