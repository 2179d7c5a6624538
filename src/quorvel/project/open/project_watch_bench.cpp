// One watcher poll over a project of many files: the snapshot (script walk,
// registry files, strict asset walk with one stat per file) and the diff
// against the previous one, with nothing changed and with one file changed.
// Prints the median, the fastest and the slowest of the rounds, and the
// median of each walk on its own.
//   watch-bench [FILES] [ROUNDS]
#include "core/json.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A figures folder of `files` files in 100 folders: one script in ten, the
// rest PDF, SVG and PNG outputs (every PNG beside a PDF of its figure), one
// registry naming every script.
void make_project(const fs::path& root, int files) {
  core::Json scripts = core::Json::object();
  for (int i = 0; i < files; ++i) {
    const std::string dir = "panel" + std::to_string(i % 100);
    const std::string stem = "fig" + std::to_string(i);
    switch (i % 10) {
      case 0: {
        const std::string key = dir + "/" + stem + ".py";
        write(root / key, "import matplotlib.pyplot as plt\nplt.savefig('" + stem + ".pdf')\n");
        scripts[key] = core::Json{{"entry", "__main__"}, {"cost", "medium"}, {"notes", ""}, {"stems", {stem}}};
        break;
      }
      case 1:
      case 2:
      case 3:
        write(root / dir / (stem + ".svg"), "<svg/>");
        break;
      case 4:
        write(root / dir / ("fig" + std::to_string(i - 1) + ".png"), "png");  // beside the PDF below
        break;
      default:
        write(root / dir / (stem + ".pdf"), "%PDF-1.4\n");
    }
  }
  write(root / registry::REGISTRY_NAME, core::dump_indent(core::Json{{"version", 1}, {"scripts", scripts}}, 1));
}

double ms_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
  double median, min, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path root = fs::temp_directory_path() / ("watch-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  make_project(root, files);
  auto reg = std::make_shared<registry::Registry>();
  reg->load(root);

  project_refresh::ProjectRef ctx{root, "watch-bench", reg};
  size_t refreshes = 0;
  project_watch::WatchSink sink;
  sink.refresh = [&](const std::vector<std::string>&) { ++refreshes; };
  double now = 0;
  project_watch::WatchOptions options;
  options.clock = [&] { return now; };
  project_watch::ProjectWatcher watcher(ctx, sink, options);
  watcher.prime();
  const auto snap = watcher.snapshot();
  std::printf("project: %d files (%zu scripts, %zu assets, %zu registry files)\n", files, snap->scripts.size(),
              snap->assets.size(), snap->registry.size());

  std::vector<double> idle, changed, scripts_walk, assets_walk;
  for (int r = 0; r < rounds; ++r) {
    now += 2;
    idle.push_back(ms_of([&] { watcher.poll(); }));
  }
  // One asset rewritten before each poll: every poll sees a change, and the
  // batch goes out whenever it has aged.
  const fs::path touched = root / "panel5" / "fig5.pdf";
  for (int r = 0; r < rounds; ++r) {
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(1));
    now += 2;
    changed.push_back(ms_of([&] { watcher.poll(); }));
  }
  for (int r = 0; r < rounds; ++r) {
    scripts_walk.push_back(ms_of([&] { discover::iter_all_scripts(root, true); }));
    project_refresh::WalkOptions walk;
    walk.strict = true;
    walk.reg = reg;
    assets_walk.push_back(ms_of([&] { project_refresh::iter_assets(root, walk); }));
  }

  auto show = [](const char* what, const Stats& s) {
    std::printf("%-34s median %8.2f ms   min %8.2f ms   max %8.2f ms\n", what, s.median, s.min, s.max);
  };
  show("poll, nothing changed", stats(idle));
  show("poll, one asset changed", stats(changed));
  show("  script walk (strict)", stats(scripts_walk));
  show("  asset walk (strict, no stat)", stats(assets_walk));
  std::printf("rounds: %d each; refreshes asked: %zu\n", rounds, refreshes);
  fs::remove_all(root);
  return 0;
}
