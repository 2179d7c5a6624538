// The render environment of a problem report (`detail-render-env.json`):
// which interpreter renders the panel the user works on, and what a short
// read-only probe inside it reports (Python, matplotlib's version, backend,
// rc file, folders, changed rc parameters and fonts, the installed
// packages). The probe runs from a private temporary folder with -E, -B
// and -s, writes no bytecode and redirects matplotlib's configuration and
// cache folders when they would otherwise be created; files in the import
// folders that could shadow the probed modules are listed by name only.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::renderenvprobe {

namespace fs = std::filesystem;
using core::Json;

constexpr double PROBE_TIMEOUT_S = 10;
inline constexpr const char* PROBE_DIR_PREFIX = "quorvel-probe-script-";
inline constexpr const char* EMPTY_DIR_PREFIX = "quorvel-probe-";
constexpr double PROBE_LEFTOVER_AGE_S = 3600;
constexpr int PROBE_RMTREE_ATTEMPTS = 3;
inline constexpr const char* EMPTY_DIR_TEXT = "<empty temporary directory>";
extern const std::vector<std::string> RENDER_ENV_KEYS;
extern const std::vector<std::string> NOT_APPLIED_ENV_KEYS;
extern const std::vector<std::string> KEPT_PYTHON_KEYS;
extern const std::vector<std::string> ENV_DEPENDENT_FIELDS;
extern const std::vector<std::string> ALWAYS_SHADOW_NAMES;
// The probe program (Python), run as probe_main.py.
extern const char* const PROBE_SCRIPT;

// One probe run.
struct ProbeRun {
  std::string python;
  bool bundled = false;                      // the built-in runtime's arguments and environment
  fs::path cwd;                              // empty: the engine's own working folder
  std::map<std::string, std::string> extra;  // launch variables laid over the environment
  std::optional<fs::path> temp_root;         // the system temporary folder unless given
  double timeout_s = PROBE_TIMEOUT_S;
};
// {status: ok, ...the probe's fields} or {status: failed, reason, ...};
// `probe_cleanup` "failed" when the probe's folder could not be removed.
Json run_probe(const ProbeRun& run);

// The facts of `run` as the engine last probed them, while nothing they
// depend on changed: the interpreter's identity (its path, the state of its
// files and its version), the import folders its packages were found in,
// the rc files and matplotlib folders read, the working folder (`cwd_key`:
// the folder, or EMPTY_DIR_TEXT for a fresh empty one) and the probe's
// render variables. Otherwise, and after a failed probe, it probes
// (run_probe); callers for the same facts at once share one probe.
Json probe_once(const ProbeRun& run, const std::string& cwd_key);
// Forgets every kept probe result.
void forget_probes();

// Removes leftover probe folders of this user, older than an hour, that
// grant nothing to group or others; nothing else is touched.
void sweep_leftovers(const fs::path& temp_root, double now_s);

// Names in the first level of each existing folder that could shadow one
// of `names` ("json.py", "matplotlib/"), sorted, at most 50.
Json shadow_scan(const std::vector<fs::path>& roots, const std::vector<std::string>& names);

// What the collector is given: the project folder, the focused panel's
// script (project-relative, when the front end named one), the pool's
// interpreter for the project and the project's working-folder mode.
struct SafeInputs {
  std::optional<std::string> project_dir;
  std::optional<std::string> script;
  // The pool's interpreter (path, source) or the message of its failure.
  std::function<std::pair<std::optional<std::pair<std::string, std::string>>, std::string>()> interpreter;
  std::optional<std::string> env_override;
  std::function<std::string()> workdir_mode;  // throws or "" when unknown
  std::optional<fs::path> temp_root;
};
// The safe branch of the document (after schema, version and profile).
Json safe_branch(const SafeInputs& in);

// A live native session that renders the focused panel, as far as the
// probe uses it.
struct NativeInputs {
  std::string interpreter, fingerprint, python_version;
  std::string cwd;          // its working folder, may be empty
  std::string target_kind;  // "script" or "module"
  Json receipt = nullptr;   // the runtime of its last build, or null
  Json diagnostics = Json::object();
  // The variables its launch laid over the engine's environment; nothing
  // when the launch environment was not recorded (a terminal-owned run).
  std::optional<std::map<std::string, std::string>> launch_env;
  // The launch's project root and project-relative script, when recorded.
  std::optional<std::string> launch_root, launch_target;
  std::optional<fs::path> temp_root;
};
// The native branch of the document: the session's interpreter probed as
// a user's interpreter, in its working folder with its launch's render
// variables as far as they are known.
Json native_branch(const NativeInputs& in);

// Whom the document inspects: a live native session, or the pool's
// interpreter with a note when the panel's recorded profile is native
// (`native_recorded`) but no live session renders it.
struct Focus {
  bool native_recorded = false;
  std::optional<std::string> profile_error;  // the type name of a failure finding the renderer
  std::optional<NativeInputs> session;
};

// The whole document: schema, engine version, the execution profile and
// the branch inspected.
Json document(const SafeInputs& in, const Focus& focus = {});

}  // namespace quorvel::renderenvprobe
