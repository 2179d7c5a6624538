// Raster-output hints: after a run of a user's script ended without any
// captured figure, whether the script itself wrote an image through another
// drawing library (Pillow, OpenCV, imageio, scikit-image, plotly, ROOT) or
// wrote SVG text by hand, and where that image lies when the asset list
// shows it. Judged from source alone (the script and the local modules the
// static import scan follows, parsed by the engine's parser) plus the
// modification times of the files a save call names. Never runs or imports
// user code; where it cannot see the whole program it stays silent, and it
// rather misses an image script than names one that wrote no image.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::rasterhint {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* LIB_PILLOW = "pillow";
constexpr const char* LIB_OPENCV = "opencv";
constexpr const char* LIB_IMAGEIO = "imageio";
constexpr const char* LIB_SKIMAGE = "skimage";
constexpr const char* LIB_PLOTLY = "plotly";
constexpr const char* LIB_ROOT = "root";
constexpr const char* LIB_SVG = "svg";
// In this order; the order also decides between libraries that both wrote.
extern const std::vector<std::string> LIBRARIES;
// Top-level module names of the matplotlib family.
extern const std::vector<std::string> MATPLOTLIB_FAMILY;
extern const std::vector<std::string> IMAGE_EXTENSIONS;
extern const std::vector<std::string> VECTOR_EXTENSIONS;

constexpr const char* KIND_RASTER_SCRIPT = "raster_script";
// A file counts as written by the run from this long before its start.
constexpr double FRESH_SLACK_S = 1.0;
// Time bound of the asset walk that looks for files the run wrote.
constexpr double ASSET_WALK_S = 3.0;

// What the hints read of the static import scan of a script.
struct ImportScanFacts {
  std::vector<std::string> files;  // the script and the local modules read: sorted project-relative paths with '/'
  bool truncated = false;          // following was cut short
  bool problems = false;           // a local module could not be read or found, or an entry outside the project
  bool dynamic = false;            // the code imports dynamically (a module name known only at run time)
};
// (project root, script key) -> facts; may throw.
using ImportScan = std::function<ImportScanFacts(const fs::path& root, const std::string& script)>;
// The import scan of the static dependency analysis; empty: `script_only_scan`.
void set_import_scan(ImportScan scan);
// The installed scan (empty until one is installed).
ImportScan installed_import_scan();
// The least import scan: reads the script alone and follows nothing. It says
// `truncated` whenever the script could reach a module of the project (a
// relative import, an import or literal dynamic import of a name that the
// script's folder or the project folder holds as a module, package or
// folder, a change of the module search path, a folder that cannot be
// listed), so that no hint is given for a program it cannot see whole.
ImportScanFacts script_only_scan(const fs::path& root, const std::string& script);

// The hint {kind, library, in_project, path}, or nothing. `cwd_mode` is the
// run's working-directory mode (sandbox, project, project_root; nothing when
// unknown), `run_started_at` the run's start in seconds since the epoch,
// `sandbox_dir` the run's working folder in sandbox mode. Never throws:
// every failure to read, parse or scan gives nothing.
std::optional<Json> detect(const fs::path& root, const std::string& script, const std::optional<std::string>& cwd_mode,
                           std::optional<double> run_started_at, const std::optional<fs::path>& sandbox_dir);

}  // namespace quorvel::rasterhint
