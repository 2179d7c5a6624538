// The program of bench/dep_install.py: the checks after pip on one
// interpreter, each the median of ROUNDS runs, in milliseconds, as one JSON
// line: the import probe of the names, the distribution check of the
// names as planned distributions of the same name (facts measured afresh
// each time), and the worker self-test.
//     depverify-bench PYTHON ROUNDS NAME...
#include "core/json.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/piprunner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using quorvel::core::Json;

namespace {

double median_ms(int rounds, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: depverify-bench PYTHON ROUNDS NAME...\n";
    return 2;
  }
  const std::string python = argv[1];
  const int rounds = std::max(1, std::stoi(argv[2]));
  const std::vector<std::string> names(argv + 3, argv + argc);
  std::vector<Json> record;
  for (const auto& n : names)
    record.push_back(Json{{"import_name", n}, {"distribution", n},
                          {"resolution_source", quorvel::depresolve::SOURCE_CURATED}});
  bool ok = true;
  const double imports = median_ms(rounds, [&] { quorvel::depverify::verify_imports(python, names); });
  const double dists = median_ms(rounds, [&] {
    ok = ok && quorvel::depverify::verify_distributions(python, record, names).size() == names.size();
  });
  const double selftest = median_ms(rounds, [&] { ok = ok && quorvel::piprunner::worker_self_test(python).ok; });
  std::cout << quorvel::core::dump_compact(Json{{"ok", ok},
                                                {"import_probe_ms", imports},
                                                {"distribution_check_ms", dists},
                                                {"selftest_ms", selftest}})
            << std::endl;
  return ok ? 0 : 1;
}
