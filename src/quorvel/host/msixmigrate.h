// Adoption of the data that earlier packaged (MSIX) starts left in a
// package's private area on Windows: once, silently, early at start, fill
// only what the real data and configuration folders lack; large folders are
// adopted lazily by their owners. Nothing here raises or blocks the start
// beyond its budgets. Only a Windows process without a package identity is
// eligible, so with this platform's layer every entry is a no-op; tests pass
// a Platform double that plays a Windows machine.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::msixmigrate {

namespace fs = std::filesystem;
using core::Json;

constexpr int SCHEMA = 1;
constexpr const char* MARKER_NAME = "msix-migration-v1.json";  // under state/
constexpr const char* LOCK_NAME = "msix-migration.lock";       // under state/
constexpr const char* TMP_SUFFIX = ".msix-mig.tmp";
constexpr double SYNC_BUDGET_S = 8.0;
constexpr double CRITICAL_BUDGET_S = 4.0;
constexpr double ADOPT_SQLITE_BUDGET_S = 3.0;
constexpr int MAX_ATTEMPTS = 3;
extern const std::vector<std::string> SQLITE_ITEMS;
extern const std::vector<std::string> EAGER_ITEMS;
extern const std::vector<std::string> LAZY_ROOTS;
extern const std::vector<std::string> EXCLUDED_NAMES;
extern const std::vector<std::string> EXCLUDED_ENDINGS;

// The platform facts this module depends on.
struct Platform {
  std::function<bool()> is_windows;
  std::function<bool()> has_package_identity;
  // LOCALAPPDATA, when set.
  std::function<std::optional<std::string>()> local_app_data;
  // Debug-level log line.
  std::function<void(const std::string&)> log_debug;
};
// This machine's platform: not Windows, so nothing is ever eligible.
Platform real_platform();

// One package's private area: its Roaming and Local `Quorvel` folders,
// each present only when it exists as a folder.
struct Source {
  std::optional<fs::path> roaming;
  std::optional<fs::path> local;
};

// The adopter with its per-process state (targets already tried).
class Adopter {
 public:
  explicit Adopter(Platform platform);
  ~Adopter();

  bool eligible() const;
  // The private areas, newest first.
  std::vector<Source> sources() const;
  // The start-up run: the marker written, or nothing when it did nothing.
  std::optional<Json> run_once(double budget_s = SYNC_BUDGET_S);
  // Copies a database in from a source right before its consumer would
  // create it; whether this call copied it.
  bool adopt_sqlite(const std::vector<std::string>& parts, double budget_s = ADOPT_SQLITE_BUDGET_S);
  // Adopts a large folder right before its owner uses or creates it, after
  // the owner's check of the copy; whether this call adopted it.
  bool adopt_dir(const std::vector<std::string>& parts,
                 const std::function<bool(const fs::path&)>& check = nullptr);
  // Whether a managed environment's base interpreter folder is there,
  // adopting one of the engine's own private runtimes first when needed.
  bool base_runtime_available(const std::string& home);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide adopter on this machine's platform.
Adopter& process_adopter();

// Start-up entry: process_adopter().run_once().
std::optional<Json> run_once(double budget_s = SYNC_BUDGET_S);
bool adopt_sqlite(const std::vector<std::string>& parts, double budget_s = ADOPT_SQLITE_BUDGET_S);
bool adopt_dir(const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check = nullptr);
bool base_runtime_available(const std::string& home);

// Numbers, booleans and a closed `state` (none, partial, done) for
// diagnostics bundles; never a path.
Json diagnostic_facts();

// Fills the configuration's gaps from a source configuration (recent and
// pinned records, project settings, AI providers and agents); never changes
// what is there. Answers whether anything changed.
bool merge_config_into(Json& cfg, const Json& source);

fs::path marker_path();

}  // namespace quorvel::msixmigrate
