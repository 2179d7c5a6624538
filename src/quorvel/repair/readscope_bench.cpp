// Benchmark program of bench/mcp_bench.py: scrub over 1 MiB of adversarial
// text (long runs of '=', quotes and base64-like characters) against 1 MiB
// of ordinary log text, in one run. Prints one JSON line.
#include "core/json.h"
#include "quorvel/repair/readscope.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
std::vector<double> time_runs(int rounds, F f) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const size_t size = 1 << 20;
  std::string ordinary, hostile;
  for (int i = 0; ordinary.size() < size; ++i)
    ordinary += "2026-12-28 05:34:22,582 INFO quorvel.pool: rendered panel " + std::to_string(i) +
                " of /home/ana/paper/figs/fig" + std::to_string(i % 7) + ".py in 0.41 s (dpi=300, cache hit)\n";
  const std::string pieces[] = {std::string(4096, '='), std::string(2048, '"'), std::string(2048, '\''),
                                "QmFzZTY0U3RyaW5n" + std::string(3000, 'A') + "9z+/",
                                "password=" + std::string(1000, '='), "Authorization:" + std::string(1500, ' ')};
  for (int i = 0; hostile.size() < size; ++i) hostile += pieces[i % 6];
  ordinary.resize(size);
  hostile.resize(size);
  size_t sink = 0;
  auto o = time_runs(rounds, [&] { sink += quorvel::readscope::scrub(ordinary).size(); });
  auto h = time_runs(rounds, [&] { sink += quorvel::readscope::scrub(hostile).size(); });
  double om = median_ms(o), hm = median_ms(h);
  quorvel::core::Json r{{"bytes", size},           {"rounds", rounds},        {"ordinary_median_ms", om},
                        {"adversarial_median_ms", hm}, {"ratio", hm / om}, {"sink", sink}};
  std::printf("%s\n", quorvel::core::dump_json(r).c_str());
  return 0;
}
