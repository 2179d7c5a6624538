// The static SVG boundary on outside bytes: every document is either
// accepted, with every local reference resolving, or refused with one of
// the boundary's codes; the stock DOCTYPE removal never grows a document,
// the digest agrees with the parser, a file read in small chunks gets
// the verdict of the same bytes read whole, and the one-pass measure gives
// the verdict and size of the tree check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "quorvel/rendercore/svg/svgasset.h"
#include "scratch.h"

using namespace quorvel::rendercore::svgasset;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SVGBudget budget;
  budget.max_bytes = 1 << 20;
  budget.max_expanded_elements = 100000;
  std::string stripped = strip_matplotlib_doctype(bytes);
  if (stripped.size() > bytes.size()) __builtin_trap();
  bool accepted = false;
  std::string code, measured;
  try {
    auto doc = parse_svg(stripped, budget);
    if (!doc || doc->elements.empty() || doc->root().name != "svg") __builtin_trap();
    for (const auto& e : doc->elements)
      for (size_t c : e.children)
        if (c >= doc->elements.size()) __builtin_trap();
    accepted = true;
    try {
      auto [w, h] = size_pt(doc->root());
      measured = std::to_string(w) + " " + std::to_string(h);
    } catch (const UnsupportedSVG& e) {
      measured = e.reason();
    }
  } catch (const SVGError& e) {
    code = e.code();
    if (std::find_if(ERROR_CODES.begin(), ERROR_CODES.end(),
                     [&](const char* c) { return e.code() == c; }) == ERROR_CODES.end())
      __builtin_trap();
  }
  try {
    auto [w, h] = measure_svg(stripped, budget);
    if (!accepted || measured != std::to_string(w) + " " + std::to_string(h)) __builtin_trap();
  } catch (const SVGError& e) {
    if (accepted || e.code() != code) __builtin_trap();
  } catch (const UnsupportedSVG& e) {
    if (!accepted || measured != e.reason()) __builtin_trap();
  }
  static const std::string path = quorvel::fuzzscratch::file("input.svg");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(stripped.data(), static_cast<std::streamsize>(stripped.size()));
  }
  try {
    parse_svg_file(path, budget, 1 + size % 7);
    if (!accepted) __builtin_trap();
  } catch (const SVGError& e) {
    if (accepted || e.code() != code) __builtin_trap();
  }
  try {
    if (canonical_digest(bytes, budget).size() != 64) __builtin_trap();
    if (!accepted) __builtin_trap();
  } catch (const SVGError&) {
    if (accepted) __builtin_trap();
  }
  return 0;
}
