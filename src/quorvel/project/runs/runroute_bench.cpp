// Routing, argument-schema and run-configuration store timings
// (bench/run_route.sh).
//
//   runroute-bench WORK_DIR [ROUNDS]
//
// 1. A generated figure script of 1 MiB (an argparse block, then panels
//    that compute, plot and save, some of which read a saved file back) is
//    routed and its argument schema read, cold (caches emptied, the file
//    read, decoded and parsed again) and cached (an unchanged file); the
//    parse alone is timed too.
// 2. A run-configuration store of 400 configurations: looking a reference
//    up (what every run with a configuration does), registering tokens
//    already registered (no write), and registering new tokens (which
//    evicts one configuration and writes the store).
// The script is left at WORK_DIR/fig.py and the store's path is printed,
// so that the shell script can time Python's ast.parse and json.load of the
// same files as anchors. Times are medians of the thread's CPU time in
// milliseconds.
#include "core/atomicio.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/runs/runroute.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/pyast/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

namespace {

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median_ms(int rounds, const std::function<void()>& before, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    before();
    const double t0 = cpu_ms();
    fn();
    t.push_back(cpu_ms() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string script_of(size_t size) {
  std::string s =
      "import argparse\nimport os\nimport numpy as np\nimport matplotlib.pyplot as plt\nfrom PIL import Image\n\n"
      "parser = argparse.ArgumentParser(description='figures of the paper')\n";
  for (int i = 0; i < 60; ++i)
    s += "parser.add_argument('--opt-" + std::to_string(i) + "', type=int, default=" + std::to_string(i) +
         ", help='option " + std::to_string(i) + "')\n";
  s += "\n";
  for (int i = 0; s.size() < size; ++i) {
    const std::string n = std::to_string(i);
    std::string block = "\ndef panel_" + n + "(args):\n"
                        "    x = np.linspace(0, 10, 200)\n"
                        "    y = np.sin(x * " + n + ") + 0.1 * np.cos(x)\n"
                        "    fig, ax = plt.subplots(figsize=(4, 3))\n"
                        "    ax.plot(x, y, label='series " + n + "', linewidth=1.5)\n"
                        "    ax.set_xlabel('time (s)')\n"
                        "    ax.set_ylabel('signal (a.u.)')\n"
                        "    ax.legend(loc='upper right')\n";
    if (i % 40 == 0) block += "    fig.savefig(f'figs/panel_" + n + ".png', dpi=300)\n";
    if (i % 80 == 0) block += "    Image.open('figs/panel_" + n + ".png')\n";
    block += "    plt.close(fig)\n";
    if (s.size() + block.size() + 128 > size) break;
    s += block;
  }
  s += "\nif __name__ == '__main__':\n    args = parser.parse_args()\n";
  if (s.size() < size) s += "#" + std::string(size - s.size() - 2, 'x') + "\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: runroute-bench WORK_DIR [ROUNDS]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  fs::create_directories(work / "proj");
  setenv("QUORVEL_DATA_DIR", (work / "data").c_str(), 1);
  setenv("QUORVEL_CONFIG_DIR", (work / "config").c_str(), 1);

  const fs::path script = work / "proj" / "fig.py";
  atomicio::write_bytes(script, script_of(runroute::MAX_SOURCE_BYTES));
  runroute::Place place;
  place.cwd_mode = "project";
  place.project_root = work / "proj";
  place.script = "fig.py";
  const runroute::Route route = runroute::route_for_file(place, script);
  const Json schema = scriptargs::analyze_file(script);
  std::printf("script %zu bytes: route %s/%s, %zu evidence items; schema %s, %zu arguments\n",
              static_cast<size_t>(fs::file_size(script)), route.execution.c_str(), route.reason.c_str(),
              route.evidence.size(), schema["status"].get<std::string>().c_str(), schema["arguments"].size());

  auto nothing = [] {};
  const std::string text = atomicio::read_file(script);
  std::printf("parse only    %8.2f ms (pyast, the part of both that is parsing)\n",
              median_ms(rounds, nothing, [&] { pyast::parse_text(text); }));
  std::printf("route cold    %8.2f ms\n", median_ms(rounds, [] { runroute::clear_cache(); },
                                                   [&] { runroute::route_for_file(place, script); }));
  std::printf("route cached  %8.3f ms\n", median_ms(rounds, nothing, [&] { runroute::route_for_file(place, script); }));
  std::printf("schema cold   %8.2f ms\n",
              median_ms(rounds, [] { scriptargs::clear_cache(); }, [&] { scriptargs::analyze_file(script); }));
  std::printf("schema cached %8.3f ms\n", median_ms(rounds, nothing, [&] { scriptargs::analyze_file(script); }));

  const fs::path project = work / "proj";
  std::vector<std::string> refs;
  for (int i = 0; i < 400; ++i)
    refs.push_back(runconfig::put(project, "fig.py", Json::array({"--opt-1", std::to_string(i), "--label", "图 " + std::to_string(i)}))->id);
  runconfig::set_default(project, "fig.py", refs.back());
  std::printf("store %s: %zu bytes, 400 configurations\n", runconfig::store_path(project).c_str(),
              static_cast<size_t>(fs::file_size(runconfig::store_path(project))));
  const std::string store_text = atomicio::read_file(runconfig::store_path(project));
  std::printf("store parse     %8.3f ms (the JSON text alone)\n",
              median_ms(rounds, nothing, [&] { core::parse_json(store_text); }));
  std::printf("store get       %8.3f ms\n",
              median_ms(rounds, nothing, [&] { runconfig::get(project, refs[200], std::string("fig.py")); }));
  std::printf("store default   %8.3f ms\n",
              median_ms(rounds, nothing, [&] { runconfig::default_selection(project, "fig.py"); }));
  std::printf("store put known %8.3f ms\n", median_ms(rounds, nothing, [&] {
                runconfig::put(project, "fig.py", Json::array({"--opt-1", "399", "--label", "图 399"}));
              }));
  int fresh = 0;
  std::printf("store put new   %8.3f ms (evicts one, writes)\n", median_ms(rounds, nothing, [&] {
                runconfig::put(project, "fig.py", Json::array({"--new", std::to_string(fresh++)}));
              }));
  return 0;
}
