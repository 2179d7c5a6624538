// quorvel-tables: writes the canvas text tables that the web interface
// shares with the engine, from the engine's own tables.
//
//   quorvel-tables DIR
//
// Writes DIR/canvas_tables.json; exit 1 with the reason on standard error
// when it cannot be written.
#include <filesystem>
#include "core/programoutput.h"
#include <fstream>
#include <iostream>

#include "core/atomicio.h"
#include "quorvel/rendercore/text/canvastables.h"

namespace ct = quorvel::rendercore::canvastables;

static int run_program(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvel-tables DIR\n";
    return 2;
  }
  try {
    std::filesystem::path dir = argv[1];
    quorvel::atomicio::write_bytes(dir / ct::TABLES_FILE, ct::file_text(ct::canvas_tables()));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-tables");
}
