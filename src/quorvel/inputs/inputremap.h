// Data-path remapping of a project: the rules that redirect a script's
// read-only opens of a path it cannot find to where the user pointed, kept
// in the user's local project settings (`input_remap`); the project's remap
// generation and the landing check that keeps results made under older
// rules from being committed; the registration marks that tell whether a
// script's stems were registered under the rules now in force; and the
// derivation of exactly one rule from the path a script asked for and the
// location the user chose (never a search for files of the same name).
//
// The same module reads a user's script without running it
// (inputremap_static.cpp): the paths it names that cannot be found now, the
// missing-data dialog payload, the strings that may be linked, and the
// attribution of a native reader's "file not found" to a path the script
// writes.
//
// Lock order: worker pool lock, then the project mutex, then the
// configuration lock. `generation` takes only a small table lock and may be
// called anywhere.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::pyast {
struct Node;
}

namespace quorvel::inputremap {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* SETTINGS_KEY = "input_remap";
inline constexpr const char* REGISTERED_KEY = "input_remap_registered";
inline constexpr const char* CODE_CHOSEN_INVALID = "input_remap_chosen_invalid";
inline constexpr const char* CODE_NOT_FOUND_IN_DIR = "input_remap_not_found_in_dir";
inline constexpr const char* CODE_REQUESTED_INVALID = "input_remap_requested_invalid";
inline constexpr const char* CODE_RULE_UNKNOWN = "input_remap_rule_unknown";
inline constexpr const char* CODE_CHANGED = "input_remap_changed";
extern const std::vector<std::string> ERROR_CODES;  // the five codes above, in this order

// A derivation or storage failure: 400 with `error`, `code`, `params` (an
// object) and no `retryable`. A stale landing is http::RemapChanged.
class RemapError : public Error {
 public:
  RemapError(const std::string& code, const std::string& message, Json params = Json::object())
      : Error(code, message, 400, params.is_object() ? std::move(params) : Json::object()) {}
};

// ---- Rules, generation and landing --------------------------------------

// The valid stored rules ({kind, from, to}, at most 64); never fails.
Json rules_for(const fs::path& root);
// The rules fingerprint of the valid rules (empty without rules).
std::string fingerprint(const fs::path& root);
// The project's current generation: the process's base until a change.
long long generation(const fs::path& root);
// Generation and rules read together under the project mutex.
std::pair<long long, Json> snapshot(const fs::path& root);
std::recursive_mutex& project_mutex(const fs::path& root);
// Runs `block` under the project mutex when every non-null generation is
// the current one; else throws http::RemapChanged naming the first stale
// one and runs nothing.
void landing(const fs::path& root, const std::vector<std::optional<long long>>& generations,
             const std::function<void()>& block);
// Marks the script (or one run configuration of it) as registered under
// the rules now in force.
void record_registration(const fs::path& root, const std::string& script, const std::string& config_id = "");
// Whether the script's registered stems were found under other rules.
bool registration_stale(const fs::path& root, const std::string& script, const std::string& config_id = "");
// {rules: [{kind, from, to, added_at, target_exists}], generation}.
Json state(const fs::path& root);
// Stores a rule (replacing rules of the same source, keeping the newest
// 64) and raises the generation; throws RemapError. Settings write
// failures propagate and leave the generation as it was.
Json add_rule(const fs::path& root, const Json& rule);
// Removes the stored rules of the same source; throws RemapError
// input_remap_rule_unknown when there is none.
Json remove_rule(const fs::path& root, const std::string& kind, const std::string& from);
// Writes the value back as the whole setting (null removes it) and raises
// the generation.
Json restore_raw(const fs::path& root, const Json& raw);
// The stored `input_remap` value, or null.
Json raw_setting(const fs::path& root);

// ---- Deriving rules from a choice ----------------------------------------

// The chosen location made absolute and normalised; throws RemapError
// input_remap_chosen_invalid for anything that is not a local absolute path.
std::string chosen_path(const Json& chosen);
// One rule from the requested string and a chosen file or folder.
Json derive(const std::string& requested, const Json& chosen, bool chosen_is_dir);
// `kind` "file", "dir" or "auto": the derivation the HTTP route and the
// data-link tool of AI repair share.
Json rule_for_choice(const Json& requested, const Json& chosen, const Json& kind);
// Derives, narrows a rule that would not take effect, stores it; gives the
// stored rule ({kind, from, to}) and the new state.
std::pair<Json, Json> link(const fs::path& root, const Json& requested, const Json& chosen, const Json& kind);
// The derivation for a rewritten script entry, which may also name a
// folder or a pattern.
Json derive_location(const std::string& entry, const Json& chosen, bool chosen_is_dir);
// Whether a path (a pattern: at least one match) exists; with a root it
// must resolve inside it. Never throws.
bool location_exists(const std::string& path, const std::optional<fs::path>& root = std::nullopt);
// Whether a pattern matches at least one entry (bounded: 5000 folder
// entries, hidden names not matched by wildcards). Never throws.
bool glob_has_match(const std::string& pattern, const std::optional<fs::path>& root = std::nullopt);
// Whether two rules have the same source: same kind, and `from` equal or
// parsed to the same segments.
bool same_source(const Json& a, const Json& b);

// ---- Static missing-data analysis ----------------------------------------

inline constexpr size_t MAX_OTHERS = 20;
inline constexpr const char* VIA_OPEN = "open";
inline constexpr const char* VIA_PROBE = "probe";
inline constexpr const char* VIA_GLOB = "glob";
inline constexpr const char* VIA_NATIVE = "native";
extern const std::vector<std::string> VIAS_NEED_REWRITE;  // probe, glob, native
inline constexpr const char* PROBE_DIR = "dir";
inline constexpr const char* PROBE_FILE = "file";
inline constexpr const char* PROBE_ANY = "any";
extern const std::vector<std::pair<std::string, std::string>> PROBE_KIND_OF;  // call name -> expected kind
extern const std::vector<std::string> READ_FUNCS;
extern const std::vector<std::string> WRITE_FUNCS;

// The read and write criteria of one call node.
bool is_read_call(const pyast::Node* call);
bool is_write_call(const pyast::Node* call);
// The script's paths that cannot be found anywhere now ({path, absolute,
// via, probe_kind}, at most 20). `rules`: null for the project's own.
// Throws std::invalid_argument for an empty or absolute script name.
Json static_missing(const std::string& script, const fs::path& root, const Json& rules = nullptr,
                    bool reads_only = true);
// The missing-data dialog payload, or nothing when there is nothing to ask.
std::optional<Json> payload_for(const std::string& script, const fs::path& root, const Json& fact,
                                const Json& rules = nullptr, const std::string& via = VIA_OPEN);
// The path strings that may be linked (an object: path -> via, first reach
// kept).
Json known_requests(const std::string& script, const fs::path& root, const Json& reported);
std::optional<std::string> match_request(const Json& known, const std::string& requested);
// A native reader's file-not-found fact {filename, named, cwd} attributed
// to a path the script writes: {requested, absolute, cwd, literal}.
std::optional<Json> native_miss(const std::string& script, const fs::path& root, const Json& fact,
                                const Json& rules = nullptr);
// A path from an error as the script would have written it, relative to
// the working folder reported with it when it lies inside.
std::string as_written(const std::string& path, const std::string& cwd);

}  // namespace quorvel::inputremap
