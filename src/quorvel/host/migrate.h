// The one explicit, copy-only migration of the former product's (Vexmund
// 0.7) user data into this product's folders, with its dry-run plan and its
// rollback, as run by `doctor --migrate`. This is the only module that knows
// the former product's folder names; nothing decides anything at run time by
// it.
#pragma once

#include "core/json.h"
#include "core/process.h"

#include <filesystem>
#include <optional>

namespace quorvel::migrate {

namespace fs = std::filesystem;
using core::Json;

enum class Platform { Linux, MacOS, Windows };

// The former configuration and data folders: the rules of this product's
// own folders with the last folder named `vexmund` (`Vexmund` on macOS and
// Windows), and the overrides QUORVEL_MIGRATE_LEGACY_CONFIG_DIR and
// QUORVEL_MIGRATE_LEGACY_DATA_DIR. Another platform's places can be asked
// for with its environment (the process environment when null).
fs::path legacy_config_dir(std::optional<Platform> platform = std::nullopt, const core::Environment* env = nullptr);
fs::path legacy_data_dir(std::optional<Platform> platform = std::nullopt, const core::Environment* env = nullptr);

// Whether either former folder exists as a folder.
bool legacy_found();
// migration/from-vexmund.json in the data folder.
fs::path report_path();

// What a migration would do; reads only. Paths in `copies`, `conflicts`,
// `identical` are relative to the data folder, with '/' separators.
Json build_plan();
// Runs the plan (or only makes it, for a dry run) and answers the report.
// Throws std::system_error when a file cannot be copied or the report
// cannot be written.
Json execute(bool dry_run = false);
// Deletes the files that the last run's report lists as created, then the
// report. Never throws for a single file.
Json rollback();

// The doctor's migration actions (--migrate, --dry-run,
// --rollback-migration): prints the result and answers the exit status.
int doctor_migration_actions(bool migrate, bool rollback, bool dry_run, bool json);

// The doctor note `vexmund_data_found` ({code, message}) when former data
// exists and no migration report does; nothing otherwise. Never throws.
std::optional<Json> vexmund_note();

}  // namespace quorvel::migrate
