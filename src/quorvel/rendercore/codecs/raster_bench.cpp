// rendercore_bench PDF OUT.png [PPI]: rasterises the first page through the
// render host (the child draws, the engine encodes the PNG with parallel
// Deflate) and prints the timings as one JSON line. Started with
// --render-child it is the render child itself.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/child/child_main.h"
#include "quorvel/rendercore/child/renderhost.h"

using namespace quorvel::rendercore;

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--render-child")
    return render_child_main(std::vector<std::string>(argv + 2, argv + argc));
  if (argc < 3) {
    std::fprintf(stderr, "usage: rendercore_bench PDF OUT.png [PPI]\n");
    return 2;
  }
  double ppi = argc > 3 ? std::stod(argv[3]) : 600.0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  try {
    RenderHost host;
    auto t0 = Clock::now();
    auto size = host.size(argv[1]);
    RenderOptions o;
    o.dpi = ppi;
    o.page_size_pt = {size["width_pt"].get<double>(), size["height_pt"].get<double>()};
    auto t1 = Clock::now();
    auto buf = host.render(argv[1], o);
    auto t2 = Clock::now();
    std::string png = encode_png(buf);
    std::ofstream(argv[2], std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
    auto t3 = Clock::now();
    quorvel::core::Json r = {{"px_w", buf.width()}, {"px_h", buf.height()}, {"start_ms", ms(t0, t1)},
                             {"render_ms", ms(t1, t2)}, {"encode_ms", ms(t2, t3)}, {"total_ms", ms(t0, t3)},
                             {"png_bytes", png.size()}};
    std::printf("%s\n", quorvel::core::dump_json(r).c_str());
    host.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
