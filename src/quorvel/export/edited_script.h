// The edited-script side file of an original-scope export: a new Python
// file, the figure's script with an adjustments block that applies the
// user's edits (scriptadjust), delivered only when a clean run of it draws
// what the user sees. The user's own script is never changed. Its failure
// is a failure of this side file only (codes script_export_*).
//
// The clean run is a one-shot worker that reads the new bytes in place of
// the script (a shadow registration) and whose writes to the script and
// into the staging folder are isolated; the residual edits (those the
// block cannot write) are applied on top, and the result is compared with
// the live figure as write-back compares a replay: manifest geometry, then
// the pixel gate.
#pragma once

#include "core/json.h"
#include "quorvel/export/exportjob.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::edited_script {

namespace fs = std::filesystem;
using core::Json;
using Renderer = std::shared_ptr<pool::WorkerSession>;

constexpr const char* STAGING_NAME = "edited-script.py";

// The side file of the job's original source; raises only Cancelled.
exportjob::Produced produce(exportjob::ExportJob& job, const fs::path& staging);

// For a figure the script only shows (captured at show, not at a save):
// its position among the shown figures of the worker's last build.
std::optional<long> shown_index(const pool::WorkerSession& worker, const std::string& stem);

// Whether the script's text calls something named show.
bool calls_show(const std::string& script);

}  // namespace quorvel::edited_script
