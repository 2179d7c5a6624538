// Benchmark program of bench/ai_data.sh: the two synchronous steps of the
// data-to-figure and figure-edit roads that grow with their input.
//
// 1. Inspecting a CSV file of 5 MiB (the size limit): read, decode, parse,
//    classify every cell (it runs inside the request).
// 2. The out-of-target comparison of two manifests of 5,000 elements each
//    with a change inside the target and a few outside.
//
// The anchor of (1) is Python's csv reader with float() over the same file
// (what the generated script itself does); of (2) a plain comparison of the
// two parsed manifests' editable values in Python.
//
// usage: ai-data-bench [--dir DIR] [--python PY]
#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/ai/figure/data_figure.h"
#include "quorvel/ai/figure/figureverify.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double python_ms(const std::string& py, const std::string& code, const fs::path& arg) {
  core::SpawnOptions so;
  so.argv = {py, "-c", code, arg.string()};
  const auto r = core::run_process(so, std::chrono::minutes(5));
  return r.status == 0 ? std::atof(r.out.c_str()) : -1;
}

core::Json manifest(int n, bool changed) {
  core::Json els = core::Json::array();
  els.push_back(core::Json{{"gid", "figure"}, {"role", "figure"}, {"editable", core::Json::array()}});
  for (int i = 0; i < n; ++i) {
    const std::string g = "axes_" + std::to_string(i / 50) + ".lines_" + std::to_string(i % 50);
    std::string color = "#1f77b4";
    if (changed && (i == 3 || i % 997 == 0)) color = "#ff0000";
    els.push_back(core::Json{{"gid", g},
                             {"role", "line"},
                             {"editable", core::Json::array({{{"prop", "color"}, {"value", color}},
                                                             {{"prop", "linewidth"}, {"value", 1.5}},
                                                             {{"prop", "label"}, {"value", "s" + std::to_string(i)}}})}});
  }
  return core::Json{{"elements", els}, {"size_mm", {100, 80}}};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / ("ai-data-bench-" + std::to_string(::getpid()));
  std::string py = "/usr/bin/python3";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--python")) py = argv[i + 1];
  }
  fs::create_directories(dir);
  const fs::path csv = dir / "big.csv";
  std::string text = "t,a,b,c,note\n";
  for (int r = 0; text.size() < ai_data_figure::MAX_BYTES - 64; ++r)
    text += std::to_string(r) + "," + std::to_string(r * 0.25) + ",\"" + std::to_string(r % 97) + "\",,n/a measured twice at the bench\n";
  atomicio::write_bytes(csv, text);
  auto t = Clock::now();
  const auto s = ai_data_figure::inspect_data_source(csv);
  const double inspect = ms_since(t);
  const double anchor = python_ms(py,
                                  "import csv,sys,time\nt=time.perf_counter()\n"
                                  "with open(sys.argv[1],encoding='utf-8-sig',newline='') as f:\n"
                                  "  rows=list(csv.reader(f))\n"
                                  "n=0\nfor r in rows[1:]:\n  for c in r:\n"
                                  "    try: float(c); n+=1\n    except ValueError: pass\n"
                                  "print((time.perf_counter()-t)*1000)\n",
                                  csv);
  std::printf("csv inspection of %zu bytes (%zu rows): %.1f ms; python csv+float: %.1f ms\n", text.size(),
              s.rows.size(), inspect, anchor);
  const auto before = manifest(5000, false), after = manifest(5000, true);
  t = Clock::now();
  const auto r = figureverify::changes_outside_target(after, before, "element", std::string("axes_0.lines_3"));
  const double diff = ms_since(t);
  atomicio::write_bytes(dir / "a.json", before.dump());
  atomicio::write_bytes(dir / "b.json", after.dump());
  const double diff_anchor = python_ms(
      py,
      "import json,sys,os,time\nd=os.path.dirname(sys.argv[1])\n"
      "a=json.load(open(os.path.join(d,'a.json')));b=json.load(open(os.path.join(d,'b.json')))\n"
      "t=time.perf_counter()\n"
      "ia={e['gid']:{x['prop']:x['value'] for x in e['editable']} for e in a['elements']}\n"
      "ib={e['gid']:{x['prop']:x['value'] for x in e['editable']} for e in b['elements']}\n"
      "out=[g for g in sorted(set(ia)|set(ib)) if ia.get(g)!=ib.get(g)]\n"
      "print((time.perf_counter()-t)*1000)\n",
      dir / "a.json");
  std::printf("changes_outside_target on 2 x 5,000 elements: %.1f ms (%s, total %s); python dict diff: %.1f ms\n", diff,
              r.front().verdict.c_str(), r.front().observed.value("total", core::Json(0)).dump().c_str(), diff_anchor);
  fs::remove_all(dir);
  return 0;
}
