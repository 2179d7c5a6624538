// Entry freshness: whether a script's registered entry function still exists
// in its current source, re-detection of the entry, and the reconciliation
// that rewrites only the `entry` of stale registrations. Every consumer that
// is about to run a script with its registered entry asks here first.
#pragma once

#include "core/json.h"
#include "quorvel/pyast/ast.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quorvel::entryfresh {

namespace fs = std::filesystem;
using core::Json;

extern const std::vector<std::string> DYNAMIC_NAMES;  // eval, exec, vars, ...
extern const std::vector<std::string> DYNAMIC_ATTRS;  // __dict__, modules
constexpr size_t CACHE_MAX = 512;

// The names a module binds at its top level; nothing when that cannot be
// decided statically.
std::optional<std::set<std::string>> top_level_names(const pyast::Node* module);
// True only when the source parses and its top level certainly lacks the entry.
bool is_stale(const fs::path& path, const Json& entry);
std::optional<std::string> redetect(const fs::path& figures_dir, const std::string& script);
// {registered, suggested} when the entry is stale, else nothing.
std::optional<Json> diagnose(const fs::path& figures_dir, const std::string& script, const Json& entry);
// Script key -> new entry for every stale registration replaced; never throws.
std::map<std::string, std::string> reconcile(const fs::path& figures_dir,
                                             const std::optional<std::string>& script = std::nullopt);
// False when reconcile(figures_dir, script) would certainly change nothing:
// its first look (the registry as last read, the script's current source)
// finds the registered entry fresh. Only looks; never throws (true when
// the look fails, leaving the decision to reconcile).
bool may_reconcile(const fs::path& figures_dir, const std::string& script);
std::optional<std::string> effective_entry(const fs::path& figures_dir, const std::string& script,
                                           const std::optional<std::string>& entry);

}  // namespace quorvel::entryfresh
