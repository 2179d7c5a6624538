#include "quorvel/prep/prepremedy.h"

namespace quorvel::prepremedy {

namespace {

const char* const REMEDY_KINDS_OF_OUTCOME[] = {"failed", "execution_finished_no_figure", "blocked",
                                               "needs_dependencies"};

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool remedy_due(const std::string& outcome_kind, const std::string& phase) {
  if (phase == "running" || phase == "awaiting_runtime_input") return false;
  for (const char* k : REMEDY_KINDS_OF_OUTCOME)
    if (outcome_kind == k) return true;
  return false;
}

std::string failure_code(const std::string& outcome_kind, const std::string& outcome_code,
                         const std::string& error_code) {
  std::string code = !outcome_code.empty() ? outcome_code : error_code;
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
  return fixrouter::dist_name(text_of(req, "requirement"));
}

bool native_allowed(bool fallback_enabled, const std::string& policy_mode, const Json& history) {
  if (!fallback_enabled || policy_mode == "safe_only") return false;
  if (history.is_array() && !history.empty()) {
    const Json& last = history.back();
    if (!text_of(last, "declined").empty()) return false;
  }
  return true;
}

Json journey(const std::string& script, const Json& history, const Json& remedy, const Json& last_error) {
  fixrouter::Ctx ctx;
  ctx.history = history.is_array() ? history : Json::array();
  Json attempts = Json::array();
  for (const auto& row : ctx.history) {
    if (!row.is_object()) continue;
    Json a = Json::object();
    for (const char* key : {"run", "seq", "profile", "changed", "cause", "outcome", "code"}) {
      auto it = row.find(key);
      a[key] = it == row.end() ? Json(nullptr) : *it;
    }
    attempts.push_back(std::move(a));
  }
  Json error = nullptr;
  const std::string code = text_of(last_error, "code");
  if (last_error.is_object() && !code.empty()) error = Json{{"code", code}, {"message", nullptr}};
  return Json{{"script", script},
              {"tried", fixrouter::tried_in_run(ctx)},
              {"remedy", remedy.is_object() ? remedy : Json(nullptr)},
              {"attempts", std::move(attempts)},
              {"last_error", std::move(error)}};
}

}  // namespace quorvel::prepremedy
