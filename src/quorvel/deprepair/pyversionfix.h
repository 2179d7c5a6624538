// The automatic change of a project's Python minor version: when a
// script's preparation or run failed because the Python of its environment
// does not fit, decide from what is already known (the failure's own
// facts, the supported range, the script's inline `requires-python` and
// the project's pyproject.toml) which minor versions would do, pick a base
// interpreter for them (the highest fitting system Python, else the
// private runtime when its one version fits) and build a new generation of
// the project's managed environment on it. Only the engine's managed
// environment is ever written; planning downloads and writes nothing. The
// module keeps no state; its callers allow one change per run.
#pragma once

#include "core/json.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::pyversionfix {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* ENABLE_ENV = "QUORVEL_AUTO_PYTHON_CHANGE";

inline constexpr const char* CODE_UNSUPPORTED = "project_env_unsupported_python";
inline constexpr const char* CODE_OUT_OF_RANGE = "python_out_of_range";
inline constexpr const char* CODE_ROOT_MISMATCH = "root_python_mismatch";
inline constexpr const char* CODE_UNSUPPORTED_VERSION = "unsupported_python_version";
extern const std::vector<std::string> FAILURE_CODES;

inline constexpr const char* BASE_SYSTEM = "system";
inline constexpr const char* BASE_PRIVATE = "private";

inline constexpr const char* STAGE_WAITING = "waiting";
inline constexpr const char* STAGE_PREPARING = "preparing";
inline constexpr const char* STAGE_DOWNLOADING = "downloading";
inline constexpr const char* STAGE_CREATING = "creating";
inline constexpr const char* STAGE_INSTALLING = "installing";
inline constexpr const char* STAGE_VERIFYING = "verifying";

inline constexpr const char* ERROR_CANCELLED = "python_change_cancelled";
inline constexpr const char* ERROR_FAILED = "python_change_failed";
inline constexpr const char* ERROR_UNAVAILABLE = "python_change_unavailable";

inline constexpr double INSTALL_STALL_SECONDS = 600;
inline constexpr double INSTALL_WAIT_POLL = 0.5;
inline constexpr size_t READ_LIMIT = 262144;
inline constexpr const char* LOGGER = "quorvel.pyversionfix";
inline constexpr const char* CANCEL_THREAD = "quorvel-pychange-cancel";

// A minor version (major, minor).
using Minor = std::pair<int, int>;

// A half-open set of minors [lo, hi) less `excluded`; `patches` are the
// clauses with three or more numbers, first seen first, without repeats.
struct Span {
  Minor lo{0, 0}, hi{99, 0};
  std::set<Minor> excluded;
  std::vector<std::string> patches;

  Span meet(const Span& other) const;
  // The patch clauses joined by ",", empty when there is none.
  std::string patch_spec() const;
  // The member minors, highest first.
  std::vector<Minor> minors() const;
  bool contains(const Minor& m) const;
};

// "3.12" for (3, 12).
std::string minor_text(const Minor& m);
// Digits "." digits, optionally more ".digits", blanks around allowed.
std::optional<Minor> read_minor(const std::string& text);

// Whether automatic changes are on (ENABLE_ENV unset or not a "no").
bool auto_change_enabled();

// The minors a `requires-python` text admits, or nothing when the text
// cannot be read.
std::optional<Span> parse_requires_python(const std::string& text);

// The declared `requires-python` texts of the script's inline block and
// the nearest pyproject.toml from the script's folder (else the project
// root) up to the project root; nothing when a declaration on the way
// cannot be read.
std::optional<std::vector<std::string>> declared_requires_python(const fs::path& project, const std::string& script);

// The failure record of a finished attempt, or nothing. `error`: {code,
// params, module} or null; `not_used`: rows {reason, env_python, root_python}.
std::optional<Json> failure_from_report(const std::string& script, const Json& error, const Json& not_used);

// The minors a failure record needs, or nothing when no change would help.
std::optional<Span> required_span(const Json& failure, const fs::path& project);

// Whether a full version (three groups of digits) satisfies the patch
// specifier; an empty specifier always does.
bool full_version_ok(const std::string& version, const std::string& spec);

struct PythonChangePlan {
  std::string from_version, to_version, base;
  long long download_bytes = 0;
  std::string code, project, script;
  std::string private_origin;  // private base: present, bundled, cached or download
  std::string base_python;     // system base: the interpreter
  // {from, to, base, download_bytes}: no path.
  Json public_payload() const;
};

// What a change would do, or nothing when no automatic change is to be
// made (switched off, a global explicit interpreter, no fitting range or
// base). Downloads and writes nothing; the base pick may probe versions.
std::optional<PythonChangePlan> plan_python_change(const Json& failure, const fs::path& project);

// A progress note {stage, done, total}.
using ProgressNote = std::function<void(const Json& note)>;

// Carries a plan out and blocks until it ends: {ok, code, to}. `cancel`
// may be null (a fresh signal is used).
Json apply_python_change(const PythonChangePlan& plan, const ProgressNote& progress,
                         std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace quorvel::pyversionfix
