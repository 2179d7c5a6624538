// Probe times of interpreters: the health probe of the built-in runtime and
// of a project venv (the first call in the process, then the median of the
// rounds), and the worker resolution of a project whose record names the
// venv (the first call, which checks matplotlib in a child, then the median
// of the cached calls). The anchor of the same run is one bare start of the
// same interpreter that imports matplotlib.
//   envresolve-bench BUILD_DIR [ROUNDS]
#include "core/process.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/interp/workerpython.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, double first, const std::vector<double>& rounds) {
  std::printf("%-44s first %8.1f ms   median of %zu %8.1f ms\n", what, first, rounds.size(), median(rounds));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  char tmpl[] = "/tmp/qv-envbench-XXXXXX";
  fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("QUORVEL_CONFIG_DIR", (tmp / "config").c_str(), 1);
  fs::path project = tmp / "paper";
  fs::create_directories(project);
  std::string make = "/usr/bin/python3 -m venv --without-pip --system-site-packages " + (project / ".venv").string();
  if (std::system(make.c_str()) != 0) return 1;
  std::string venv = (project / ".venv" / "bin" / "python").string();
  std::string bundled = (build / "runtime" / "bin" / "python3").string();
  projectenv::set_engine_folder(build.string());

  auto probe = [&](const std::string& python, bool is_bundled) {
    healthprobe::ProbeArgs a;
    a.python = python;
    a.bundled = is_bundled;
    a.engine_folder = build.string();
    return healthprobe::probe_environment(a);
  };
  auto bare = [](const std::string& python) {
    core::SpawnOptions o;
    o.argv = {python, "-B", "-c", "import matplotlib"};
    o.stdin_mode = core::Stdio::Null;
    core::run_process(o, std::chrono::seconds(60));
  };
  for (const auto& [label, python, is_bundled] :
       std::vector<std::tuple<const char*, std::string, bool>>{{"built-in runtime", bundled, true}, {"project venv", venv, false}}) {
    double first = ms_of([&] { probe(python, is_bundled); });
    std::vector<double> later, anchor;
    for (int i = 0; i < rounds; ++i) {
      later.push_back(ms_of([&] { probe(python, is_bundled); }));
      anchor.push_back(ms_of([&] { bare(python); }));
    }
    report((std::string("health probe, ") + label).c_str(), first, later);
    report((std::string("anchor: bare import of matplotlib, ") + label).c_str(), anchor.front(), anchor);
  }
  projectenv::RememberArgs r;
  r.python = venv;
  r.trigger = projectenv::TRIGGER_USER_SELECTED;
  projectenv::remember(project, r);
  double first = ms_of([&] { workerpython::resolve_worker_python(project.string(), std::string("fig.py")); });
  std::vector<double> cached;
  for (int i = 0; i < rounds * 100; ++i)
    cached.push_back(ms_of([&] { workerpython::resolve_worker_python(project.string(), std::string("fig.py")); }));
  report("worker resolution of the venv project", first, cached);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
