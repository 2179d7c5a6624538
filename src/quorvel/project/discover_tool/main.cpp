// quorvel-discover: the maintenance program of static discovery. Prints the
// discovery report of a figures folder, or merges the draft into its
// registry with --write.
#include "quorvel/project/registry/discover.h"
#include "core/programoutput.h"

#include <iostream>
#include <string>
#include <vector>

static int run_program(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorvel::discover::main(args, std::cout, std::cerr);
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-discover");
}
