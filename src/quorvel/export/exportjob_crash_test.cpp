// An export process killed with SIGKILL in the middle of its work, and the
// next process that exports to the same folder: the folder ends up holding
// all the new files or none of them, and no staging folder survives.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/export/exportjob.h"

using namespace quorvel::exportjob;
using quorvel::core::Json;
namespace fs = std::filesystem;

namespace {

const char* DIR_ENV = "QUORVEL_TEST_EXPORT_CRASH_DIR";
const char* AT_ENV = "QUORVEL_TEST_EXPORT_CRASH_AT";
const std::vector<std::string> CRASH_FORMATS = {"pdf", "png", "eps", "tiff", "svg"};

void write(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Stops this process where the parent will kill it.
[[noreturn]] void stop_here(const fs::path& marker) {
  write(marker, "here");
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

// The exporting process; runs only when the crash test starts it.
TEST(ExportJobCrashChild, ExportsUntilKilled) {
  auto dir = quorvel::core::env_nonempty(DIR_ENV);
  auto at = quorvel::core::env_nonempty(AT_ENV);
  if (!dir || !at) GTEST_SKIP() << "started by ExportJobCrash only";
  fs::path out = fs::path(*dir) / "exports";
  fs::path marker = fs::path(*dir) / "marker";
  auto job = prepare(Json{{"filename", "Fig"}, {"formats", CRASH_FORMATS}, {"overwrite", "replace"},
                          {"page_w_mm", 100}, {"page_h_mm", 50}},
                     out);
  RunHooks hooks;
  hooks.produce = [&](ExportJob& j, const fs::path& staging) {
    std::vector<Produced> items;
    for (const auto& f : j.request.formats) {
      Produced p;
      p.format = f;
      p.tmp_path = staging / ("out." + f);
      write(*p.tmp_path, "new " + f);
      items.push_back(p);
    }
    if (*at == "rendering") stop_here(marker);
    return items;
  };
  hooks.publish = [&](const Json& payload) {
    if (*at == "writing" && payload["progress"]["phase"] == "writing" && payload["progress"]["step"] == 2)
      stop_here(marker);
  };
  run(job, hooks);
  FAIL() << "the job was meant to stop";
}

class ExportJobCrash : public quorvel::testing::TempFolders,
                       public ::testing::WithParamInterface<std::string> {};

TEST_P(ExportJobCrash, AllFilesOrNoneAfterTheNextSweep) {
  fs::path out = root_ / "exports";
  fs::create_directories(out);
  for (const auto& f : CRASH_FORMATS) write(out / ("Fig." + f), "old " + f);

  auto env = quorvel::core::current_environment();
  env[DIR_ENV] = root_.string();
  env[AT_ENV] = GetParam();
  quorvel::core::SpawnOptions opt;
  opt.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ExportJobCrashChild.*"};
  opt.env = env;
  opt.stdin_mode = quorvel::core::Stdio::Null;
  opt.stdout_mode = quorvel::core::Stdio::Null;
  opt.stderr_mode = quorvel::core::Stdio::Null;
  auto child = quorvel::core::Process::spawn(opt);
  // Until the child gets there or ends; the time is only a last resort.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!fs::exists(root_ / "marker") && !child.poll() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(root_ / "marker")) << "the exporting process never got there";
  ::kill(child.pid(), SIGKILL);
  child.wait();

  auto contents = [&] {
    std::set<std::string> news;
    for (const auto& f : CRASH_FORMATS)
      if (quorvel::atomicio::read_file(out / ("Fig." + f)) == "new " + f) news.insert(f);
    return news;
  };
  bool staging_left = false;
  for (const auto& e : fs::directory_iterator(out))
    staging_left = staging_left || e.path().filename().string().rfind(STAGING_PREFIX, 0) == 0;
  EXPECT_TRUE(staging_left);  // the killed process could not clean up
  if (GetParam() == "writing") {
    EXPECT_EQ(contents().size(), 2u);  // killed between two renames
  }

  // The next process to export there sweeps first.
  EXPECT_EQ(sweep_stale_tmp_dirs(out), 1u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Fig.pdf", "Fig.png", "Fig.eps", "Fig.tiff", "Fig.svg"}));
  auto news = contents();
  if (GetParam() == "writing")
    EXPECT_EQ(news.size(), CRASH_FORMATS.size());
  else
    EXPECT_TRUE(news.empty());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, ExportJobCrash, ::testing::Values("rendering", "writing"));
