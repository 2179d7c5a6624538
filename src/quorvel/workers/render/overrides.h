// What the override sync, write-back and history routes use of the figure
// override modules: baked baselines of the bound project, the write-back
// transaction with its error answers, and the mapping of one figure's
// overrides onto another figure of the same script.
//
// The modules that own these fill `Services` when they are loaded. Without
// them: no baseline is recorded (histories are empty), a write-back answers
// 409 `write_back_persist_failed` with `params.reason`
// "write_back_unavailable" and changes no file, and the mapping uses the
// built-in manifest readers below.
#pragma once

#include "core/json.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::pool {
class WorkerSession;
}

namespace quorvel::overrides {

namespace fs = std::filesystem;
using core::Json;
using Worker = std::shared_ptr<pool::WorkerSession>;

struct WriteBackRequest {
  fs::path file;
  Json patches = Json::array();
  Worker worker;
  Json annotations = Json::array();
  Json expected_mtime = nullptr;
  std::string stem;
};

struct Services {
  // {stem: {"versions": [{ts, patches, ...}]}} of the bound project.
  std::function<Json()> load_baked;
  // Appends a version (stem, patches, the committed files' identity).
  std::function<void(const std::string& stem, const Json& patches, const Json& files)> append_baked;
  // The write-back transaction; its result record (updated, backup_dir,
  // patch_hash, source_sha1, manifest_hash, verification, post_check,
  // file_identity). Throws its own failures.
  std::function<Json(const WriteBackRequest&)> write_source_files;
  // The answer (status, body) for a failure of the transaction, or nothing
  // for a failure it does not know.
  std::function<std::optional<std::pair<int, Json>>(std::exception_ptr)> write_back_error_response;
  // The stem's published manifest, building the worker first when needed.
  std::function<Json(const Worker&, const std::string& stem)> manifest_of;
  std::function<Json(const Json& manifest)> axes_info;
  std::function<long(const Json& longer, const Json& shorter)> best_offset;
  // (point, clamped flag).
  std::function<std::pair<Json, bool>(const Json& point, const Json& source_box, const Json& target_box)>
      remap_point;
};
// The services in force, defaults filled in for empty members.
Services services();
void set_services(const Services& s);
Services default_services();

// The built-in manifest readers.
Json manifest_of(const Worker& worker, const std::string& stem);
Json axes_info(const Json& manifest);
long best_offset(const Json& longer, const Json& shorter);
std::pair<Json, bool> remap_point(const Json& point, const Json& source_box, const Json& target_box);

// Appends the baked version after a committed write-back. The files were
// already replaced, so a failure here is not the request's failure: it
// comes back as the warning to answer with, nothing when it succeeded.
std::optional<std::string> record_baked(const std::string& stem, const Json& patches, const Json& files);
// The success body of a write-back with the caller's extra keys; a
// warning (the baseline that could not be saved) goes into `warnings`.
Json write_back_response(const Json& result, const Json& extra,
                         const std::optional<std::string>& warning = std::nullopt);
// 403 `write_back_disabled` when the bound project's `allow_write_back`
// setting is false.
void refuse_write_back_forbidden();
// 400 `write_back_format_unsupported` for a file that is neither PDF nor PNG.
void refuse_write_back_format(const fs::path& file);
// Whether the stem of a project file has a saved edit baseline.
bool has_edit_baseline(const fs::path& file);

}  // namespace quorvel::overrides
