/*
 * Works out how many CPUs the process may use: the size of its affinity mask, lowered to the
 * tightest CPU quota on its cgroup or that group's ancestors, and at least 1. For the quota, two
 * proc files are read, the group's directory is derived from them, and the tree is walked from
 * there up to the mount point. An empty optional covers both no limit and a file that could not be
 * read or parsed, so such a failure leaves the count unlowered.
 */
#include "platform/http/server/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

// The whole text must be a number once trailing newlines and spaces are gone: "100000\n" gives
// 100000, while "12x", empty text and a value beyond 64 bits give nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "a\n" split
// at newlines gives "a" and "", and empty input gives one empty piece.
std::vector<std::string_view> fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::optional<unsigned> CpusOfQuota(std::int64_t quota_us, std::int64_t period_us) {
  // A v1 group without a quota reads -1, which ends here as no limit.
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // Rounds up, so a part of a CPU counts as a whole one: 150000 of 100000 gives 249999 / 100000 =
  // 2.
  std::int64_t n = (quota_us + period_us - 1) / period_us;
  return static_cast<unsigned>(std::min<std::int64_t>(n, 1 << 20));
}

std::optional<unsigned> CpusOfCpuMax(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto f = fields(text, ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = parseInt(f[0]), period = parseInt(f[1]);
  if (!quota || !period) return std::nullopt;
  return CpusOfQuota(*quota, *period);
}

std::optional<unsigned> CpusOfCfs(std::string_view quota_text, std::string_view period_text) {
  auto quota = parseInt(quota_text), period = parseInt(period_text);
  if (!quota || !period) return std::nullopt;
  return CpusOfQuota(*quota, *period);
}

std::optional<CpuCgroup> FindCpuCgroup(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<std::string> v1_path, v2_path;
  for (auto line : fields(proc_cgroup, '\n')) {
    // hierarchy-ID:controller-list:cgroup-path
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) v2_path = std::string(path);
    for (auto c : fields(controllers, ',')) {
      if (c == "cpu") v1_path = std::string(path);
    }
  }
  for (auto line : fields(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto f = fields(line, ' ');
    // The number of optional fields varies, so the filesystem type and super options are found by
    // their distance from the dash.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    std::string_view root = f[3], point = f[4], fstype = dash[1], super = dash[3];
    bool v1 = fstype == "cgroup" && v1_path;
    if (v1) {
      auto opts = fields(super, ',');
      v1 = std::find(opts.begin(), opts.end(), "cpu") != opts.end();
    }
    // A cpu controller listed in a v1 hierarchy is not available in v2, so v1 wins where both are
    // mounted.
    bool v2 = fstype == "cgroup2" && v2_path && !v1_path;
    if (!v1 && !v2) continue;
    const std::string& path = v1 ? *v1_path : *v2_path;
    // A group outside this process's cgroup namespace shows as a path up from its root.
    if (path.find("/..") != std::string::npos) return std::nullopt;
    // The mount shows the hierarchy from root on; a cgroup outside it is not visible here.
    std::string_view rel = path;
    if (root != "/") {
      // The match must end at a path separator: root "/a/b" takes "/a/b/c", leaving "/c", but not
      // "/a/bc".
      if (rel.substr(0, root.size()) != root || (rel.size() > root.size() && rel[root.size()] != '/')) continue;
      rel.remove_prefix(root.size());
    }
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    return CpuCgroup{v2, std::string(point) + std::string(rel), std::string(point)};
  }
  return std::nullopt;
}

std::optional<unsigned> CgroupCpuLimit(const CpuCgroup& group, const ReadText& read) {
  std::optional<unsigned> limit;
  std::string dir = group.dir;
  while (true) {
    std::optional<unsigned> here;
    if (group.v2) {
      if (auto t = read(dir + "/cpu.max")) here = CpusOfCpuMax(*t);
    } else {
      auto q = read(dir + "/cpu.cfs_quota_us");
      auto p = read(dir + "/cpu.cfs_period_us");
      if (q && p) here = CpusOfCfs(*q, *p);
    }
    // A quota on an ancestor binds the groups below it too, so the smallest on the way up counts.
    if (here && (!limit || *here < *limit)) limit = here;
    if (dir.size() <= group.top.size()) return limit;
    dir.resize(dir.rfind('/'));
  }
}

std::optional<unsigned> CgroupCpuLimit() {
  auto cgroup = readFile("/proc/self/cgroup");
  auto mountinfo = readFile("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  auto found = FindCpuCgroup(*cgroup, *mountinfo);
  if (!found) return std::nullopt;
  return CgroupCpuLimit(*found, readFile);
}

std::optional<unsigned> AffinityCpus() {
  // The call fails with EINVAL when the mask is smaller than the kernel's, so the size doubles
  // until it fits.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(n);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned UsableCpus() {
  unsigned n = AffinityCpus().value_or(std::thread::hardware_concurrency());
  if (auto limit = CgroupCpuLimit()) n = std::min(n, *limit);
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, n);
}

}  // namespace platform::http
