// Benchmark of bench/diagnostics.sh: the export log formatter in records per
// second beside app.log's own formatter, and a diagnostics report and
// bundle built over three worker logs of 300 MB each (time and peak
// resident memory), beside `tail -n 400` of the same logs.
#include "core/log.h"
#include "core/process.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/sessionlog.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The kernel keeps this as a high-water mark for the whole process, in KiB on Linux, so it never
// falls: a later reading shows growth only where a step went above every earlier peak. Child
// processes are not counted.
long peak_kib() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Builds 3000 records, three shapes per index. Arguments stay beside the rendered text because the
// export formatter works from the template and its arguments.
std::vector<log::Record> records() {
  std::vector<log::Record> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back({log::Level::Info, "quorvel.render", "渲染完成: %s 用时 %s ms (%s)",
                   {log::Arg("figure_" + std::to_string(i)), log::Arg(12.5 + i), log::Arg(R"({"total_ms": 12.5, "build_ms": 3})")},
                   "", 1769846709.125});
    out.push_back({log::Level::Info, "quorvel.access", "%s %s %s",
                   {logsafe::known("GET", logsafe::HTTP_METHODS), log::Arg("/api/versions/thesis-" + std::to_string(i) + "?pj=abc"),
                    log::Arg(200)},
                   "", 1769846709.125});
    out.push_back({log::Level::Warning, "quorvel.project", "打开 %s 失败: %s",
                   {log::Arg("/home/u/papers/figs/plot_" + std::to_string(i) + ".py"),
                    log::Arg(std::runtime_error("permission denied"))},
                   "", 1769846709.125});
  }
  // Rendered here so that this work falls outside both timed loops.
  for (auto& r : out) r.message = log::render(r.tmpl, r.args);
  return out;
}

void bench_formatter(int rounds) {
  const auto rs = records();
  const diagnostics::ExportLogFormatter fmt([](const std::string&, const std::string& p) -> std::optional<std::string> {
    if (p.rfind("/api/versions/", 0) == 0) return std::string("/api/versions/<doc_id>");
    return std::nullopt;
  });
  // Summing the lengths and printing a digit of the sum keeps the formatted strings in use, so the
  // loops cannot be optimised away.
  size_t sink = 0;
  auto t = std::chrono::steady_clock::now();
  for (int k = 0; k < rounds; ++k)
    for (const auto& r : rs) sink += fmt.format(r).size();
  const double ours = seconds_since(t);
  t = std::chrono::steady_clock::now();
  for (int k = 0; k < rounds; ++k)
    for (const auto& r : rs) sink += log::format_line(r).size();
  const double app = seconds_since(t);
  const double n = static_cast<double>(rs.size()) * rounds;
  std::printf("export log formatter: %.0f records/s   app.log formatter: %.0f records/s   (%zu)\n", n / ours, n / app,
              sink % 10);
}

void bench_report(const fs::path& root, long long mib) {
  const fs::path data = root / "data", project = root / "figs";
  fs::create_directories(project);
  // Set before the first cache directory lookup below, replacing inherited values, so that code
  // reading these variables works in the scratch tree.
  setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  setenv("QUORVEL_CONFIG_DIR", (root / "config").c_str(), 1);
  std::vector<fs::path> logs;
  // The line is 45 bytes, so the chunk stops at 23302 lines, or 1048590 bytes: 14 over 1 MiB. Each
  // log is therefore slightly larger than `mib` MiB.
  std::string line = "step 123456 loss=0.123 the script's own text\n", chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  for (int i = 0; i < 3; ++i) {
    // The name begins with the digest of the same project string that is later passed as
    // `figures_dir`; keep the two identical, since the tails cover only the open project's logs.
    fs::path session = pool::engine_cache_dir() / (pool::cache_digest(project.string()) + "-plot" + std::to_string(i) + ".py");
    fs::create_directories(session);
    std::ofstream out(session / "worker.log", std::ios::binary);
    // One chunk is written repeatedly, so the log's size does not enter this process's peak
    // memory.
    for (long long m = 0; m < mib; ++m) out << chunk;
    // The only traceback sits at the very end, after filler that holds none.
    out << "Traceback (most recent call last):\n  File \"/home/u/figs/plot.py\", line 9, in <module>\n"
           "ValueError: bad value\n";
    logs.push_back(session / "worker.log");
  }
  // Already includes the peak of the formatter benchmark, which runs first.
  const long before = peak_kib();
  auto t = std::chrono::steady_clock::now();
  core::Json tails = diagnostics::worker_log_tails(std::nullopt, project.string());
  const double tails_s = seconds_since(t);
  const long after_tails = peak_kib();
  t = std::chrono::steady_clock::now();
  const core::Json status = {{"open", true}, {"figures_dir", project.string()}};
  // With `report` left unset, `build_bundle` builds it too, so this time covers both.
  diagnostics::BundleArgs a;
  a.project_status = status;
  const std::string bundle = diagnostics::build_bundle(a);
  const double bundle_s = seconds_since(t);
  const long after_bundle = peak_kib();
  std::vector<std::string> argv = {"tail", "-n", "400"};
  for (const auto& l : logs) argv.push_back(l.string());
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  t = std::chrono::steady_clock::now();
  auto r = core::run_process(o, std::chrono::seconds(600));
  const double tail_s = seconds_since(t);
  std::printf("3 worker logs of %lld MiB: worker log tails %.3f s, whole report and bundle %.3f s (%zu bytes, %zu tails)\n",
              mib, tails_s, bundle_s, bundle.size(), tails.size());
  std::printf("peak resident memory: %ld KiB before, %ld KiB after the tails, %ld KiB after the bundle\n", before,
              after_tails, after_bundle);
  std::printf("tail -n 400 of the same logs: %.3f s (%zu bytes)\n", tail_s, r.out.size());
  // Deleted by path, so the large logs go even if the cache directory lies outside `root`.
  for (const auto& l : logs) fs::remove(l);
}

}  // namespace

// Arguments are formatter rounds, MiB per log and scratch directory. The defaults write about 900
// MiB.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 300;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("diag-bench-" + std::to_string(getpid()));
  bench_formatter(rounds);
  bench_report(root, mib);
  std::error_code ec;
  // Removes the whole tree, including a directory named on the command line, so that one must hold
  // nothing else. The error code overload keeps a failed cleanup from throwing.
  fs::remove_all(root, ec);
  return 0;
}
