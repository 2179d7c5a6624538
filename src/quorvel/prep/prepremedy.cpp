/*
 * Holds the pure steps around the remedy router: deciding whether a report gets a remedy, picking
 * the code and package to ask about, choosing an environment to switch to, and projecting the
 * history into a journey. The functions share no state and work on the JSON they are given. Values
 * of the wrong type mostly read as empty or null, so an incomplete record leads to no proposal
 * instead of an exception.
 */
#include "quorvel/prep/prepremedy.h"

#include "core/strutil.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/envadvice.h"

#include <algorithm>
#include <cctype>

namespace quorvel::prepremedy {

namespace {

const char* const REMEDY_KINDS_OF_OUTCOME[] = {"failed", "execution_finished_no_figure", "blocked",
                                               "needs_dependencies"};

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// (major, minor) of a version text whose first two dot-separated parts are
// numbers, or nothing.
std::optional<std::pair<int, int>> major_minor(const std::string& version) {
  // "3.11.4" gives (3, 11) and "3.12" gives (3, 12), while "3" and "3.x" give nothing. The limit
  // of six digits keeps std::stoi from throwing on an overflowing number.
  const auto parts = core::split(version, '.');
  if (parts.size() < 2) return std::nullopt;
  for (size_t i = 0; i < 2; ++i)
    if (parts[i].empty() || parts[i].size() > 6 ||
        !std::all_of(parts[i].begin(), parts[i].end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
  return std::make_pair(std::stoi(parts[0]), std::stoi(parts[1]));
}

}  // namespace

bool remedy_due(const std::string& outcome_kind, const std::string& phase) {
  // The phase is tested first, so an outcome kind that would qualify still gets no remedy while
  // the session is running or waiting.
  if (phase == "running" || phase == "awaiting_runtime_input") return false;
  for (const char* k : REMEDY_KINDS_OF_OUTCOME)
    if (outcome_kind == k) return true;
  return false;
}

std::string failure_code(const std::string& outcome_kind, const std::string& outcome_code,
                         const std::string& error_code) {
  std::string code = !outcome_code.empty() ? outcome_code : error_code;
  // A run that ends without a figure may carry no error at all, so it gets a code of its own;
  // other kinds keep the empty code.
  if (code.empty() && outcome_kind == "execution_finished_no_figure") code = "no_figure";
  return code;
}

std::string package_of(const Json& missing) {
  if (!missing.is_object()) return "";
  auto it = missing.find("requirement");
  if (it == missing.end()) return "";
  const Json& req = *it;
  if (req.is_string()) return fixrouter::dist_name(req.get<std::string>());
  if (!req.is_object()) return "";
  const std::string distribution = text_of(req, "distribution");
  if (!distribution.empty()) return distribution;
  // A record without a distribution falls back to its requirement text, reduced by the same
  // dist_name call as a plain text requirement.
  return fixrouter::dist_name(text_of(req, "requirement"));
}

bool native_allowed(bool fallback_enabled, const std::string& policy_mode, const Json& history) {
  if (!fallback_enabled || policy_mode == "safe_only") return false;
  // Only the last row counts: a decline followed by a row without one no longer blocks the
  // fallback, and an empty history blocks nothing.
  if (history.is_array() && !history.empty()) {
    const Json& last = history.back();
    if (!text_of(last, "declined").empty()) return false;
  }
  return true;
}

Json switch_environment(const Json& recommendation, const VersionFits& fits, const std::string& project_name) {
  if (!recommendation.is_object()) return nullptr;
  const Json& decision = core::json_at(recommendation, "decision");
  if (!core::json_at(decision, "locked_by").is_null()) return nullptr;
  const Json& rows = core::json_at(recommendation, "candidates");
  if (!rows.is_array()) return nullptr;
  // Points into `recommendation`, which outlives the loop, so the chosen row is not copied.
  const Json* pick = nullptr;
  std::optional<candidates::RankKey> pick_key;
  std::pair<int, int> pick_minor;
  for (const auto& row : rows) {
    const std::string id = text_of(row, "id");
    // Cheap exclusions come first; a row without an id is dropped because the proposal must name
    // the environment by it.
    if (id.empty() || id == envadvice::BUILTIN_ID || core::json_bool(row, "current") || text_of(row, "status") != "healthy")
      continue;
    const Json& health = core::json_at(row, "health");
    const std::string version = text_of(health, "python_version");
    const auto minor = major_minor(version);
    // An unset `fits` rejects each row, so the result is null rather than a bad_function_call.
    if (!minor || !fits || !fits(minor->first, minor->second, version)) continue;
    // Rebuilds just enough of an entry for the shared ranking. `satisfies` and `checked` are set
    // to true because the row has already passed the health and version tests above, and the first
    // listed source stands for the row.
    candidates::Entry e;
    const Json& sources = core::json_at(row, "sources");
    e.candidate.source = sources.is_array() && !sources.empty() && sources[0].is_string() ? sources[0].get<std::string>() : "";
    e.candidate.label = text_of(row, "name");
    e.satisfies = true;
    e.checked = true;
    e.support = text_of(health, "support");
    e.python_version = version;
    const candidates::RankKey key = candidates::rank(e, project_name);
    // A strict comparison keeps the earlier row on a tie. `pick` is tested before `pick_key` is
    // dereferenced, as the key is empty until the first pick.
    if (!pick || key < *pick_key) pick = &row, pick_key = key, pick_minor = *minor;
  }
  if (!pick) return nullptr;
  const std::string version = text_of(core::json_at(*pick, "health"), "python_version");
  // The display name falls back from the row's name to its relative Python path, then to a text
  // such as "Python 3.11.4".
  std::string name = text_of(*pick, "name");
  if (name.empty()) name = text_of(*pick, "python_relative");
  if (name.empty()) name = "Python " + version;
  // `to` carries major and minor only, so a pick with version 3.11.4 gives "3.11", while `version`
  // keeps the full text.
  return Json{{"to", std::to_string(pick_minor.first) + "." + std::to_string(pick_minor.second)},
              {"env", Json{{"id", text_of(*pick, "id")},
                           {"generation", text_of(*pick, "generation")},
                           {"name", name},
                           {"version", version}}}};
}

Json journey(const std::string& script, const Json& history, const Json& remedy, const Json& last_error) {
  fixrouter::Ctx ctx;
  // Only the history is filled in, so `tried` depends on nothing else. A history that is not an
  // array becomes an empty one.
  ctx.history = history.is_array() ? history : Json::array();
  Json attempts = Json::array();
  for (const auto& row : ctx.history) {
    if (!row.is_object()) continue;
    Json a = Json::object();
    // This list is the filter: a key not named here, such as `declined`, does not reach the
    // journey. Extending it puts the new field into diagnostics bundles, so free text must stay
    // out.
    for (const char* key : {"run", "seq", "profile", "changed", "cause", "outcome", "code"}) {
      auto it = row.find(key);
      a[key] = it == row.end() ? Json(nullptr) : *it;
    }
    attempts.push_back(std::move(a));
  }
  Json error = nullptr;
  const std::string code = text_of(last_error, "code");
  // An error without a text code is dropped whole and shown as null; otherwise its message is
  // blanked even when one was present.
  if (last_error.is_object() && !code.empty()) error = Json{{"code", code}, {"message", nullptr}};
  return Json{{"script", script},
              {"tried", fixrouter::tried_in_run(ctx)},
              {"remedy", remedy.is_object() ? remedy : Json(nullptr)},
              {"attempts", std::move(attempts)},
              {"last_error", std::move(error)}};
}

}  // namespace quorvel::prepremedy
