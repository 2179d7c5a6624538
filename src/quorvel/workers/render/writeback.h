// Write-back: the edited figure written into the figure's own files (the
// PDF and PNG with its stem, beside the asset), replacing them in place
// after a backup. Three phases, and nothing of the user's files changes
// before the third replaces its first file:
//   prepare  the request still matches the files and the script;
//   verify   a fresh one-shot worker replays the script with the patches,
//            its figure is compared with the hot session's (replaycompare)
//            and it exports the staging files ".<name>.updating";
//   commit   the targets are checked again, backed up and synced, then
//            replaced one by one, rolled back from the backup when a
//            replacement fails.
// Also the replay checks that need workers (the hot manifest, the pixel
// gate), the error answers, and the baked-baseline wrappers of the bound
// project that the write-back routes use (`overrides::Services`).
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/pool/pool.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::writeback {

namespace fs = std::filesystem;
using core::Json;
using Worker = overrides::Worker;

inline constexpr int EXPORT_DPI = 600;
inline constexpr double POST_CHECK_SIZE_TOL = 0.5;  // millimetres
inline constexpr int BACKUP_KEEP = 20;

// Every failure of the transaction: a stable code (write_back_format_unsupported,
// write_back_foreign_file, write_back_multipage_pdf, source_changed,
// script_changed, replay_divergence, write_back_warnings,
// write_back_persist_failed, file_locked) and the fields its answer names.
class WriteBackError : public Error {
 public:
  WriteBackError(const std::string& code, const std::string& message, Json fields);
  const Json& fields() const { return fields_; }

 private:
  Json fields_;
};

// The format error for an asset that is not a PDF or PNG, or nothing.
std::optional<WriteBackError> write_back_format_error(const fs::path& asset);

// What a test replaces: how a staging file replaces its target (default an
// atomic rename; throws fs::filesystem_error), and the pruning of the
// backup root (default none; the engine installs its own).
struct Hooks {
  std::function<void(const fs::path& staging, const fs::path& target)> replace;
  std::function<void(const fs::path& backup_root, int keep)> prune_backups;
  // The backup root of the bound project.
  std::function<fs::path()> backup_root;
};
void set_hooks(Hooks hooks);  // empty members keep their defaults
Hooks installed_hooks();

// The transaction. Returns {updated, backup_dir, patch_hash, source_sha1,
// file_identity, manifest_hash, verification, post_check}; throws
// WriteBackError, pool::WorkerError or the remap-change error.
Json write_source_files(const overrides::WriteBackRequest& request);

// The answer (status, body) of a transaction failure, or nothing for a
// failure it does not know.
std::optional<std::pair<int, Json>> write_back_error_response(std::exception_ptr error);

// The hot session's manifest of the stem when the patches it last applied
// to that stem are these; nothing otherwise. Never throws.
std::optional<Json> hot_manifest(const Worker& hot, const std::string& stem, const Json& patches);
// The one-shot worker of a clean replay of the hot session's script: its
// script, folder and entry, the script inputs of its last build, its run
// selection and interpreter (the caller adds the write isolation).
pool::OneShotArgs replay_args(const Worker& hot);
// The pixel gate of two live figures, each rendered with the patches (the
// fresh one with `fresh_patches` when given: a replay that already draws
// some of them itself): (difference or nothing, "ok", "hot_rebuilt" or
// "diverged"). Rendering errors reach the caller.
std::pair<std::optional<Json>, std::string> replay_pixel_diff(const Worker& hot, const Worker& fresh,
                                                              const std::string& stem, const Json& patches,
                                                              const std::optional<Json>& fresh_patches = std::nullopt);

// The services of the write-back routes (baked baselines of the bound
// project, the transaction, its error answers), to be installed with
// overrides::set_services.
overrides::Services services();

}  // namespace quorvel::writeback
