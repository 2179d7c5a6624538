// A warm render round trip (one patch) through the supervised session
// (ZudiruzWorker over quorvel-zudiruz) against the direct session
// (EngineWorker) on the same script, in the same run, interleaved so that
// both see the same machine load. Prints both medians and whether the
// supervised one stays within 5 % plus 1 ms of the direct one.
//   zudiruz-bench BUILD_DIR [ROUNDS]
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/pool/supervised_session.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

const char* SCRIPT = R"PY(
import numpy as np
import matplotlib.pyplot as plt
x = np.linspace(0, 10, 400)
fig, ax = plt.subplots(figsize=(6, 4))
for k in range(3):
    ax.plot(x, np.sin(x + k), label="series %d" % k)
ax.legend()
ax.set_title("bench")
fig.savefig("bench.png")
)PY";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double render_ms(quorvel::pool::WorkerSession& w, int i) {
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "t" + std::to_string(i)}}});
  auto t0 = std::chrono::steady_clock::now();
  w.override("bench", patches);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zudiruz-bench BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  fs::path build = fs::absolute(argv[1]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
  char tmpl[] = "/tmp/qv-zudiruz-bench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("QUORVEL_RUNTIME_DIR", (build / "runtime").c_str(), 1);
  fs::create_directories(tmp / "project");
  std::ofstream(tmp / "project" / "bench.py") << SCRIPT;

  quorvel::pool::Services s;
  s.worker_script = [build] { return build / "worker.py"; };
  quorvel::pool::set_services(s);
  auto options = [&](const char* name) {
    quorvel::pool::WorkerOptions o;
    o.script_name = "bench.py";
    o.figures_dir = (tmp / "project").string();
    o.base_dir = quorvel::pool::engine_cache_dir() / name;
    return o;
  };
  auto client = std::make_shared<quorvel::zudiruz_client::ZudiruzClient>((build / "quorvel-zudiruz").string());
  std::vector<double> direct, supervised;
  {
    quorvel::pool::EngineWorker d(options("direct"));
    quorvel::pool::ZudiruzWorker z(options("supervised"), client);
    d.ensure_built();
    z.ensure_built();
    for (int i = 0; i < rounds + 5; ++i) {
      // Alternate which one goes first so neither profits from a warm cache.
      double a, b;
      if (i % 2) {
        a = render_ms(d, i);
        b = render_ms(z, i);
      } else {
        b = render_ms(z, i);
        a = render_ms(d, i);
      }
      if (i < 5) continue;
      direct.push_back(a);
      supervised.push_back(b);
    }
    d.shutdown();
    z.shutdown();
  }
  client->close();
  double dm = median(direct), sm = median(supervised), goal = dm * 1.05 + 1.0;
  std::printf("render round trip, direct session (EngineWorker):       median %.2f ms over %zu rounds\n", dm,
              direct.size());
  std::printf("render round trip, supervised session (ZudiruzWorker): median %.2f ms over %zu rounds\n", sm,
              supervised.size());
  std::printf("overhead of the supervisor: %.2f ms; goal (direct * 1.05 + 1 ms): %.2f ms -> %s\n", sm - dm, goal,
              sm <= goal ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
