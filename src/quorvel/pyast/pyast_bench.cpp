// Parses every file named on the command line (read into memory first) a
// few times and prints MB/s and files/s of the best round.
#include "quorvel/pyast/decode.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> sources;
  size_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    sources.push_back(ss.str());
    bytes += sources.back().size();
  }
  double best = 1e30;
  size_t refused = 0;
  for (int round = 0; round < 3; ++round) {
    refused = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& s : sources) {
      auto r = quorvel::pyast::parse_source(s);
      if (!r.ok()) ++refused;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs < best) best = secs;
  }
  std::printf("pyast      %zu files, %.1f MB in %.3f s: %.1f MB/s, %.0f files/s (%zu refused)\n", sources.size(),
              bytes / 1e6, best, bytes / 1e6 / best, sources.size() / best, refused);
  return 0;
}
