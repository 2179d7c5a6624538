/*
 * Picks the single next remedy for a failure from its code and the context gathered about it. The
 * history rows first show which remedies the latest run has already used; then a fixed sequence of
 * rules is walked and the first match is returned as a JSON object with a kind. Failures that no
 * specific rule takes end at the AI remedies or at feedback. The one outside answer, whether a
 * distribution is on the allowlist, comes from a replaceable service set shared behind a mutex.
 */
#include "quorvel/prep/fixrouter.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace quorvel::fixrouter {

// The rules in choose spell these kinds as literals, so a renamed kind has to change in both
// places.
const std::vector<std::string> REMEDY_KINDS = {
    "switch_native", "install_packages", "change_python", "convert_to_matplotlib", "choose_environment",
    "ai_fix",        "connect_ai",       "feedback",      "revert_ai_edit",
};

// A code added here is at once routed to change_python by choose, through is_python_version_code.
const std::vector<std::string> PYTHON_VERSION_CODES = {
    "python_out_of_range",
    "root_python_mismatch",
    "unsupported_python_version",
    "project_env_unsupported_python",
};

// The router does not consult this list: a code outside it simply falls through to the general
// rules of choose.
const std::vector<std::string> CODES = {
    "safe_file_operation_blocked",
    "missing_dependency",
    "script_error",
    "multiple_stem_conflict",
    "interpreter_cache_denied",
    "python_out_of_range",
    "root_python_mismatch",
    "unsupported_python_version",
    "project_env_unsupported_python",
};

namespace {

// Guards only the pointer. The set it points to is const and gets replaced, not edited, so readers
// can use their copy after the lock is released.
std::mutex services_mu;
std::shared_ptr<const Services> current;

Services defaults() {
  Services s;
  // Without dependency repair's list no distribution is known to be on it,
  // so every install asks first.
  s.in_allowlist = [](const std::string&) { return false; };
  return s;
}

// Fills in the defaults on first use. The returned shared pointer keeps its set alive even if
// set_services swaps in another meanwhile.
std::shared_ptr<const Services> snapshot() {
  std::lock_guard<std::mutex> lk(services_mu);
  if (!current) current = std::make_shared<const Services>(defaults());
  return current;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A row's run number; rows without a usable one count as run 0.
long long run_of(const Json& row) {
  auto it = row.find("run");
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  // Drops the fraction, so 2.9 counts as run 2.
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return 0;
}

bool changed_has(const Json& row, std::string_view dimension) {
  auto it = row.find("changed");
  if (it == row.end() || !it->is_array()) return false;
  for (const auto& d : *it)
    if (d.is_string() && d.get_ref<const std::string&>() == dimension) return true;
  return false;
}

Json feedback(const std::vector<std::string>& tried) {
  return Json{{"kind", "feedback"}, {"tried", tried}};
}

bool every_package_allowed(const std::vector<std::string>& packages) {
  // One snapshot serves the whole loop, so all packages are judged by the same list.
  const auto held = snapshot();
  const auto& allow = held->in_allowlist;
  for (const auto& p : packages) {
    bool ok = false;
    try {
      ok = allow && allow(p);
    } catch (...) {
      // A check that throws counts as not allowed, which makes choose ask first instead of
      // failing.
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

Json change_python(const std::string& from, const std::optional<std::string>& to, const Json& env) {
  Json r{{"kind", "change_python"}, {"from", from}};
  r["to"] = to ? Json(*to) : Json(nullptr);
  // An environment is passed on only together with a target version; without one both fields are
  // null.
  r["env"] = to && !env.is_null() ? env : Json(nullptr);
  return r;
}

}  // namespace

bool is_python_version_code(std::string_view code) { return contains(PYTHON_VERSION_CODES, code); }

// The latest run is the highest number in the rows, and only its rows count. With a profile change
// in run 1 and an interpreter change in run 2, the result is change_python alone.
std::vector<std::string> tried_in_run(const Ctx& ctx) {
  std::vector<const Json*> rows;
  if (ctx.history.is_array())
    for (const auto& row : ctx.history)
      if (row.is_object()) rows.push_back(&row);
  long long run = 0;
  for (const Json* row : rows) run = std::max(run, run_of(*row));

  std::vector<std::string> tried;
  auto add = [&](const char* kind) {
    // Duplicates are left out because choose measures the size of this list against the limit per
    // run.
    if (!contains(tried, kind)) tried.emplace_back(kind);
  };
  if (ctx.installed_this_run) add("install_packages");
  for (const Json* row : rows) {
    if (run_of(*row) != run) continue;
    if (changed_has(*row, "profile")) add("switch_native");
    if (changed_has(*row, "interpreter")) add("change_python");
  }
  return tried;
}

Json choose(std::string_view code, const Ctx& ctx) {
  const std::vector<std::string> tried = tried_in_run(ctx);
  auto was_tried = [&](const char* kind) { return contains(tried, kind); };

  // Stands before all other rules, so a spent budget ends in feedback whatever the code.
  if (tried.size() >= MAX_REMEDIES_PER_RUN || code == "multiple_stem_conflict") return feedback(tried);

  // With neither flag set, or after a switch in this run, the failure goes on to the general rules
  // below.
  if (code == "safe_file_operation_blocked" && !was_tried("switch_native")) {
    if (ctx.native_allowed) return Json{{"kind", "switch_native"}, {"silent", true}};
    if (ctx.confirm_native) return Json{{"kind", "switch_native"}, {"silent", false}};
  }

  if (code == "missing_dependency" && !was_tried("install_packages")) {
    if (ctx.missing_installable && !ctx.packages.empty()) {
      // Installing without a question needs both the general permission and every package on the
      // allowlist; one unknown package makes the whole set ask.
      const bool ask = !(ctx.auto_install_allowed && every_package_allowed(ctx.packages));
      return Json{{"kind", "install_packages"}, {"packages", ctx.packages}, {"ask", ask}};
    }
    if (ctx.missing_named) return Json{{"kind", "choose_environment"}};
    // Returns here, so a missing module that is neither installable nor named never reaches the AI
    // rules. After an install in this run the block is skipped and they do apply.
    return feedback(tried);
  }

  if (code == "interpreter_cache_denied" && !was_tried("change_python"))
    return change_python(ctx.python_from, std::nullopt, nullptr);

  if (is_python_version_code(code) && !was_tried("change_python"))
    return change_python(ctx.python_from, ctx.python_to, ctx.python_env);

  // From here on the code matters only to the revert rule; the hint and the source language apply
  // to any failure that got this far.
  if (ctx.no_figure_hint.is_object()) {
    auto kind = ctx.no_figure_hint.find("kind");
    if (kind != ctx.no_figure_hint.end() && *kind == "raster_script")
      return Json{{"kind", "convert_to_matplotlib"}, {"source", "python"}};
  }

  if (ctx.source_language && (*ctx.source_language == "r" || *ctx.source_language == "matlab"))
    return Json{{"kind", "convert_to_matplotlib"}, {"source", *ctx.source_language}};

  if (code == "script_error" && ctx.revertible_ai_edit && !ctx.revertible_ai_edit->empty())
    return Json{{"kind", "revert_ai_edit"}, {"session", *ctx.revertible_ai_edit}};

  // Tested before the connection, so exhausted rounds give feedback even when no AI is connected.
  if (ctx.ai_rounds_exhausted) return feedback(tried);
  if (ctx.ai_connected) return Json{{"kind", "ai_fix"}};
  return Json{{"kind", "connect_ai"}};
}

// Cuts the leading name from a requirement: " scikit-learn[x]>=1.0" gives "scikit-learn". Text
// whose first non-blank character is no ASCII letter or digit, such as "-e .", gives an empty
// string.
std::string dist_name(std::string_view requirement) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  size_t i = 0;
  while (i < requirement.size() && is_blank(requirement[i])) ++i;
  if (i >= requirement.size() || !is_alnum(requirement[i])) return "";
  size_t j = i + 1;
  while (j < requirement.size() &&
         (is_alnum(requirement[j]) || requirement[j] == '.' || requirement[j] == '_' || requirement[j] == '-'))
    ++j;
  return std::string(requirement.substr(i, j - i));
}

void set_services(Services s) {
  // Starts from the defaults, not from the set in force, so passing an empty callable restores the
  // answer that allows nothing.
  Services merged = defaults();
  if (s.in_allowlist) merged.in_allowlist = std::move(s.in_allowlist);
  std::lock_guard<std::mutex> lk(services_mu);
  current = std::make_shared<const Services>(std::move(merged));
}

const Services& services() { return *snapshot(); }

}  // namespace quorvel::fixrouter
