// typography-bench: lays out one paragraph of 500, 2,000, 8,000 and 32,000 words
// (horizontal, serif, 10 pt, a 400 pt box) and prints the time per run and
// per word, so that the growth shows whether line breaking stays linear.
// The anchor, measured in the same run, is HarfBuzz shaping the paragraph's
// words once each with the same face (the least any layout must do).
// Every repeat uses a fresh face provider, so no shaping cache carries
// over. Run: cmake --build build --target typography-bench && build/typography-bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/text/hbshaper.h"
#include "quorvel/rendercore/text/typography.h"

namespace ty = quorvel::rendercore::typography;
namespace hb = quorvel::rendercore::hbshaper;

namespace {

std::string paragraph(int words) {
  static const char* vocab[] = {"signal", "noise", "figure", "panel", "axis", "label", "growth", "the", "of",
                                "measured", "response", "temperature", "sample", "control", "ratio", "error",
                                "interval", "model", "fitted", "curve", "data", "across", "conditions", "mean"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocab[(i * 7 + i / 24) % 24];
    if (i % 17 == 16) out += std::to_string(i % 97);  // some words appear rarely
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int REPEAT = 5;
  auto registry = quorvel::rendercore::fonts::FontRegistry::discover();
  std::printf("%8s %12s %14s %12s %14s %8s\n", "words", "layout_ms", "us_per_word", "anchor_ms", "anchor_us_word",
              "lines");
  for (int words : {500, 2000, 8000, 32000}) {
    std::string text = paragraph(words);
    quorvel::core::Json obj = {{"type", "text"}, {"text", text},  {"x_mm", 10},  {"y_mm", 10},
                               {"w_mm", 400 * 25.4 / 72}, {"h_mm", 2000}, {"size_pt", 10}};
    std::vector<double> layout, anchor;
    size_t lines = 0;
    for (int r = 0; r < REPEAT; ++r) {
      hb::HbFaceProvider provider(registry);
      ty::HbLayoutProvider faces(provider);
      auto fs = ty::faces_for(faces, "serif", false, false);
      auto t0 = std::chrono::steady_clock::now();
      auto block = ty::layout_text(obj, fs, nullptr);
      auto t1 = std::chrono::steady_clock::now();
      lines = block ? block->lines.size() : 0;
      layout.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

      hb::HbFaceProvider fresh(registry);
      auto face = fresh.face_for("serif");
      auto t2 = std::chrono::steady_clock::now();
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        face->shape(std::string_view(text).substr(start, end + 1 - start > text.size() - start ? text.size() - start
                                                                                             : end + 1 - start));
        start = end + 1;
      }
      auto t3 = std::chrono::steady_clock::now();
      anchor.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    double l = median(layout), a = median(anchor);
    std::printf("%8d %12.2f %14.2f %12.2f %14.2f %8zu\n", words, l, l * 1000 / words, a, a * 1000 / words, lines);
  }
  return 0;
}
