// Export job overhead: one export of five formats and its report (six files)
// through prepare and run (name planning and reservation, the staging folder
// with its owner lock, sealing, an inspection stand-in that re-reads each
// file, the journal, the renames, the report) against the same bytes simply
// written beside their names and renamed over them, with and without
// forcing them to disk. Production itself (writing the bytes) is timed
// inside the producer and reported apart.
//   export-bench [ROUNDS] [FOLDER]
#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/export/exportjob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// One exported file of the workload: the format name, used both in the request and as the file
// extension, and its size in bytes.
struct File {
  const char* format;
  size_t bytes;
};
// The sizes add up to 3,650,000 bytes; with the 5,000 of the report a round writes 3,655,000, the
// 3.655 MB given as a literal in the summary. Changing a size here or in REPORT_BYTES means
// changing that literal too.
const std::vector<File> FILES = {{"pdf", 200000}, {"png", 1000000}, {"eps", 300000},
                                 {"tiff", 2000000}, {"svg", 150000}};
const size_t REPORT_BYTES = 5000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void write_file(const fs::path& p, const std::string& data, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::perror("write");
  if (sync) ::fsync(fd);
  ::close(fd);
}

// Takes its own copy to sort, so the caller's samples keep their order. For an even count it
// returns the upper of the two middle values: with 30 samples that is index 15, the 16th smallest.
// The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("export-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::vector<std::string> data;
  // The contents are generated once, before any clock starts, so making random bytes counts in no
  // measurement and the job and the baselines write identical data.
  for (const auto& f : FILES) data.push_back(core::random_bytes(f.bytes));
  std::string report(REPORT_BYTES, 'r');

  core::Json formats = core::Json::array();
  for (const auto& f : FILES) formats.push_back(f.format);
  // Every round exports to the same names, so from the second round on the targets already exist;
  // "replace" matches the baselines, which also rename over the previous round's files.
  core::Json body = {{"filename", "Fig 1"}, {"formats", formats}, {"overwrite", "replace"}, {"proof", true},
                     {"page_w_mm", 180},    {"page_h_mm", 120}};

  std::vector<double> job_ms, job_read_ms, produce_ms, plain_ms, plain_sync_ms;
  // Both inspection variants run in each round, so slow drift of the machine or disk falls on both
  // alike.
  for (int r = 0; r < rounds; ++r) for (bool reread : {false, true}) {
    // The job.
    fs::path out = root / (reread ? "job-reread" : "job");
    double produce = 0;
    exportjob::RunHooks hooks;
    hooks.produce = [&](exportjob::ExportJob& job, const fs::path& staging) {
      auto t = Clock::now();
      std::vector<exportjob::Produced> items;
      for (size_t i = 0; i < FILES.size(); ++i) {
        exportjob::Produced p;
        p.format = FILES[i].format;
        p.tmp_path = staging / ("out." + p.format);
        // Written without fsync, so the production time holds plain writes only.
        write_file(*p.tmp_path, data[i], false);
        items.push_back(p);
      }
      // Captured by reference; run works on the calling thread, so the value is set before it is
      // read below.
      produce = ms_since(t);
      return items;
    };
    // Without reread the manifest is a constant and inspection costs next to nothing; with it each
    // staged file is read back and hashed, and the gap between the two job medians shows that
    // cost.
    hooks.inspect = [reread](exportjob::ExportJob&, std::vector<exportjob::Produced> items) {
      for (auto& p : items)
        p.manifest = reread ? core::Json{{"sha256", core::sha256_hex(atomicio::read_file(*p.tmp_path))}}
                            : core::Json{{"verdict", "verified"}};
      return items;
    };
    hooks.report = [&](exportjob::ExportJob&, const std::vector<exportjob::Output>&) {
      return std::optional<std::string>(report);
    };
    auto t = Clock::now();
    auto job = exportjob::prepare(body, out);
    auto payload = exportjob::run(job, hooks);
    (reread ? job_read_ms : job_ms).push_back(ms_since(t));
    if (!reread) produce_ms.push_back(produce);
    if (r == rounds - 1 && std::getenv("EXPORT_BENCH_TRACE")) std::printf("%s\n", payload["trace"]["events"].dump().c_str());
    // A partial or failed job would have delivered fewer files and spoil the medians, so the
    // benchmark stops at the first one.
    if (payload["status"] != "done") {
      std::fprintf(stderr, "job ended %s\n", payload["status"].get<std::string>().c_str());
      return 1;
    }

    // The same bytes written beside their names and renamed over them.
    if (reread) continue;
    // Runs once per round, after the job without re-reading, giving each baseline as many samples
    // as the job.
    for (bool sync : {false, true}) {
      fs::path dir = root / (sync ? "plain-sync" : "plain");
      fs::create_directories(dir);
      auto t2 = Clock::now();
      // The index one past the last format stands for the report, making six files as in the job.
      for (size_t i = 0; i <= FILES.size(); ++i) {
        std::string name = i < FILES.size() ? std::string("Fig 1.") + FILES[i].format : "Fig 1_style-check.json";
        fs::path tmp = dir / (name + ".tmp");
        write_file(tmp, i < FILES.size() ? data[i] : report, sync);
        ::rename(tmp.c_str(), (dir / name).c_str());
      }
      // Syncing the folder once, after all six renames, makes the new names durable too, and its
      // cost counts in this baseline.
      if (sync) atomicio::fsync_dir(dir);
      (sync ? plain_sync_ms : plain_ms).push_back(ms_since(t2));
    }
  }
  double job_read = median(job_read_ms);
  double job = median(job_ms), produce = median(produce_ms), plain = median(plain_ms), sync = median(plain_sync_ms);
  std::printf("export job, 6 files (%.1f MB), median of %d rounds\n", 3.655, rounds);
  std::printf("  job total                      %8.2f ms (production inside it %.2f ms)\n", job, produce);
  std::printf("  job, inspection re-reads+hashes %7.2f ms\n", job_read);
  std::printf("  anchor: write + rename         %8.2f ms\n", plain);
  std::printf("  anchor: write + fsync + rename %8.2f ms\n", sync);
  // The difference of two medians, not the median of per-round differences. The goal is only
  // printed; missing it does not change the exit code.
  std::printf("  job over write + rename        %8.2f ms (goal < 10 ms)\n", job - plain);
  std::printf("  job over write + fsync + rename %7.2f ms\n", job - sync);
  std::error_code ec;
  // Only the default temporary folder is removed; one named on the command line keeps its files.
  if (argc <= 2) fs::remove_all(root, ec);
  return 0;
}
