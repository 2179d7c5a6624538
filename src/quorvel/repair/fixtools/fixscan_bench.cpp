// Benchmark program of bench/fixtools_bench.py: find_files and grep_files
// over a tree of 100,000 files (time to their limit note), and the bounded
// read of a 1 GiB file of one line against a 1 MiB ordinary file, as
// ratios in one run. Prints one JSON line. Usage: fixscan-bench FOLDER.
#include "core/json.h"
#include "quorvel/repair/fixtools/base.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/readscope.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

template <class F>
double ms(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path root = fs::absolute(argv[1]);
  const fs::path tree = root / "project";
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = tree / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "value " << f << "\n";
  }
  std::string line(1 << 20, 'a');
  {
    std::ofstream o(root / "ordinary.txt");
    for (int i = 0; i < 16384; ++i) o << std::string(63, 'x') << "\n";
  }
  {
    std::ofstream(root / "oneline.txt") << line;
    const int fd = ::open((root / "oneline.txt").c_str(), O_WRONLY);
    if (fd < 0 || ::ftruncate(fd, 1LL << 30) != 0) return 3;  // sparse past the first MiB
    ::close(fd);
  }
  quorvel::fixtools::FixContext::Init init;
  init.session_id = "bench";
  init.project_root = tree;
  init.home = root;
  auto ctx = quorvel::fixtools::FixContext::for_fix_session(init);
  std::string find_note, grep_note;
  const double find_ms = ms([&] {
    auto r = quorvel::fixtools::run_tool(*quorvel::fixtools::find_tool("find_files"), *ctx,
                                         Json{{"root", "."}, {"glob", "*.nothing"}});
    find_note = r.content.substr(r.content.find('\n') == std::string::npos ? 0 : r.content.find('\n'));
  });
  const double grep_ms = ms([&] {
    auto r = quorvel::fixtools::run_tool(*quorvel::fixtools::find_tool("grep_files"), *ctx,
                                         Json{{"root", "."}, {"pattern", "never there"}});
    grep_note = r.content.substr(r.content.find('\n') == std::string::npos ? 0 : r.content.find('\n'));
  });
  const double ordinary_ms = ms([&] { quorvel::readscope::read_text_capped((root / "ordinary.txt").string()); });
  const double oneline_ms = ms([&] { quorvel::readscope::read_text_capped((root / "oneline.txt").string()); });
  const Json r{{"files", 100000},          {"find_ms", find_ms},       {"find_note", find_note},
               {"grep_ms", grep_ms},       {"grep_note", grep_note},   {"read_1mib_ms", ordinary_ms},
               {"read_1gib_line_ms", oneline_ms}, {"read_ratio", oneline_ms / ordinary_ms}};
  std::printf("%s\n", r.dump().c_str());
  return 0;
}
