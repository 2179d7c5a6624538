// The run-configuration store of a project, kept outside the project in the
// data folder (`runconfigs/<first 24 hex of SHA-256 of the project
// identity>.json`, one line of JSON, owner-only). It holds:
// - the registered argument lists of scripts, each under an opaque
//   reference `rc_` + 12 hex digits that every other record names instead
//   of the tokens (a sensitive list keeps its tokens in this process only);
// - per script, the default configuration (that of its latest successful
//   run that asked for it), the launch record of its latest success, and
//   the capture history: which stems each configuration produced, which are
//   of unknown origin, which static discovery proposed before any run.
// Tokens are data: they reach a script exactly as given, and a list that
// breaks a rule is refused whole. A configuration that cannot be used here
// fails with a RunConfigError; nothing ever falls back to a run without
// arguments. Every operation reads the whole file afresh under one
// process-wide lock; a store that cannot be read is never repaired or
// overwritten.
#pragma once

#include "core/json.h"
#include "quorvel/http/errors.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::runconfig {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* ID_PREFIX = "rc_";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr size_t MAX_CONFIGS = 400;
inline constexpr size_t MAX_ARGV_TOKENS = 256;
inline constexpr size_t MAX_ARGV_CHARS = 32768;
inline constexpr size_t MAX_ARGV_WIRE_CHARS = 16384;

// The five codes, one kind each; callers catch http::RunConfigError.
class InvalidArgv : public http::RunConfigError {
 public:
  InvalidArgv(const std::string& message, const std::string& reason)
      : RunConfigError("invalid_argv", message, reason) {}
};
class RunConfigMissing : public http::RunConfigError {
 public:
  RunConfigMissing(const std::string& message, const std::string& reason)
      : RunConfigError("run_config_missing", message, reason) {}
};
class RunConfigSecretMissing : public http::RunConfigError {
 public:
  RunConfigSecretMissing(const std::string& message, const std::string& reason)
      : RunConfigError("run_config_secret_missing", message, reason) {}
};
class RunConfigUnsupported : public http::RunConfigError {
 public:
  RunConfigUnsupported(const std::string& message, const std::string& reason)
      : RunConfigError("run_config_unsupported", message, reason) {}
};
class RunConfigUnreadable : public http::RunConfigError {
 public:
  RunConfigUnreadable(const std::string& message, const std::string& reason)
      : RunConfigError("run_config_unreadable", message, reason) {}
};

using Tokens = std::vector<std::string>;

// A registered configuration as callers see it.
struct RunConfig {
  std::string id;
  std::string script;
  std::optional<Tokens> argv;  // absent: sensitive and no longer held
  bool sensitive = false;
  std::string source = "user";
  double created_at = 0;
  bool executable() const { return argv.has_value(); }
  // {id, script, argv_count (null when not held), sensitive, source}: never a token.
  Json public_view() const;
};

// The selection handed to a run: a reference with its non-empty tokens.
struct Selection {
  std::string config_id;
  Tokens argv;
  bool sensitive = false;
  // {config_id, argv, sensitive}
  Json to_json() const;
};

// The token list as a compact JSON array with every non-ASCII character
// escaped; its length is the wire length the limits speak of.
std::string argv_wire(const Tokens& argv);
// Whether a value is a whole reference (`rc_` and 12 lowercase hex digits).
bool valid_reference(const Json& value);

// The tokens of a list (null: none), unchanged and in order; throws
// InvalidArgv: not_a_list, not_a_string, too_many_tokens, too_long,
// nul_character, too_long (wire form), checked in that order.
Tokens validate_argv(const Json& argv);

// The store of a project, keyed by its identity (config::project_identity).
fs::path store_path(const fs::path& project);

// Registers a script's tokens (an existing configuration when the same
// script, tokens and sensitivity are registered and held); nothing for an
// absent or empty list, without reading the store. Evicts the oldest
// configurations that are no default beyond MAX_CONFIGS. Throws
// InvalidArgv, the read errors and the atomic writer's errors.
std::optional<RunConfig> put(const fs::path& project, const std::string& script, const Json& argv,
                             bool sensitive = false, const std::string& source = "user");
// A configuration by reference, optionally checked to belong to `script`.
// Throws run_config_missing (malformed_reference, not_on_this_machine,
// script_mismatch), run_config_secret_missing, the read errors.
RunConfig get(const fs::path& project, const std::string& ref,
              const std::optional<std::string>& script = std::nullopt);
Selection selection(const fs::path& project, const std::string& ref,
                    const std::optional<std::string>& script = std::nullopt);
// `put` followed by the selection; nothing for an absent or empty list.
std::optional<Selection> selection_for(const fs::path& project, const std::string& script, const Json& argv,
                                       bool sensitive = false, const std::string& source = "user");
// The script's configurations, newest first, placeholders of sensitive ones
// included; throws the read errors.
std::vector<RunConfig> configs_of(const fs::path& project, const std::string& script);
// The ids of every script's configurations whose tokens are held, newest
// first, from one read of the store (a script without any is absent);
// throws the read errors.
std::map<std::string, std::vector<std::string>> executable_config_ids(const fs::path& project);
// Forgets every sensitive token list of this process, as a restart does.
void forget_secrets();

// Sets (or with none clears) the script's default; clearing a store that
// cannot be read returns quietly, setting throws the read error.
void set_default(const fs::path& project, const std::string& script, const std::optional<std::string>& ref);
// The selection of the script's default; nothing when it has none. Throws
// the read errors, run_config_missing, run_config_secret_missing.
std::optional<Selection> default_selection(const fs::path& project, const std::string& script);
// The script's default reference as stored, or nothing (also when the store
// cannot be read).
std::optional<std::string> default_config(const fs::path& project, const std::string& script);

// Whether a stored launch record passes the store's shape check (objects,
// texts and booleans where the record shape has them, a null or whole
// reference, a finite time, a basis of texts to texts or null).
bool valid_launch_record(const Json& record);
// Stores (or with none clears) the script's launch record; throws the read
// and write errors.
void set_launch_record(const fs::path& project, const std::string& script, const std::optional<Json>& record);
// Under the store lock, passes a copy of every launch record (stored order)
// to `fn` and replaces those it answers differently; one write; whether
// anything was written. Throws the read and write errors.
bool amend_launch_records(const fs::path& project,
                          const std::function<std::optional<Json>(const std::string& script,
                                                                  const Json& record)>& fn);
// One locked write: with `update_default`, the default becomes
// `default_config_id` (none removes it); the launch record is stored, or
// removed when none. An unreadable store returns without writing when no
// default id is given, else throws its read error.
void commit_success(const fs::path& project, const std::string& script, const std::optional<Json>& record,
                    const std::optional<std::string>& default_config_id = std::nullopt, bool update_default = false);
// A copy of the script's stored launch record, or nothing; throws the read errors.
std::optional<Json> launch_record(const fs::path& project, const std::string& script);

using StemsByScript = std::map<std::string, std::set<std::string>>;
// Remembers the stems static discovery published for each script (minus
// those its capture history already knows); errors are logged and swallowed.
void record_discovered(const fs::path& project, const StemsByScript& stems);
// The script's discovered-only stems; empty when none or the store cannot be read.
std::set<std::string> discovered_stems(const fs::path& project, const std::string& script);
// Adds stems a run produced under a reference ("" for no arguments): stems
// of unknown origin join `legacy_stems` (with `registered_stems`, only those
// it holds), produced stems leave the discovered set. Errors are logged and
// swallowed.
void record_captures(const fs::path& project, const std::string& script, const std::set<std::string>& stems,
                     const std::string& config_id = "",
                     const std::optional<std::set<std::string>>& registered_stems = std::nullopt);
// Stems only configured runs produced; throws the read errors.
std::set<std::string> configured_only_stems(const fs::path& project, const std::string& script);
// The references (never "") whose runs produced the stem, in stored order;
// throws the read errors.
std::vector<std::string> configs_capturing(const fs::path& project, const std::string& script,
                                           const std::string& stem);

}  // namespace quorvel::runconfig
