// quorvel-inspect: prints the artifact manifest of a produced file.
//
//   quorvel-inspect FILE [--policy standard|strict] [--format FMT] [--plan PLAN.json]
//
// The format is the file's extension unless --format names it; the plan is
// what the producer says it wrote (page_pt, px, ppi, vector, text, ...),
// empty when not given. Exit 0 with the manifest as indented JSON on
// standard output (also for a rejected file: the verdict is in the
// manifest); exit 1 with "code: message" on standard error when the file
// cannot be read; exit 2 for a usage error.
#include <filesystem>
#include "core/programoutput.h"
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/threadcache.h"
#include "core/error.h"
#include "core/json.h"
#include "core/strutil.h"
#include "quorvel/export/inspector.h"

namespace fs = std::filesystem;
using quorvel::core::Json;

namespace {

int usage() {
  std::cerr << "usage: quorvel-inspect FILE [--policy standard|strict] [--format FMT] [--plan PLAN.json]\n";
  return 2;
}

}  // namespace

static int run_program(int argc, char** argv) {
  // Releases still running when main returns end before the exit steps.
  quorvel::core::DrainReleasesOnReturn drained;
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path file, plan_path;
  std::string format;
  quorvel::inspector::Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--policy" && i + 1 < args.size()) options.policy = args[++i];
    else if (args[i] == "--format" && i + 1 < args.size()) format = args[++i];
    else if (args[i] == "--plan" && i + 1 < args.size()) plan_path = args[++i];
    else if (!args[i].empty() && args[i][0] != '-' && file.empty()) file = args[i];
    else return usage();
  }
  if (file.empty()) return usage();
  if (options.policy != "standard" && options.policy != "strict") return usage();
  if (format.empty()) {
    format = file.extension().string();
    if (!format.empty()) format.erase(0, 1);
  }
  try {
    Json plan = Json::object();
    if (!plan_path.empty()) {
      std::ifstream in(plan_path, std::ios::binary);
      if (!in) throw quorvel::Error("plan_unreadable", "cannot read the plan file", 400);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        plan = quorvel::core::parse_json(text);
      } catch (const std::exception&) {
        throw quorvel::Error("plan_unreadable", "the plan is not JSON", 400);
      }
      if (!plan.is_object()) throw quorvel::Error("plan_unreadable", "the plan is not a JSON object", 400);
    }
    if (!fs::is_regular_file(file)) throw quorvel::Error("artifact_unreadable", "not a readable file", 400);
    Json manifest;
    try {
      manifest = quorvel::inspector::inspect(file, format, plan, options);
    } catch (const quorvel::Error&) {
      throw;
    } catch (const std::exception& e) {
      // An inspector fault is never a pass: every check stays unknown.
      manifest = quorvel::inspector::uninspected(file, format, plan, options.policy,
                                                 quorvel::core::utf8_prefix(e.what(), 200), options.run_id);
    }
    std::cout << quorvel::core::dump_indent(manifest, 2) << "\n";
    return 0;
  } catch (const quorvel::Error& e) {
    std::cerr << e.code() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "artifact_unreadable: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-inspect");
}
