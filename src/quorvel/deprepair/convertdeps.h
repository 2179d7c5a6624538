// Dependencies of converted scripts: before the validation run of a script
// that AI conversion wrote, decides whether the packages it lacks may be
// installed without asking, which card to show otherwise, and then hands
// the install to the joint preparation (its plan, lease, generation
// transaction, verification and cancellation). It adds no pip path of its
// own. Three rules: only allow-listed distributions go in without a card
// that names them; an environment is asked once (a standing consent per
// environment key, kept in the AI settings), except the system interpreters
// and the built-in runtime, which are never written to (the action prepares
// the project's managed environment, always behind a card); nothing is
// installed unless the impact digest of the plan formed now is echoed.
//
// The project's own virtual environment is a user environment like any
// other here: allow-listed packages go into it without a card only after
// the user pressed its card once (it is changed in place, with no rollback).
// Only the engine's managed environment for the project receives
// allow-listed packages without ever asking.
#pragma once

#include "core/json.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/workers/session/worker_services.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::convertdeps {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* LOGGER = "quorvel.convertdeps";
inline constexpr const char* ALLOWLIST_FILE = "autoinstall_dists.txt";
inline constexpr const char* SWITCH_ENV = "QUORVEL_NO_CONVERT_AUTO_INSTALL";

inline constexpr const char* STATUS_NONE = "none";
inline constexpr const char* STATUS_INSTALLED = "installed";
inline constexpr const char* STATUS_HOLD = "hold";
inline constexpr const char* STATUS_SKIPPED = "skipped";
inline constexpr const char* STATUS_FAILED = "failed";
inline constexpr const char* STATUS_CANCELLED = "cancelled";
inline constexpr const char* SKIP_DISABLED = "disabled";
inline constexpr const char* SKIP_PLAN_UNAVAILABLE = "plan_unavailable";
inline constexpr const char* SKIP_PLAN_BLOCKED = "plan_blocked";
inline constexpr const char* SKIP_PLAN_REFUSED = "plan_refused";
inline constexpr const char* SKIP_REASONS[] = {SKIP_DISABLED, SKIP_PLAN_UNAVAILABLE, SKIP_PLAN_BLOCKED,
                                                SKIP_PLAN_REFUSED};
inline constexpr const char* CARD_ASK_ONCE = "ask_once";
inline constexpr const char* CARD_UNCOMMON = "uncommon";
inline constexpr const char* KIND_PROJECT_VENV = "project_venv";
inline constexpr const char* KIND_MANAGED = "managed";
inline constexpr const char* KIND_BUILTIN = "builtin";
inline constexpr const char* KIND_SYSTEM = "system";
inline constexpr const char* KIND_CONDA = "conda";
inline constexpr const char* KIND_OTHER = "other";
// The kinds whose install lands in the environment that runs the script
// (card action "install"); every other kind installs into the managed one.
inline constexpr const char* DIRECT_KINDS[] = {KIND_PROJECT_VENV, KIND_MANAGED};
inline constexpr const char* ACTION_INSTALL = "install";
inline constexpr const char* ACTION_INSTALL_MANAGED = "install_managed";
inline constexpr const char* CONSENT_KEY = "auto_install_envs";
inline constexpr const char* CONVERT_SECTION = "convert";

// The 14 distributions always on the allow list.
inline constexpr const char* SEED_DISTRIBUTIONS[] = {
    "adjusttext", "lifelines", "matplotlib", "numpy",        "openpyxl", "pandas",  "patsy",
    "pingouin",   "pyarrow",   "scikit-learn", "scipy", "seaborn",  "statsmodels", "xlrd"};

// `kind`, a readable `name` without machine paths, and `key` (env_key).
struct EnvDescriptor {
  std::string kind, name, key;
};

// Whether automatic installs are on (the variable, then `convert.auto_install`).
bool enabled();
// The allow list, read once per process (the seeds alone when the file
// cannot be read; contents that are not UTF-8 throw).
const std::set<std::string>& allowlist();
bool in_allowlist(const std::string& distribution);
// First 16 hex digits of the SHA-256 of the absolute interpreter path.
std::string env_key(const std::string& python);
// The interpreter's folder, or its parent when that folder is bin/Scripts.
fs::path prefix_of(const std::string& python);
// A system location or a PEP 668 marker below the prefix; starts nothing.
bool is_system_interpreter(const std::string& python);
EnvDescriptor describe_env(const std::string& python, const std::string& source);
bool is_direct(const std::string& kind);
// Whether allow-listed packages may go into this environment without a
// card now: the managed environment always; any kind but system and
// builtin once it holds a standing consent.
bool consented(const EnvDescriptor& env);

// Standing consents: [{key, kind, name}] sorted by name then key.
Json consented_envs();
bool has_consent(const std::string& key);
void grant(const EnvDescriptor& env);
bool revoke(const std::string& key);

// A plan bound by the joint preparation for the staged script.
struct BoundPlan {
  std::string plan_id;
  std::vector<std::string> requirements;
  std::string impact_digest;
  std::string target;  // project_venv or quorvel_managed; "" when none
  bool creates_environment = false;
  bool downloads_python = false;
  long long download_bytes = 0;
  bool modifies_user_environment = false;
};

// What this module asks of the joint preparation and the worker pool.
// Every call may throw; a refusal carries the repair code of its error.
struct Joint {
  // The read-only joint plan of (project, script, extra imports).
  std::function<depplan::JointPlan(const fs::path&, const std::string&, const std::vector<std::string>&)> plan_for;
  // Which interpreter and source would run the script now.
  std::function<pool::ResolvedInterpreter(const fs::path&, const std::string&)> worker_python;
  // The install target kind for the script.
  std::function<std::string(const fs::path&, const std::string&)> target_for;
  // Binds a plan (nothing installed yet).
  std::function<BoundPlan(const fs::path&, const std::string&, const std::string& target,
                          const std::vector<std::string>& extra_imports)>
      create_plan;
  std::function<void(const std::string& plan_id)> discard_plan;
  // The plan's cancel handle, registered before the run and removed after.
  std::function<void(const std::string& plan_id)> register_cancel;
  std::function<void(const std::string& plan_id)> remove_cancel;
  // Asks the running plan to stop: {cancelling, accepted, reason}.
  std::function<Json(const std::string& plan_id)> cancel;
  // Runs the plan on the calling thread with the echoed digest; the result
  // record ({ok, code, ...}).
  std::function<Json(const std::string& plan_id, const std::string& digest)> prepare;
};
// Installed by the wiring; until then every member answers the missing
// dependency-repair piece.
void set_joint(Joint joint);
const Joint& installed_joint();

// A settable event owned by the caller.
using CancelSignal = std::shared_ptr<std::atomic<bool>>;

// The automatic path (no click). Never throws. The result record:
// {status, installed, missing, reason, code[, card]}.
Json ensure(const fs::path& project, const std::string& script, const CancelSignal& cancel = nullptr,
            const std::vector<std::string>& runtime_modules = {});
// After a press of the card's main button with the digest it carried.
// Never throws; does not consult the switch.
Json resolve(const fs::path& project, const std::string& script, const std::optional<std::string>& digest,
             const CancelSignal& cancel = nullptr, const std::vector<std::string>& runtime_modules = {});

// Forgets the loaded allow list and reads it from `file` next (tests only).
void reset_allowlist_for_tests(const std::optional<fs::path>& file = std::nullopt);

}  // namespace quorvel::convertdeps
