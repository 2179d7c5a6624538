/*
 * Checks the memory parsers on fixed text, the live probes on the running machine, and the naming
 * and refusal rules of save_report in a temporary data folder. The live test expects a Linux host
 * with a readable /proc/meminfo.
 */
#include "quorvel/base/sysprobe.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <unistd.h>

using namespace quorvel;
using namespace quorvel::sysprobe;

TEST(SysProbe, Parsers) {
  EXPECT_EQ(parse_meminfo("MemTotal: 1 kB\nMemAvailable:    2048 kB\n"), 2097152);
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n").has_value());
  // The 99 active pages must not count: (10 + 5 + 1) * 16384 = 262144.
  EXPECT_EQ(parse_vm_stat("Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free:   10.\n"
                          "Pages active: 99.\nPages inactive: 5.\nPages speculative: 1.\n"),
            262144);
  EXPECT_FALSE(parse_vm_stat("Pages free: 10.\n").has_value());
}

TEST(SysProbe, LiveFacts) {
  EXPECT_EQ(pid_alive(0), false);
  EXPECT_EQ(pid_alive(getpid()), true);
  auto mem = available_memory_bytes();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 0);
  Json f = system_facts();
  EXPECT_EQ(f["quorvel_version"], "0.21.1");
  EXPECT_EQ(f["os"], "linux");
  EXPECT_GT(f["cpu_count"].get<int>(), 0);
  EXPECT_TRUE(f["os_version"].is_string());
}

class Reports : public quorvel::testing::TempFolders {};

TEST_F(Reports, SavedUnderStampedNamesAndRefusedWithReasons) {
  std::string ok = R"({"schema": "quorvel-perf-probe/1", "segments": []})";
  auto a = save_report(ok);
  // The same content is saved again at once, so the two names normally fall in the same second and
  // compete.
  auto b = save_report(ok);
  EXPECT_EQ(atomicio::read_file(a), ok);
  std::string an = a.stem().string(), bn = b.stem().string();
  // Within one second the second name carries "-2"; across a second
  // boundary both are plain stamps.
  EXPECT_TRUE(bn == an + "-2" || bn.size() == an.size()) << an << " " << bn;
  EXPECT_EQ(a.parent_path(), data_ / "perf-reports");
  struct {
    // The cases touch each check in save_report. The last body is all blanks, one byte over the
    // limit; it would be malformed as JSON, so "too_large" also proves that size is tested first.
    std::string body;
    const char* reason;
  } bad[] = {{"{", "malformed"},
             {"\xff", "malformed"},
             {R"([1])", "schema"},
             {R"({"schema": "quorvel-perf-probe/2", "segments": []})", "schema"},
             {R"({"schema": "quorvel-perf-probe/1", "segments": {}})", "schema"},
             {std::string(MAX_REPORT_BYTES + 1, ' '), "too_large"}};
  for (auto& c : bad) {
    try {
      save_report(c.body);
      ADD_FAILURE() << c.reason;
    } catch (const ReportRejected& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}
