// Benchmark program of bench/prerun_gate.py: what the environment decision
// and the pre-run gate add to a new worker start of one project, warm (the
// facts of the interpreter cached, as after the prefetch) and cold (every
// cache emptied first), beside a bare start of the same interpreter that
// imports matplotlib (what every worker start pays anyway).
//   prerungate-bench PROJECT SCRIPT ROUNDS [managed]
// With `managed`, the project first gets a managed environment made from
// Debian's python3 (seeing Debian's packages through a path line of a .pth
// file) and recorded as dependency repair records it.
// Prints one JSON object of median milliseconds and what the gate answered.
#include "core/json.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/envdecider.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

using namespace quorvel;

namespace {

// A managed generation of Debian's python3, active and recorded as the
// project's interpreter the way a managed install records it.
bool make_managed(const std::filesystem::path& project) {
  const std::string base = "/usr/bin/python3";
  const std::string gen = managedenv::fresh_generation(project, "bench0000000000");
  managedenv::register_generation(project, gen, {}, {}, "bench0000000000", base);
  auto [ok, detail] = managedenv::create_generation_venv(project, gen, base);
  if (!ok) {
    std::cerr << detail << "\n";
    return false;
  }
  const std::filesystem::path python = managedenv::generation_python(project, gen);
  for (const auto& e : std::filesystem::recursive_directory_iterator(managedenv::generation_dir(project, gen)))
    if (e.is_directory() && e.path().filename() == "site-packages")
      std::ofstream(e.path() / "debian.pth") << "/usr/lib/python3/dist-packages\n";
  managedenv::activate(project, gen, managedenv::python_version_of(python));
  projectenv::RememberArgs ra;
  ra.python = python.string();
  ra.trigger = deprepair::TRIGGER_DEPENDENCY_REPAIR;
  return projectenv::remember(project, ra);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "managed")) {
    std::cerr << "usage: prerungate-bench PROJECT SCRIPT ROUNDS [managed]\n";
    return 2;
  }
  const std::string project = argv[1], script = argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  if (argc == 5 && !make_managed(project)) return 1;
  const std::string python = workerpython::resolve_worker_python(project, script).python;
  std::vector<double> cold, warm, warm_decide, warm_gate, bare;
  std::string answer;
  auto once = [&](std::vector<double>* decide_ms, std::vector<double>* gate_ms) {
    const double t0 = core::monotonic_seconds();
    envdecider::decide_environment_pinned(project, script);
    const double t1 = core::monotonic_seconds();
    auto offer = prerungate::gate(project, script);
    const double t2 = core::monotonic_seconds();
    answer = offer ? core::json_str((*offer)["plan"], "status") : "none";
    if (decide_ms) decide_ms->push_back((t1 - t0) * 1000);
    if (gate_ms) gate_ms->push_back((t2 - t1) * 1000);
    return (t2 - t0) * 1000;
  };
  for (int k = 0; k < rounds; ++k) {
    depplan::reset_cache();
    candidates::reset_cache();
    cold.push_back(once(nullptr, nullptr));
  }
  for (int k = 0; k < rounds; ++k) warm.push_back(once(&warm_decide, &warm_gate));
  // The share of one read-only joint plan (the decision of a machine-chosen
  // interpreter forms one, the gate another).
  std::vector<double> plan;
  for (int k = 0; k < rounds; ++k) {
    const double t0 = core::monotonic_seconds();
    try {
      jointprep::joint_plan_for(project, script);
    } catch (...) {
    }
    plan.push_back((core::monotonic_seconds() - t0) * 1000);
  }
  for (int k = 0; k < rounds; ++k) {
    core::SpawnOptions o;
    o.argv = {python, "-c", "import matplotlib.pyplot"};
    o.stdin_mode = core::Stdio::Null;
    const double t0 = core::monotonic_seconds();
    core::run_process(o, std::chrono::seconds(60));
    bare.push_back((core::monotonic_seconds() - t0) * 1000);
  }
  core::Json out = {{"cold_ms", core::round_places(median(cold), 2)},
                    {"warm_ms", core::round_places(median(warm), 2)},
                    {"warm_decide_ms", core::round_places(median(warm_decide), 2)},
                    {"warm_gate_ms", core::round_places(median(warm_gate), 2)},
                    {"warm_plan_ms", core::round_places(median(plan), 2)},
                    {"bare_start_ms", core::round_places(median(bare), 2)},
                    {"gate", answer},
                    {"python", python}};
  std::cout << core::dump_compact(out) << "\n";
  return 0;
}
