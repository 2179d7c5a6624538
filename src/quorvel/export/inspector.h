// The artifact inspector: stands between a producer sealing a file in the
// export staging folder and the job publishing it. It reopens the file,
// measures facts from its own bytes (observation), compares them with what
// the producer planned, judges a fixed list of checks with four-valued
// verdicts (verified, failed, unknown, not_applicable), applies the
// inspection policy (standard or strict) and returns the artifact manifest,
// version 1. Plan, observation and decision stay apart in the manifest.
//
// An unknown verdict is never counted as a pass: under strict it refuses a
// required check, under standard it is explained in the notes.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "quorvel/export/observation.h"
#include "quorvel/rendercore/svg/svgasset.h"

namespace quorvel::inspector {

constexpr int MANIFEST_VERSION = 1;
constexpr std::array<const char*, 2> POLICIES = {"standard", "strict"};
constexpr std::array<const char*, 2> DECISIONS = {"accepted", "rejected"};
constexpr std::array<const char*, 7> CHECKS_PDF = {"integrity", "size",       "carrier",  "fonts_embedded",
                                                   "text_layer", "image_ppi", "clipping"};
constexpr std::array<const char*, 4> CHECKS_RASTER = {"integrity", "size", "dpi_tag", "raster_density"};
constexpr std::array<const char*, 6> CHECKS_SVG = {"integrity", "size",           "structure",
                                                   "carrier",   "fonts_embedded", "text_layer"};
constexpr double SIZE_TOL_PT = 0.2;
constexpr double PX_TOL = 1.0;
constexpr double DPI_TOL = 0.5;
// Every tolerance is compared with this margin for float rounding, so that
// 100.2 pt measured against a plan of 100 pt lies within 0.2 pt.
constexpr double TOL_EPSILON = 1e-9;

// What equal identities promise, copied into every public projection.
core::Json reproducibility();

struct Options {
  std::string policy = "standard";
  core::Json profile;  // a resolved publication profile (profile_id, min_raster_dpi) or null
  observation::Budget budget;
  rendercore::svgasset::SVGBudget svg_budget;
  observation::Probe probe;  // the basic PDF probe
  std::optional<std::string> run_id;
};

// The manifest of a produced file. Throws quorvel::Error invalid_argument
// for an unknown policy (before reading the file); a file that cannot be
// read and unexpected faults of an observer propagate.
core::Json inspect(const std::filesystem::path& path, const std::string& format, const core::Json& plan,
                   const Options& options = {});
// The same, the plan moved into the manifest.
core::Json inspect(const std::filesystem::path& path, const std::string& format, core::Json&& plan,
                   const Options& options = {});
// The manifest of a file whose inspection failed: every check unknown,
// rejected under strict and for every SVG. Read errors propagate.
core::Json uninspected(const std::filesystem::path& path, const std::string& format, const core::Json& plan,
                       const std::string& policy = "standard", const std::string& reason = "",
                       const std::optional<std::string>& run_id = std::nullopt);
// The projection that export outputs carry.
core::Json summary(const core::Json& manifest);
// The same, its large members moved out of a manifest no longer needed.
core::Json summary(core::Json&& manifest);
// The only form of a manifest that may leave the machine.
core::Json public_projection(const core::Json& manifest, const core::Json& trace = nullptr);

}  // namespace quorvel::inspector
