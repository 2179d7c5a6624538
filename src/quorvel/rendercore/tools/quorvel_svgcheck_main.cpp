// quorvel-svgcheck: passes one file through the static SVG boundary.
//
//   quorvel-svgcheck FILE
//
// Exit 0 when the file's bytes, exactly as they stand, are a static SVG
// within the default budget; exit 1 with the refusal code on standard error
// (nothing of the document is echoed); exit 2 for a usage error or a file
// that cannot be read.
#include <system_error>
#include "core/programoutput.h"
#include <iostream>
#include <string>

#include "quorvel/rendercore/svg/svgasset.h"

namespace svg = quorvel::rendercore::svgasset;

static int run_program(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: quorvel-svgcheck FILE\n";
    return 2;
  }
  const svg::SVGBudget budget;
  // The file is read in chunks, never held whole.
  try {
    svg::parse_svg_file(argv[1], budget);
  } catch (const svg::SVGError& e) {
    std::cerr << e.code() << "\n";
    return 1;
  } catch (const std::system_error& e) {
    std::cerr << "unreadable: " << e.code().message() << "\n";
    return 2;
  }
  return 0;
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-svgcheck");
}
