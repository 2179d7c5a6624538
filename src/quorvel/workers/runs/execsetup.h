// The execution description: the one immutable value that says how one run
// of a user's script happens (profile, interpreter, target, entry, argument
// tokens, working folder, environment additions, safety settings), its run
// selection, its serialisations, the launch context derived from it, and
// the only two producers of child command lines (`worker_argv` for the
// engine's worker, `bridge_argv` for the native bridge child).
//
// A setup is checked once at construction and can only be read afterwards.
// Construction failures are std::invalid_argument with a message naming the
// field.
#pragma once

#include "core/json.h"
#include "quorvel/project/runs/runconfig.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::execsetup {

using core::Json;
using Env = std::map<std::string, std::string>;
using StemAlias = std::pair<std::string, std::string>;

inline constexpr const char* PROFILE_SAFE = "safe";
inline constexpr const char* PROFILE_NATIVE = "native";
inline constexpr const char* TARGET_SCRIPT = "script";
inline constexpr const char* TARGET_MODULE = "module";
inline constexpr const char* OWNER_TERMINAL = "terminal";
inline constexpr const char* OWNER_DESKTOP = "desktop";
inline constexpr const char* ENV_SOURCE_SIDECAR = "sidecar_inherited";
inline constexpr const char* STDIN_INHERIT = "inherit";
inline constexpr const char* STDIN_PIPE = "pipe";
inline constexpr const char* STDIN_NULL = "null";
inline constexpr const char* STDIN_BRIDGE = "bridge";
inline constexpr const char* CWD_SANDBOX = "sandbox";
inline constexpr const char* CWD_PROJECT = "project";
inline constexpr const char* CWD_PROJECT_ROOT = "project_root";
extern const std::vector<std::string> PROFILES, TARGET_KINDS, OWNERS, ENV_SOURCES, STDIN_MODES, CWD_MODES,
    CWD_ORIGINS, WRITE_MODES, STABLE_FIELDS;
inline constexpr int SPEC_VERSION = 1;
inline constexpr int LAUNCH_CONTEXT_VERSION = 1;
// The token limits and the wire form are the run-configuration store's.
inline constexpr size_t MAX_ARGV_TOKENS = runconfig::MAX_ARGV_TOKENS;
inline constexpr size_t MAX_ARGV_CHARS = runconfig::MAX_ARGV_CHARS;
inline constexpr size_t MAX_ARGV_WIRE_CHARS = runconfig::MAX_ARGV_WIRE_CHARS;
inline constexpr size_t MAX_REMAP_RULES = 64;

// Every field of a spec, in payload order.
struct SetupFields {
  std::string profile;
  std::string interpreter;
  std::string target_kind;
  std::string target;
  std::optional<std::string> entry;
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<Env> env;
  std::string project_root;
  bool passthrough_savefig = false;
  std::string raw_target;
  std::string cwd_mode = CWD_SANDBOX;
  std::string sandbox;
  Json input_remap = Json::array();
  std::string run_config;
  std::string owner;
  std::string env_source;
  std::string stdin_mode = STDIN_INHERIT;
  std::optional<std::vector<std::string>> write_roots;
  std::optional<std::string> script_source;
  std::vector<std::string> ignored_paths;
  std::vector<StemAlias> stem_aliases;
};

class ExecutionSetup {
 public:
  // Checks the fields (the construction rules) and keeps a copy.
  explicit ExecutionSetup(SetupFields fields);
  const SetupFields& fields() const { return f_; }
  const SetupFields* operator->() const { return &f_; }
  // The printed form for logs: everything but argv and env.
  std::string describe() const;
  bool operator==(const ExecutionSetup& o) const;

 private:
  SetupFields f_;
};

// The run configuration selected for one execution.
class RunSelection {
 public:
  RunSelection(std::string config_id, std::vector<std::string> argv, bool sensitive = false);
  const std::string& config_id() const { return config_id_; }
  const std::vector<std::string>& argv() const { return argv_; }
  bool sensitive() const { return sensitive_; }
  // 16 hex digits of HMAC-SHA256 under the process key.
  std::string key() const;
  // 64 hex digits of HMAC-SHA256 of "input:" + key under the process key.
  std::string input_key() const;

 private:
  std::string config_id_;
  std::vector<std::string> argv_;
  bool sensitive_;
};

struct RunKwargs {
  std::vector<std::string> argv;
  std::string run_config;
};
RunKwargs run_kwargs(const std::optional<RunSelection>& selection);

struct SafeArgs {
  std::string interpreter;
  std::string sandbox;
  std::optional<Env> env;
  std::string cwd_mode = CWD_SANDBOX;
  Json input_remap = Json::array();
  std::vector<std::string> argv;
  std::string run_config;
  std::optional<std::vector<std::string>> write_roots;
  std::vector<std::string> ignored_paths;
  std::optional<Json> stem_aliases;  // nothing: ask the registry's alias table
};
ExecutionSetup safe_spec(const std::string& script, const std::string& figures_dir, const std::string& entry,
                        const SafeArgs& args);

struct NativeArgs {
  std::string interpreter;
  std::string cwd;
  std::string project_root;
  std::string target_kind = TARGET_SCRIPT;
  std::vector<std::string> argv;
  std::vector<std::string> ignored_paths;
  std::optional<Json> stem_aliases;
  // desktop-owned only
  std::string run_config;
  std::optional<Env> env;
  std::string stdin_mode = STDIN_NULL;
};
ExecutionSetup native_spec(const std::string& raw_target, const NativeArgs& args);
ExecutionSetup desktop_native_spec(const std::string& raw_target, const NativeArgs& args);

// The registry's alias table of a script: (script-side stem, registered
// stem) pairs sorted by the first. Set by the project registry when it is
// loaded; without one, scripts have no aliases.
using AliasSource = std::function<std::vector<StemAlias>(const std::string& figures_dir, const std::string& script)>;
void set_alias_source(AliasSource source);
AliasSource installed_alias_source();

std::optional<std::string> run_cwd(const std::string& figures_dir, const std::string& script,
                                   const std::string& cwd_mode);
std::string desktop_cwd(const std::string& figures_dir, const std::string& script, const std::string& cwd_mode);
std::string write_roots_key(const std::optional<std::vector<std::string>>& roots);
// The two write-roots entries that make a worker redirect its writes into
// `project_folder` to the same relative paths under `redirect_folder` (the
// worker's write tripwire reads them as a pair).
inline constexpr const char* REDIRECT_PROJECT_PREFIX = "redirect-project:";
inline constexpr const char* REDIRECT_DIR_PREFIX = "redirect-dir:";
std::vector<std::string> redirect_entries(const std::string& project_folder, const std::string& redirect_folder);
using runconfig::argv_wire;
// The data-path remap primitives, string work only, the same as the
// worker's (readrescue.py). `remap_parts`: (absolute, segments) of a path as
// a script writes it, possibly on another system (backslashes are
// separators; "/", a lower-cased drive "c:" or a lower-cased UNC share
// "//server/share" is the root segment; empty and "." segments dropped,
// ".." kept); nothing for no path (empty, NUL, leading "~", "://").
using RemapParts = std::pair<bool, std::vector<std::string>>;
std::optional<RemapParts> remap_parts(const Json& value);
std::optional<RemapParts> remap_parts(const std::string& text);
// Segments joined by "/", keeping a "/" or drive root; "" for none.
std::string join_parts(const std::vector<std::string>& parts);
// The clean list of data-path remap rules ({kind, from, to}); never fails.
Json clean_remap_rules(const Json& rules);
// The local path text a path maps to through the rules, or nothing; the
// disk is never consulted. `whole`: a prefix rule may also map its own
// `from` (folder constants).
std::optional<std::string> remap_target(const Json& rules, const std::string& path, bool whole = false);
// The rules fingerprint: empty without a valid rule, else the SHA-256 of
// the sorted [kind, from, to] triples as one JSON array.
std::string remap_fingerprint(const Json& rules);

Json to_payload(const ExecutionSetup& spec);
Json stable_payload(const ExecutionSetup& spec);
ExecutionSetup spec_from_payload(const Json& data);
Json launch_context(const ExecutionSetup& spec, const std::optional<Json>& grant = std::nullopt);

std::vector<std::string> worker_argv(const ExecutionSetup& spec, const std::string& worker_py,
                                     const std::string& out_dir,
                                     const std::vector<std::string>& runtime_args = {});
struct BridgeArgs {
  std::string runner_py;
  std::string out_dir;
  int preview_dpi = 200;
  std::string control_host;
  int control_port = 0;
  std::string report;
};
std::vector<std::string> bridge_argv(const ExecutionSetup& spec, const BridgeArgs& args);

}  // namespace quorvel::execsetup
