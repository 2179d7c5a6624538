/*
 * Reduces one tool call to coarse labels for the usage event. properties is the entry point: it
 * checks the tool name against TOOLS and passes the error code, the duration and the client name
 * to the three classifiers, each of which answers with one of a few fixed strings. The outcome is
 * passed through as given, so the caller must keep it to a fixed set.
 */
#include "quorvel_mcp/usage.h"

#include "core/strutil.h"

#include <algorithm>

namespace quorvel::mcp::usage {

// A tool missing from this list is counted as "other", so a new tool has to be added here to be
// seen under its name.
const std::vector<std::string> TOOLS = {
    "quorvel_health",         "quorvel_open_figure",   "quorvel_apply_overrides", "quorvel_normalize_figure",
    "quorvel_preflight",      "quorvel_export",        "quorvel_verify_replay",   "quorvel_refresh_project",
    "quorvel_session_state",  "quorvel_close_session", "quorvel_list_journals"};

namespace {

bool in(const std::vector<std::string>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// A code that is missing, empty, not a string or not listed gives "other", so an unexpected text
// never reaches the event.
std::string error_class(const Json& code) {
  if (!code.is_string() || code.get<std::string>().empty()) return "other";
  const std::string& c = code.get_ref<const std::string&>();
  static const std::vector<std::string> workspace = {"no_workspace_root", "path_out_of_scope", "write_outside_roots",
                                                     "argv_path_out_of_scope", "ambiguous_workspace_root"};
  static const std::vector<std::string> needs_input = {"argv_unverifiable", "preflight_blocked",
                                                       "dependency_impact_required", "workdir_confirmation_required",
                                                       "environment_generation_required"};
  static const std::vector<std::string> request = {
      "bad_dpi",      "no_figure",     "not_found",      "bad_format",     "no_project",
      "bad_patches",  "no_manifest",   "no_registry",    "bad_registry",   "stem_required",
      "export_conflict", "unknown_profile", "unknown_session", "ambiguous_project", "stem_not_parameterizable"};
  static const std::vector<std::string> environment = {"engine_too_old", "project_python_unusable",
                                                       "explicit_python_unusable", "dependency_target_invalid"};
  static const std::vector<std::string> render = {
      "worker_error",       "render_failed",     "handoff_failed",      "batch_all_failed",      "acceptance_failed",
      "normalize_internal", "preview_unreadable", "remote_open_failed", "session_restore_failed"};
  // The prefix covers workspace_ codes that are not listed; "no_workspace_root" does not begin
  // with it and needs its entry.
  if (c.rfind("workspace_", 0) == 0 || in(workspace, c)) return "workspace";
  if (in(needs_input, c)) return "needs_input";
  if (in(request, c)) return "request";
  if (in(environment, c)) return "environment";
  if (in(render, c)) return "render";
  return "other";
}

// Upper bounds are exclusive: 0.99 gives "lt_1s", 1 gives "1_5s" and 120 gives "gt_120s".
std::string duration_bucket(double s) {
  if (s < 1) return "lt_1s";
  if (s < 5) return "1_5s";
  if (s < 30) return "5_30s";
  if (s < 120) return "30_120s";
  return "gt_120s";
}

// Matches part of the name in any case, so "Codex CLI" gives "codex". A name holding both words
// counts as "codex", the first test.
std::string host_kind(const std::optional<std::string>& client_name) {
  std::string n = client_name ? core::to_lower_unicode(*client_name) : std::string();
  if (n.find("codex") != std::string::npos) return "codex";
  if (n.find("claude") != std::string::npos) return "claude";
  return "other";
}

Json properties(const std::string& tool, const std::string& outcome, double seconds,
                const std::optional<std::string>& client_name, const Json* result) {
  // Stands in when `result` is null; static, so the reference below stays valid.
  static const Json none;
  const Json& sc = result ? core::json_at(*result, "structuredContent") : none;
  // The error class is worked out only for the outcome "tool_error", and `elided` says just
  // whether such an object is there, not what it holds.
  return Json{{"tool", in(TOOLS, tool) ? tool : std::string("other")},
              {"outcome", outcome},
              {"error_class", outcome == "tool_error" ? error_class(core::json_at(sc, "code")) : std::string("none")},
              {"duration_bucket", duration_bucket(seconds)},
              {"host", host_kind(client_name)},
              {"elided", core::json_at(sc, "elided").is_object()}};
}

}  // namespace quorvel::mcp::usage
