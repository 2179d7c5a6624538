// quorvel-route: the run routing decision of one script, from outside.
//
//   quorvel-route <project> <script> [--cwd-mode sandbox|project|project_root]
//
// Routes the project-relative script as a run the user starts would be
// routed with the project policy `compatible`, the operator switch on and
// no last success, analysing the first 1048577 bytes of the file, and
// prints the route's public form as one JSON line (a script that cannot be
// read routes safe, unparsed). Exit 2 for a usage error.
#include <fstream>
#include "core/programoutput.h"
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.h"
#include "quorvel/project/runs/runroute.h"

namespace {

int usage() {
  std::cerr << "usage: quorvel-route <project> <script> [--cwd-mode sandbox|project|project_root]\n";
  return 2;
}

}  // namespace

static int run_program(int argc, char** argv) {
  using namespace quorvel;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::string mode = "sandbox";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cwd-mode") {
      if (i + 1 >= args.size()) return usage();
      mode = args[++i];
      if (mode != "sandbox" && mode != "project" && mode != "project_root") return usage();
    } else if (!args[i].empty() && args[i][0] == '-') {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage();
  runroute::Place place;
  place.project_root = positional[0];
  place.script = positional[1];
  place.cwd_mode = mode;
  const runroute::fs::path script_path = place.project_root / place.script;
  std::optional<std::string> source;
  std::ifstream in(script_path, std::ios::binary);
  if (in) {
    std::string bytes(runroute::MAX_SOURCE_BYTES + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in.bad()) {
      bytes.resize(static_cast<size_t>(in.gcount()));
      source = std::move(bytes);
    }
  }
  // Without bytes the file is read through the facts cache, which answers
  // an unreadable script as unparsed.
  const runroute::Route route = runroute::route_for_file(place, script_path, source);
  std::cout << core::dump_json(route.public_view()) << "\n";
  return 0;
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-route");
}
