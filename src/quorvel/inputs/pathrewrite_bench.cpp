// Times the path constant rewrite plan of a large generated script (about
// 1 MiB, thousands of string constants, a few hundred of them missing data
// paths) and the static missing-data analysis of the same script, and prints
// the best of a few rounds. A named WORK_DIR keeps the script in
// WORK_DIR/proj/big.py.
//   pathrewrite-bench [WORK_DIR] [TARGET_BYTES]
#include "core/atomicio.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/pathrewrite.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int RUNS = 50;  // distinct data folders the script reads

std::string generated(size_t target, size_t* constants) {
  std::string s = "# -*- coding: utf-8 -*-\nimport os\nimport pandas as pd\nimport matplotlib.pyplot as plt\n\n";
  *constants = 0;
  for (int i = 0; s.size() < target; ++i) {
    const std::string n = std::to_string(i), run = std::to_string(i % RUNS);
    s += "df_" + n + " = pd.read_csv(\"data/run" + run + "/x.csv\", sep=\",\")\n";
    s += "rows_" + n + " = pd.read_csv(os.path.join(\"data/run" + run + "\", \"y.csv\"))\n";
    s += "label_" + n + " = \"Température " + n + "\"  # légende\n";
    s += "style_" + n + " = {\"color\": \"C" + std::to_string(i % 10) + "\", \"lw\": 1.5}\n";
    s += "plt.title(f\"run {label_" + n + "} of data/run" + run + "\")\n";
    *constants += 9;
  }
  s += "plt.savefig(\"out.pdf\")\n";
  return s;
}

template <class F>
double best_of(int rounds, F f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pathrewrite-bench";
  const size_t target = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (1u << 20);
  fs::remove_all(work);
  const fs::path proj = work / "proj", moved = work / "moved";
  fs::create_directories(proj);
  std::vector<std::string> missing;
  for (int r = 0; r < RUNS; ++r) {
    const std::string rel = "data/run" + std::to_string(r);
    fs::create_directories(moved / rel);
    atomicio::write_bytes(moved / rel / "x.csv", "a\n1\n");
    atomicio::write_bytes(moved / rel / "y.csv", "a\n1\n");
    missing.push_back(rel + "/x.csv");
    missing.push_back(rel + "/y.csv");
  }
  size_t constants = 0;
  const std::string script = generated(target, &constants);
  atomicio::write_bytes(proj / "big.py", script);
  const core::Json rule = {{"kind", "prefix"}, {"from", ""}, {"to", moved.string()}};

  pathrewrite::Plan plan;
  const double t_plan = best_of(3, [&] { plan = pathrewrite::plan(script, rule, missing, proj, proj); });
  core::Json found;
  const double t_static = best_of(3, [&] { found = inputremap::static_missing("big.py", proj); });
  std::printf("script        %.2f MiB, %zu string constants\n", script.size() / 1048576.0, constants);
  std::printf("plan          %.3f s (%zu edits, %zu skipped, %.1f MiB/s)\n", t_plan, plan.edits.size(),
              plan.skipped.size(), script.size() / 1048576.0 / t_plan);
  std::printf("static_missing %.3f s (%zu paths)\n", t_static, found.size());
  // Kept for the caller's comparison when it named the folder.
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
