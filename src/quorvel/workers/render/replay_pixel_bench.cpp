// The pixel gate of the write-back replay on two PNG files: the metrics
// (compare_png) and the extent of the differing pixels (compare_png_extent),
// each the median of ROUNDS runs in milliseconds, printed as one JSON line.
//   replay-pixel-bench A.png B.png [ROUNDS]
#include "core/json.h"
#include "quorvel/capture/replaycompare.h"
#include "quorvel/rendercore/pdfbackend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using quorvel::core::Json;
namespace pdfbackend = quorvel::rendercore::pdfbackend;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: replay-pixel-bench A.png B.png [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto median_ms = [&](auto&& f, Json& last) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      last = f();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  Json metrics, extent;
  double m = median_ms([&] { return pdfbackend::compare_png(argv[1], argv[2]); }, metrics);
  double e = median_ms([&] { return pdfbackend::compare_png_extent(argv[1], argv[2]); }, extent);
  bool gate_passes = !quorvel::replaycompare::pixel_difference(metrics);
  std::printf("%s\n", quorvel::core::dump_compact(Json{{"compare_png_ms", m},
                                                       {"diff_extent_ms", e},
                                                       {"metrics", metrics},
                                                       {"extent", extent},
                                                       {"gate_passes", gate_passes}})
                          .c_str());
  return 0;
}
