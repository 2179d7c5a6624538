// Benchmark program of bench/dep_plan.py: the joint plan of one script,
// cold (the facts cache emptied before each round, so the facts probe and
// the static index are part of it) and warm (facts and index cached: the
// import scan, the declarations and the verdicts), in one process.
//   depplan-bench PROJECT SCRIPT PYTHON ROUNDS
// Prints one JSON object: the median milliseconds of each, the facts
// (probe and index) time of a cold round, the index alone, and what the
// plan found.
#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/distmeta.h"

#include <algorithm>
#include <iostream>
#include <vector>

using namespace quorvel;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: depplan-bench PROJECT SCRIPT PYTHON ROUNDS\n";
    return 2;
  }
  const std::string project = argv[1], script = argv[2], python = argv[3];
  const int rounds = std::max(1, std::atoi(argv[4]));
  std::vector<double> cold, warm, facts_ms, index_ms;
  depplan::JointPlan last;
  for (int k = 0; k < rounds; ++k) {
    depplan::reset_cache();
    const double t0 = core::monotonic_seconds();
    auto facts = depplan::target_facts(python);
    const double t1 = core::monotonic_seconds();
    last = depplan::plan(project, script, facts, depplan::TARGET_PROJECT_VENV);
    const double t2 = core::monotonic_seconds();
    facts_ms.push_back((t1 - t0) * 1000);
    cold.push_back((t2 - t0) * 1000);
    // The static index alone, built again from the same facts.
    depplan::reset_cache();
    const double t3 = core::monotonic_seconds();
    depplan::static_index(facts);
    index_ms.push_back((core::monotonic_seconds() - t3) * 1000);
  }
  for (int k = 0; k < rounds; ++k) {
    const double t0 = core::monotonic_seconds();
    auto facts = depplan::target_facts(python);
    last = depplan::plan(project, script, facts, depplan::TARGET_PROJECT_VENV);
    warm.push_back((core::monotonic_seconds() - t0) * 1000);
  }
  core::Json out = {{"cold_ms", core::round_places(median(cold), 2)},
                    {"cold_facts_and_index_ms", core::round_places(median(facts_ms), 2)},
                    {"index_ms", core::round_places(median(index_ms), 2)},
                    {"warm_ms", core::round_places(median(warm), 2)},
                    {"status", last.status},
                    {"classes", last.scan["classes"].size()},
                    {"needed", last.needed.size()},
                    {"truncated", last.scan["truncated"]}};
  std::cout << core::dump_compact(out) << "\n";
  return 0;
}
