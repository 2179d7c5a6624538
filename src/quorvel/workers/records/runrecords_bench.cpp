// Run-record costs, measured in one run:
//  - the data-path evidence of a script over a project tree of 5,000
//    entries whose glob matches nothing (the whole scan budget is used);
//  - warm renders (one patch), alternating between a session started with
//    the run records installed and one started without them: what the
//    records add to a warm render (they are issued per build, so the
//    difference is the noise of the run);
//  - the records work of a build itself (data binding at the start;
//    receipt, receipt store and launch record at the end) as a share of
//    the build it belongs to.
//   runrecords-bench BUILD_DIR [ROUNDS]
#include "core/atomicio.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/records/runrecords.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/runs/workdir.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace atomicio = quorvel::atomicio;

namespace {

const char* SCRIPT = R"PY(
import glob
import numpy as np
import matplotlib.pyplot as plt
xs, ys = np.loadtxt("data/x.csv", delimiter=",", unpack=True)
runs = glob.glob("tree/**/*.parquet", recursive=True)
fig, ax = plt.subplots(figsize=(6, 4))
ax.plot(xs, ys, label="series")
ax.legend()
ax.set_title("bench")
fig.savefig("bench.png")
)PY";

// Takes its own copy to sort. With an even count it returns the upper of the two middle values: 40
// samples give index 20, the 21st smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double ms_of(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: runrecords-bench BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  fs::path build = fs::absolute(argv[1]);
  // Text that is not a number gives 0 rounds; the medians are then 0, and the percentages guard
  // against dividing by that.
  int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  char tmpl[] = "/tmp/qv-records-bench-XXXXXX";
  // mkdtemp writes the final name into the array, which is why the template is not a string
  // literal. Data and config folders are then pointed below it, which keeps the run out of the
  // user's own stores.
  fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("QUORVEL_CONFIG_DIR", (tmp / "config").c_str(), 1);
  ::setenv("QUORVEL_RUNTIME_DIR", (build / "runtime").c_str(), 1);
  fs::path proj = tmp / "project";
  fs::create_directories(proj / "data");
  atomicio::write_bytes(proj / "bench.py", SCRIPT);
  std::string csv;
  // The product is taken before the remainder: row 5 is 25 % 17 = 8, written as "5,8".
  for (int i = 0; i < 200; ++i) csv += std::to_string(i) + "," + std::to_string(i * i % 17) + "\n";
  atomicio::write_bytes(proj / "data/x.csv", csv);
  // 5,000 entries: 50 folders of 99 files.
  for (int d = 0; d < 50; ++d) {
    fs::create_directories(proj / "tree" / ("d" + std::to_string(d)));
    for (int f = 0; f < 99; ++f)
      atomicio::write_bytes(proj / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dat"), "");
  }

  std::vector<double> scan;
  std::string verdict, unjudged;
  for (int i = 0; i < rounds; ++i)
    scan.push_back(ms_of([&] {
      Json e = quorvel::databinding::evidence("bench.py", proj);
      verdict = e["verdict"];
      unjudged = std::to_string(e["candidates"]["script.parent"]["probes"]["unjudged"].size() +
                                e["candidates"]["project.root"]["probes"]["unjudged"].size());
    }));
  std::printf("evidence of a script over 5,000 entries: median %.2f ms over %d rounds (verdict %s, %s unjudged)\n",
              median(scan), rounds, verdict.c_str(), unjudged.c_str());

  // Set before either worker exists, because both service sets look the mode up through mode_for.
  quorvel::workdir::set_mode(proj.string(), "project");
  std::vector<double> records;
  int warm_calls = 0;
  bool warm_phase = false;
  // The two sets share the script and the mode lookup and differ only in the grant and the build
  // callback, so a difference in timing can be put down to the records.
  quorvel::pool::Services plain;
  plain.worker_script = [build] { return build / "worker.py"; };
  plain.workdir_mode = [](const std::string& p, const std::string&) { return quorvel::workdir::mode_for(p); };
  quorvel::pool::Services with = plain;
  with.workdir_grant = [](const std::string& p) -> std::optional<Json> { return quorvel::workdir::grant_for(p); };
  // Captures locals of main by reference, so these must outlive the workers that may call it.
  with.build_recorded = [&](quorvel::pool::WorkerSession& w, const Json& reply) {
    if (warm_phase) ++warm_calls;
    records.push_back(ms_of([&] { quorvel::runrecords::issue(w, reply); }));
  };
  auto options = [&](const char* name) {
    quorvel::pool::WorkerOptions o;
    o.script_name = "bench.py";
    o.figures_dir = proj.string();
    o.base_dir = quorvel::pool::engine_cache_dir() / name;
    return o;
  };
  // The order matters: a is created and built while the recording set is installed, b while the
  // plain one is.
  quorvel::pool::set_services(with);
  quorvel::pool::EngineWorker a(options("with"));
  double build_with = ms_of([&] { a.ensure_built(); });
  quorvel::pool::set_services(plain);
  quorvel::pool::EngineWorker b(options("plain"));
  b.ensure_built();
  quorvel::pool::set_services(with);
  // Raised only after both builds, so the records of a build do not count as warm calls.
  warm_phase = true;
  std::vector<double> warm_with, warm_plain;
  // The first 5 rounds warm up both sessions and are thrown away: 45 run for 40 kept. The title
  // text changes with i, so no round repeats the patch before it, and both sessions get the same
  // patch one after the other, which spreads slow drift of the machine over both.
  for (int i = 0; i < rounds + 5; ++i) {
    Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "t" + std::to_string(i)}}});
    double x = ms_of([&] { a.override("bench", patches); });
    double y = ms_of([&] { b.override("bench", patches); });
    if (i < 5) continue;
    warm_with.push_back(x);
    warm_plain.push_back(y);
  }
  a.shutdown();
  b.shutdown();
  std::vector<double> binding;
  for (int i = 0; i < rounds; ++i)
    binding.push_back(ms_of([&] { quorvel::databinding::binding_for(proj / "bench.py", proj, "project"); }));
  double ww = median(warm_with), wp = median(warm_plain), bm = median(binding), rm = median(records);
  // With 10.0 ms plain and 10.1 ms recorded this is 1.0 %, which meets the goal. A negative value,
  // where the recorded session was faster, meets it too.
  double added = wp > 0 ? (ww - wp) / wp * 100.0 : 0;
  std::printf("warm render (one patch), alternating: with run records median %.2f ms, without %.2f ms over %zu rounds\n",
              ww, wp, warm_with.size());
  std::printf("records issued during warm renders: %d; difference %+.2f %% (goal under 2 %%) -> %s\n", warm_calls,
              added, added < 2.0 ? "met" : "NOT met");
  // The share sets the two medians against the single timed build of a: 2 ms and 3 ms in a build
  // of 1000 ms are 0.50 %.
  std::printf("records work of one build: data binding %.3f ms + receipt, store and launch record %.3f ms = %.2f %% of "
              "its build (%.0f ms)\n",
              bm, rm, build_with > 0 ? (bm + rm) / build_with * 100.0 : 0, build_with);
  std::error_code ec;
  // The error code form does not throw on a file system error, so leftovers in the temporary
  // folder do not spoil a finished run.
  fs::remove_all(tmp, ec);
  return 0;
}
