// A warm render round trip (one patch) through EngineWorker, against the
// bare matplotlib redraw and SVG save of the same figure in one Python
// process. Prints the medians of both and whether the engine stays within
// 5 % plus 2 ms of the bare redraw.
//   pool-bench BUILD_DIR [ROUNDS]
#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

// The figure both sides measure. Three lines of 400 points keep a redraw from being trivial, and
// the title is the artist that gets changed in each round.
const char* SCRIPT = R"PY(
import numpy as np
import matplotlib.pyplot as plt
x = np.linspace(0, 10, 400)
fig, ax = plt.subplots(figsize=(6, 4))
for k in range(3):
    ax.plot(x, np.sin(x + k), label="series %d" % k)
ax.set_xlabel("time")
ax.set_ylabel("value")
ax.legend()
ax.set_title("bench")
fig.savefig("bench.png")
)PY";

// Runs the same script in this one process and times title change, draw and SVG save into memory.
// The script's own file save is cut out by replacing its exact text, so that line in SCRIPT and
// the replace call must stay identical. It runs rounds + 5 times and prints the times without the
// first five.
const char* BARE = R"PY(
import io, json, sys, time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
rounds = int(sys.argv[2])
g = {"__name__": "__main__"}
plt.savefig = lambda *a, **k: None
matplotlib.figure.Figure.savefig_orig = matplotlib.figure.Figure.savefig
exec(compile(open(sys.argv[1]).read().replace('fig.savefig("bench.png")', ''), sys.argv[1], "exec"), g)
fig, ax = g["fig"], g["ax"]
times = []
for i in range(rounds + 5):
    t0 = time.perf_counter()
    ax.set_title("t%d" % i)
    fig.canvas.draw()
    buf = io.BytesIO()
    fig.savefig(buf, format="svg")
    times.append((time.perf_counter() - t0) * 1000.0)
print(json.dumps(times[5:]))
)PY";

// Takes the vector by value, so sorting leaves the caller's order alone. For an even count it
// returns the upper of the two middle values: with 40 samples that is index 20, the 21st smallest.
// An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pool-bench BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  fs::path build = fs::absolute(argv[1]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  // A writable array, because mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/qv-pool-bench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("QUORVEL_RUNTIME_DIR", (build / "runtime").c_str(), 1);
  fs::create_directories(tmp / "project");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before the worker needs it.
  std::ofstream(tmp / "project" / "bench.py") << SCRIPT;

  quorvel::pool::Services s;
  s.worker_script = [build] { return build / "worker.py"; };
  quorvel::pool::set_services(s);
  quorvel::pool::WorkerOptions o;
  o.script_name = "bench.py";
  o.figures_dir = (tmp / "project").string();
  o.base_dir = quorvel::pool::engine_cache_dir() / "bench";
  std::vector<double> engine;
  std::map<std::string, std::vector<double>> stages;
  {
    quorvel::pool::EngineWorker w(o);
    // Building up front keeps the script's first run out of the timed rounds.
    w.ensure_built();
    for (int i = 0; i < rounds + 5; ++i) {
      // A new text per round, t0, t1 and so on, matches the titles the bare loop sets.
      Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "t" + std::to_string(i)}}});
      auto t0 = std::chrono::steady_clock::now();
      Json reply = w.override("bench", patches);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // The first five rounds are warm-up, as in the bare script: 40 requested rounds mean 45
      // requests and 40 samples.
      if (i < 5) continue;
      engine.push_back(ms);
      for (auto& [k, v] : reply["timings"].items())
        if (v.is_number()) stages[k].push_back(v.get<double>());
    }
    w.shutdown();
  }

  std::ofstream(tmp / "bare.py") << BARE;
  quorvel::core::SpawnOptions so;
  so.argv = {"/usr/bin/python3", "-B", (tmp / "bare.py").string(), (tmp / "project" / "bench.py").string(),
             std::to_string(rounds)};
  so.cwd = (tmp / "project").string();
  so.stdin_mode = quorvel::core::Stdio::Null;
  // Starts after the worker's scope has closed, so the two measurements do not compete for the
  // machine.
  auto r = quorvel::core::run_process(so, std::chrono::minutes(10));
  auto bare_json = quorvel::core::try_parse_json(r.out);
  if (!bare_json || !bare_json->is_array()) {
    std::fprintf(stderr, "bare run failed: %s\n", r.err.c_str());
    return 1;
  }
  std::vector<double> bare = bare_json->get<std::vector<double>>();
  // A bare median of 100 ms gives a goal of 107 ms.
  double e = median(engine), b = median(bare), goal = b * 1.05 + 2.0;
  std::printf("render round trip through EngineWorker: median %.2f ms over %zu rounds\n", e, engine.size());
  std::printf("bare redraw + SVG save in one process: median %.2f ms over %zu rounds\n", b, bare.size());
  for (auto& [k, v] : stages) std::printf("  worker reply stage %s: median %.2f ms\n", k.c_str(), median(v));
  // The verdict is only printed; the exit status is 0 whether or not the goal is met.
  std::printf("goal (bare * 1.05 + 2 ms): %.2f ms -> %s\n", goal, e <= goal ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
