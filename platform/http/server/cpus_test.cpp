/*
 * Checks how CPU counts are worked out from cgroup texts and from the affinity mask. The parsers
 * run over tables of file texts, the cgroup lookup over made-up /proc texts, and the search for
 * the smallest limit over a map in place of the file system, so their results do not depend on the
 * host. The last test alone asks the running system, and so it checks a range instead of a fixed
 * number. Each table row is put into a trace, so that a failure names its row.
 */
#include "platform/http/server/cpus.hpp"

#include <sched.h>

#include <map>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CpusOfCpuMax, Table) {
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  };
  for (const Case& c : {
           // The count is quota over period, rounded up: 400000 / 50000 gives 8, and 1000 / 100000
           // is 0.01 but still gives 1, so a limit that is set never comes out as 0. The final
           // newline is optional. A leading space, a third field, a missing period or an exponent
           // makes the whole text count as no limit.
           Case{"max 100000\n", std::nullopt},
           Case{"max 100000", std::nullopt},
           Case{"200000 100000\n", 2u},
           Case{"150000 100000\n", 2u},  // a part of a CPU counts as one
           Case{"50000 100000\n", 1u},
           Case{"1000 100000\n", 1u},
           Case{"100000 100000\n", 1u},
           Case{"400000 50000\n", 8u},
           Case{"0 100000\n", std::nullopt},
           Case{"200000 0\n", std::nullopt},
           Case{"-1 100000\n", std::nullopt},
           Case{"200000\n", std::nullopt},
           Case{"200000 100000 1\n", std::nullopt},
           Case{"2e5 100000\n", std::nullopt},
           Case{" 200000 100000", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus);
  }
}

TEST(CpusOfCfs, Table) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  };
  for (const Case& c : {
           // A quota of -1, a quota that is no number and an empty period all expect no limit.
           // 250000 over 100000 is 2.5 and counts as 3.
           Case{"-1\n", "100000\n", std::nullopt},
           Case{"300000\n", "100000\n", 3u},
           Case{"250000\n", "100000\n", 3u},
           Case{"10000\n", "100000\n", 1u},
           Case{"x\n", "100000\n", std::nullopt},
           Case{"300000\n", "\n", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.quota) + "/" + c.period);
    EXPECT_EQ(CpusOfCfs(c.quota, c.period), c.cpus);
  }
}

// The fourth field of a line is the part of the hierarchy that is mounted, the fifth the place it
// is mounted at; the file system type and options follow the lone dash. The proc line is a mount
// to be passed over.
constexpr const char* kMountsV2 =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The controllers stand in the options at the end of a line. "cpuset" begins with "cpu", so names
// have to be compared whole.
constexpr const char* kMountsV1 =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "31 30 0:27 / /sys/fs/cgroup/systemd rw,nosuid shared:5 - cgroup cgroup rw,xattr,name=systemd\n"
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 30 0:32 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n";
// The cgroup2 mount comes first here, yet the v1 hierarchy must be chosen, so taking the first
// cgroup mount found would fail.
constexpr const char* kMountsHybrid =
    "30 25 0:26 / /sys/fs/cgroup/unified rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
    "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// A container that sees only its own part of the host's hierarchy.
constexpr const char* kMountsV1Container =
    "35 30 0:31 /docker/abc /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n";

TEST(FindCpuCgroup, Table) {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* mounts;
    std::optional<std::string> dir;  // nothing: no cgroup found
    bool v2;
    const char* top;
  };
  // The expected directory is the mount point plus the group's path, less the mount's own root:
  // /docker/abc/inner in a mount of /docker/abc leaves /inner. /docker/abcd has the same first
  // letters but is not below that root, so nothing is found.
  for (const Case& c : {
           Case{"v2", "0::/system.slice/orvantserver.service\n", kMountsV2,
                "/sys/fs/cgroup/system.slice/orvantserver.service", true, "/sys/fs/cgroup"},
           Case{"v2 namespace root", "0::/\n", kMountsV2, "/sys/fs/cgroup", true, "/sys/fs/cgroup"},
           Case{"v2 outside the namespace", "0::/../other\n", kMountsV2, std::nullopt, true, ""},
           Case{"v1", "12:cpuset:/\n4:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice\n", kMountsV1,
                "/sys/fs/cgroup/cpu,cpuacct/user.slice", false, "/sys/fs/cgroup/cpu,cpuacct"},
           Case{"v1 beside a v2 mount", "4:cpu,cpuacct:/a\n0::/b\n", kMountsHybrid, "/sys/fs/cgroup/cpu,cpuacct/a",
                false, "/sys/fs/cgroup/cpu,cpuacct"},
           Case{"v1 mount root", "4:cpu,cpuacct:/docker/abc\n", kMountsV1Container, "/sys/fs/cgroup/cpu", false,
                "/sys/fs/cgroup/cpu"},
           Case{"v1 below the mount root", "4:cpu,cpuacct:/docker/abc/inner\n", kMountsV1Container,
                "/sys/fs/cgroup/cpu/inner", false, "/sys/fs/cgroup/cpu"},
           Case{"v1 outside the mount root", "4:cpu,cpuacct:/docker/abcd\n", kMountsV1Container, std::nullopt, false,
                ""},
           Case{"no cpu controller mounted", "4:cpu,cpuacct:/a\n", kMountsV2, std::nullopt, false, ""},
           Case{"no cgroup", "", kMountsV2, std::nullopt, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto found = FindCpuCgroup(c.cgroup, c.mounts);
    // A mismatch has to end the test: with a group found where none is expected, *c.dir below
    // would read an empty optional.
    ASSERT_EQ(found.has_value(), c.dir.has_value());
    if (!found) continue;
    EXPECT_EQ(found->dir, *c.dir);
    EXPECT_EQ(found->v2, c.v2);
    EXPECT_EQ(found->top, c.top);
  }
}

TEST(CgroupCpuLimit, TheSmallestLimitFromTheGroupUpToTheRoot) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    CpuCgroup group;
    Files files;
    std::optional<unsigned> cpus;
  };
  const CpuCgroup v2{true, "/cg/a/b", "/cg"};
  const CpuCgroup v1{false, "/cg/a/b", "/cg"};
  // The groups looked at are /cg/a/b, /cg/a and /cg. In "the smaller" they allow 8, 2 and 4 CPUs,
  // so 2 is expected. In "at the root" the two lower files are absent, which must not stop the
  // search.
  for (const Case& c : {
           Case{"none set", v2, Files{{"/cg/a/b/cpu.max", "max 100000\n"}, {"/cg/a/cpu.max", "max 100000\n"}},
                std::nullopt},
           Case{"own", v2, Files{{"/cg/a/b/cpu.max", "300000 100000\n"}, {"/cg/a/cpu.max", "max 100000\n"}}, 3u},
           Case{"a parent's", v2, Files{{"/cg/a/b/cpu.max", "max 100000\n"}, {"/cg/a/cpu.max", "150000 100000\n"}}, 2u},
           Case{"the smaller", v2,
                Files{{"/cg/a/b/cpu.max", "800000 100000\n"},
                      {"/cg/a/cpu.max", "200000 100000\n"},
                      {"/cg/cpu.max", "400000 100000\n"}},
                2u},
           Case{"at the root", v2, Files{{"/cg/cpu.max", "100000 100000\n"}}, 1u},
           Case{"v1", v1,
                Files{{"/cg/a/b/cpu.cfs_quota_us", "-1\n"},
                      {"/cg/a/b/cpu.cfs_period_us", "100000\n"},
                      {"/cg/a/cpu.cfs_quota_us", "250000\n"},
                      {"/cg/a/cpu.cfs_period_us", "100000\n"}},
                3u},
           Case{"v1 without a period", v1, Files{{"/cg/a/b/cpu.cfs_quota_us", "250000\n"}}, std::nullopt},
           Case{"the other version's files", v1, Files{{"/cg/a/b/cpu.max", "100000 100000\n"}}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // A path that is not in the row's map reads as an absent file, so a wrongly built path shows
    // up as a lost limit.
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(CgroupCpuLimit(c.group, read), c.cpus);
  }
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // A cgroup quota on the machine may push the count below the affinity, so equality cannot be
  // expected.
  unsigned n = UsableCpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace platform::http
