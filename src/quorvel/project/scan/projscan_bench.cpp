// The read-only import scan of one project folder, each round with a fresh
// parse cache (every script read and parsed again), and once more with the
// cache of the previous round (nothing changed). Prints the median, the
// fastest and the slowest cold round in milliseconds and the warm round.
//   scan-bench FOLDER [ROUNDS]
#include "core/json.h"
#include "quorvel/project/scan/projscan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorvel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan-bench FOLDER [ROUNDS]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  using Clock = std::chrono::steady_clock;
  std::vector<double> cold;
  projscan::ParseCache cache;
  core::Json report;
  for (int i = 0; i < rounds; ++i) {
    cache.clear();
    projscan::ScanOptions o;
    o.cache = &cache;
    const auto t0 = Clock::now();
    report = projscan::scan(root, o);
    cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  projscan::ScanOptions o;
  o.cache = &cache;
  const auto t0 = Clock::now();
  projscan::scan(root, o);
  const double warm = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::sort(cold.begin(), cold.end());
  std::printf("scripts %zu, state %s\n", report["scripts"].size(), report["state"].get<std::string>().c_str());
  std::printf("cold scan: median %.1f ms (fastest %.1f, slowest %.1f, %d rounds)\n", cold[cold.size() / 2], cold.front(),
              cold.back(), rounds);
  std::printf("warm scan (parse cache): %.1f ms\n", warm);
  return 0;
}
