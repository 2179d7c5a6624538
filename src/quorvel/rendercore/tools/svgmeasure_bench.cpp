// svgmeasure-bench: measures SVG files as a panel listing does (the one-pass
// check), ROUNDS times over on one thread, and prints the time per file.
// For comparison, run the same files with
//   --tree   the check that builds the tree (parse_svg, then size_pt); it
//            keeps the last document for a second parse of the same bytes,
//            so it is given two budgets in turn (differing by one byte) and
//            copies of one file are each parsed;
//   --expat  the anchor: expat alone on the same bytes, without handlers
//            (the least any check of the document must do).
// Each file is read afresh each time, as the listing reads it.
// Run: cmake --build build --target svgmeasure-bench &&
//      build/svgmeasure-bench [--tree|--expat] ROUNDS FILE...
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/rendercore/svg/svgasset.h"

namespace svg = quorvel::rendercore::svgasset;

int main(int argc, char** argv) {
  int at = 1;
  std::string mode = "one pass";
  if (argc > at && (std::strcmp(argv[at], "--tree") == 0 || std::strcmp(argv[at], "--expat") == 0))
    mode = argv[at++] + 2;
  if (argc < at + 2) {
    std::fprintf(stderr, "usage: svgmeasure-bench [--tree|--expat] ROUNDS FILE...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[at++]);
  const std::vector<std::string> files(argv + at, argv + argc);
  svg::SVGBudget budgets[2];
  budgets[1].max_bytes -= 1;
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  double sum = 0;
  size_t refused = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < files.size(); ++i) {
      try {
        if (mode == "tree") {
          const std::string bytes = svg::strip_matplotlib_doctype(svg::read_bounded(files[i], budgets[0].max_bytes));
          sum += svg::size_pt(svg::parse_svg(bytes, budgets[(r + i) % 2])->root()).first;
        } else if (mode == "expat") {
          const std::string bytes = svg::strip_matplotlib_doctype(svg::read_bounded(files[i], budgets[0].max_bytes));
          XML_ParserReset(parser, "UTF-8");
          if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_OK) ++refused;
        } else {
          sum += svg::measure(files[i])["w_pt"].get<double>();
        }
      } catch (const std::exception&) {
        ++refused;
      }
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  XML_ParserFree(parser);
  const double n = static_cast<double>(rounds) * static_cast<double>(files.size());
  std::printf("%s: %.1f us per file (%zu files, %zu refused; sum of widths %.1f)\n", mode.c_str(), 1e6 * took / n,
              files.size(), refused, sum);
  return 0;
}
