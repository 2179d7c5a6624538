// quorvel-rules: drives the engine's figure evaluator from outside.
//
//   quorvel-rules preflight --profile ID [--profiles-file F] [--override JSON]
//                           [--from-manifest [--panel-id ID] [--scale S]]
//                           [--interference]
//   quorvel-rules normalize-targets
//
// Reads a figure spec as JSON on standard input (with --from-manifest: a
// figure manifest, bare or as the render route answers it, {manifest,
// ...}, turned into the spec of that one figure first; the panel id is
// --panel-id, else the manifest's stem, else "figure"). The profile is a
// built-in profile of the profile document (--profiles-file names the
// document), with an optional journal override. --interference appends
// the interference findings of every judged panel's manifest. Prints
// {profile, issues, summary} as indented JSON on standard output and exits
// 0, whatever the findings; exit 1 with {error, code} on standard output
// when the input or the profile cannot be used; exit 2 for a usage error.
// normalize-targets checks the targets of a normalisation (see
// targets_command.h).
#include <cmath>
#include "core/programoutput.h"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/threadcache.h"
#include "core/error.h"
#include "core/json.h"
#include "quorvel/publication/interference.h"
#include "quorvel/publication/preflight.h"
#include "quorvel/publication/profiles.h"
#include "quorvel/publication/targets_command.h"

using quorvel::core::Json;

namespace {

int usage() {
  std::cerr << "usage: quorvel-rules preflight --profile ID [--profiles-file F] [--override JSON]\n"
               "                             [--from-manifest [--panel-id ID] [--scale S]] [--interference]\n"
               "       quorvel-rules normalize-targets\n";
  return 2;
}

int fail(const std::string& code, const std::string& message) {
  std::cout << quorvel::core::dump_indent(Json{{"error", message}, {"code", code}}, 2) << "\n";
  return 1;
}

}  // namespace

static int run_program(int argc, char** argv) {
  // Releases still running when main returns end before the exit steps.
  quorvel::core::DrainReleasesOnReturn drained;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "normalize-targets")
    return quorvel::rules_tool::normalize_targets_command(std::cin, std::cout);
  if (args.empty() || args[0] != "preflight") return usage();
  std::string profile_id, profiles_file, override_text, panel_id;
  bool from_manifest = false, interference = false, have_profile = false;
  double scale = 1.0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--profile" && has_value) {
      profile_id = args[++i];
      have_profile = true;
    } else if (a == "--profiles-file" && has_value) {
      profiles_file = args[++i];
    } else if (a == "--override" && has_value) {
      override_text = args[++i];
    } else if (a == "--from-manifest") {
      from_manifest = true;
    } else if (a == "--panel-id" && has_value) {
      panel_id = args[++i];
    } else if (a == "--scale" && has_value) {
      char* end = nullptr;
      scale = std::strtod(args[++i].c_str(), &end);
      if (end == args[i].c_str() || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) return usage();
    } else if (a == "--interference") {
      interference = true;
    } else {
      return usage();
    }
  }
  if (!have_profile) return usage();
  if (!profiles_file.empty()) setenv("QUORVEL_PROFILES_FILE", profiles_file.c_str(), 1);
  try {
    Json journal = nullptr;
    if (!override_text.empty()) {
      try {
        journal = quorvel::core::parse_json(override_text);
      } catch (const std::exception& e) {
        return fail("override_bad_json", std::string("--override is not JSON: ") + e.what());
      }
    }
    const Json profile = quorvel::profiles::load(profile_id, journal);
    std::string input;
    {
      char buf[1 << 16];
      for (size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) input.append(buf, got);
    }
    Json doc;
    try {
      doc = quorvel::core::parse_json(input);
    } catch (const std::exception& e) {
      return fail("input_bad_json", std::string("standard input is not JSON: ") + e.what());
    }
    Json spec;
    if (from_manifest) {
      Json manifest = doc.is_object() && doc.contains("manifest") ? std::move(doc["manifest"]) : std::move(doc);
      if (!manifest.is_object()) return fail("manifest_invalid", "the manifest is not an object");
      std::string pid = panel_id;
      if (pid.empty()) pid = manifest.contains("stem") && manifest["stem"].is_string() ? manifest["stem"].get<std::string>() : "figure";
      spec = quorvel::preflight::spec_from_manifest(std::move(manifest), pid, "pdf", scale);
    } else {
      if (!doc.is_object()) return fail("spec_invalid", "the figure spec is not an object");
      spec = std::move(doc);
    }
    std::vector<quorvel::issue::Issue> issues = quorvel::preflight::run(spec, profile);
    if (interference && spec.contains("panels") && spec["panels"].is_array()) {
      for (const Json& panel : spec["panels"]) {
        if (!panel.is_object()) continue;
        if (panel.value("hidden", Json(false)) == Json(true)) continue;
        if (panel.value("kind", Json("")) == Json("raster")) continue;
        if (!panel.contains("manifest") || !panel["manifest"].is_object()) continue;
        const std::string pid = panel.contains("id") && panel["id"].is_string() ? panel["id"].get<std::string>() : "";
        auto found = quorvel::interference::detect(panel["manifest"], profile, pid);
        issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
    }
    quorvel::preflight::write_report(quorvel::profiles::stamp(profile), issues, [](std::string_view piece) {
      std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    std::cout << '\n';
    std::cout.flush();
    // Everything is written: the findings of a dense figure are millions
    // of small allocations, which the system takes back at once when the
    // process ends instead of one by one.
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (const quorvel::Error& e) {
    return fail(e.code(), e.message());
  }
}

int main(int argc, char** argv) {
  return quorvel::core::status_after_output(run_program(argc, argv), "quorvel-rules");
}
