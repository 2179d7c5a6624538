/*
 * Turns the JSON of a task request into a checked `TaskEnvelope`, and the results of a task's
 * checks into a verdict, a list of unmet items and an outcome. Reading is strict: the first broken
 * rule throws a `ContractError`, so a caller gets a complete envelope or none. Two pieces of
 * process-wide state sit behind mutexes, the agent lookup and the adapter registry. The lookup has
 * to be installed before an envelope naming an agent is read, and an adapter registered before
 * `get_adapter` asks for its type.
 */
#include "quorvel/ai/tasks/tasks.h"

#include "core/strutil.h"
#include "quorvel/ai/history/requestid.h"
#include "quorvel/export/observation.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quorvel::ai_tasks {

// The array size is part of the type: when adding an id, raise the number here and in the
// declaration. With the number too high the rest would be empty strings, which still compile.
const std::array<std::string_view, 29> UNMET_CONSTRAINT_IDS = {
    "task",
    "intent",
    "correction",
    "data",
    "budget.max_wall_s",
    "budget.max_agent_runs",
    "budget.max_renders",
    "budget.max_corrections",
    "candidate.tree",
    "candidate.target",
    "candidate.syntax",
    "candidate.stems",
    "candidate.render",
    "candidate.matplotlib",
    "candidate.editable",
    "candidate.resources",
    "project.untouched",
    "project.target",
    "project.data",
    "project.context",
    "render.figure",
    "render.capture",
    "commit.staged",
    "commit.registered",
    "commit.refresh",
    "goal.figure_created",
    "goal.rows_plotted",
    "scope.outside_target",
    "L3.no_new_layout_issues",
};

// `derive_outcome` writes "failed", "unknown" and "not_run" itself, so these three have to stay in
// step with it.
const std::array<std::string_view, 56> UNMET_REASON_CODES = {
    "failed",
    "unknown",
    "not_run",
    "timeout",
    "cancelled",
    "needs_input",
    "budget_exhausted",
    "not_correctable",
    "no_new_failure",
    "verifier_error",
    "other_file_changed",
    "candidate_over_budget",
    "target_missing",
    "agent_write_denied",
    "syntax_error",
    "stems_changed",
    "stems_not_static",
    "candidate_validation_failed",
    "candidate_changed_since_validation",
    "no_matplotlib_import",
    "no_matplotlib_figure",
    "raster_drawing",
    "transient_resource_path",
    "run_failed",
    "render_failed",
    "render_budget",
    "render_not_wired",
    "stem_not_rendered",
    "no_baseline",
    "stale_session",
    "session_not_retired",
    "missing_dependency",
    "dependency_decision",
    "dependency_install_failed",
    "dependency_installed_late",
    "project_files_changed",
    "project_over_budget",
    "target_changed_in_project",
    "target_exists",
    "data_changed",
    "convert_context_changed",
    "not_staged",
    "not_registered",
    "no_change",
    "rows_not_plotted",
    "data_mismatch",
    "series_missing",
    "label_swapped",
    "subject_removed",
    "subject_renumbered",
    "not_measured",
    "not_observable",
    "no_data_elements",
    "changes_outside_target",
    "whole_figure_target",
    "new_layout_issues",
};

namespace {

std::string with_detail(const std::string& code, const std::string& detail) {
  return detail.empty() ? code : code + ": " + detail;
}

// Exact, case-sensitive match by linear search; N is deduced, so one function serves sets of
// different sizes.
template <size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Held while the lookup is replaced and while `from_json` copies it.
std::mutex g_agent_mu;
std::function<bool(const std::string&)> g_agent_lookup;

// ------------------------------------------------------ the strict checks

const Json* find(const Json& obj, const char* key) {
  // The result points into `obj`, so it must not outlive it. A key holding null is found here;
  // that is how fields read through `find` can refuse an explicit null.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A present value that is not null.
const Json* given(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string joined(const std::vector<std::string>& keys) { return core::join(keys, ", "); }

// Reports in a fixed order: wrong type, then unknown fields, then missing ones. With both an
// unknown and a missing field, the sender sees the unknown one first. `required` tests presence
// alone, so a required field holding null passes here and its type is left to the caller.
void strict(const Json& obj, const std::string& name, std::initializer_list<const char*> allowed,
            std::initializer_list<const char*> required) {
  if (!obj.is_object()) throw ContractError("contract_type", name);
  std::vector<std::string> extra;
  for (const auto& [k, v] : obj.items())
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; })) extra.push_back(k);
  if (!extra.empty()) {
    // Sorted so that the message does not depend on the order in which the sender wrote the
    // fields.
    std::sort(extra.begin(), extra.end());
    throw ContractError("contract_unknown_field", name + ": " + joined(extra));
  }
  std::vector<std::string> missing;
  for (const char* r : required)
    if (!obj.contains(r)) missing.push_back(r);
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    throw ContractError("contract_missing_field", name + ": " + joined(missing));
  }
}

// An optional object of the wire form: missing or null counts as empty.
Json optional_object(const Json& wire, const char* key) {
  // The value's type is not looked at: a number or a list comes back as it is, and the caller's
  // `strict` or object check refuses it.
  const Json* v = given(wire, key);
  return v ? *v : Json::object();
}

// A null pointer gives an empty list. One item that is not text refuses the whole list, and the
// error names the list, not the item.
std::vector<std::string> text_list(const Json* v, const char* name) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) throw ContractError("contract_type", name);
  for (const auto& item : *v) {
    if (!item.is_string()) throw ContractError("contract_type", name);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// True for a path that starts at a root or a drive letter, or that has ".." as a whole part. Both
// slashes count as separators on every platform. It works on the text alone and never touches the
// disk: "a/../b" is caught, while "a..b" and "..." are ordinary names.
bool unsafe_path(const std::string& p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') return true;
  size_t start = 0;
  // Runs one step past the last character so that the final part is compared too: in "a/.." the
  // part starts at 2 and ends at i = 4, the size.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.compare(start, i - start, "..") == 0 && i - start == 2) return true;
      start = i + 1;
    }
  }
  return false;
}

// Checks a list of references and returns it unchanged; missing or null gives an empty array.
// Errors carry the position, as in "input_refs[2]", counted from 0.
Json check_refs(const Json& wire, const char* list_name, std::initializer_list<const char*> allowed,
                std::initializer_list<const char*> kinds) {
  const Json* refs = given(wire, list_name);
  if (!refs) return Json::array();
  if (!refs->is_array()) throw ContractError("contract_type", list_name);
  for (size_t i = 0; i < refs->size(); ++i) {
    const Json& ref = (*refs)[i];
    const std::string name = std::string(list_name) + "[" + std::to_string(i) + "]";
    // Has to come first: it makes sure that `ref` is an object with a `kind`, which the constant
    // lookup on the next line relies on.
    strict(ref, name, allowed, {"kind"});
    const Json& kind = ref["kind"];
    if (!kind.is_string() ||
        std::none_of(kinds.begin(), kinds.end(), [&](const char* k) { return kind.get_ref<const std::string&>() == k; }))
      throw ContractError("contract_ref_kind", name);
    // Every field except `size` must be text. This has to precede the path check, which reads
    // `path_rel` as a string without asking again.
    for (const auto& [k, v] : ref.items())
      if (k != "size" && !v.is_string()) throw ContractError("contract_type", name + "." + k);
    if (const Json* p = find(ref, "path_rel"); p && unsafe_path(p->get<std::string>()))
      throw ContractError("contract_path", name);
  }
  return *refs;
}

// An absent key keeps the fallback, but an explicit null is refused like any other value that is
// not a whole number from 0 to 10. So 0 and 10 pass, while 11, -1, 2.0 and true do not.
long long budget_count(const Json& b, const char* key, long long fallback) {
  const Json* v = find(b, key);
  if (!v) return fallback;
  // Unsigned numbers also count as integers, so they are kept out of this branch and compared in
  // their own type below; a huge value is then judged as it is, not after conversion to a signed
  // one.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    const long long n = v->get<long long>();
    if (n >= 0 && n <= 10) return n;
  } else if (v->is_number_unsigned() && v->get<unsigned long long>() <= 10) {
    return static_cast<long long>(v->get<unsigned long long>());
  }
  throw ContractError("contract_budget", std::string(key) + "=" + v->dump());
}

}  // namespace

// --------------------------------------------------------------- errors

ContractError::ContractError(std::string code, std::string detail)
    : std::invalid_argument(with_detail(code, detail)), code_(std::move(code)), detail_(std::move(detail)) {}

// The base class is built before the members, so `with_detail` reads both strings before they are
// moved into the fields. `ContractError` depends on the same order.
TaskError::TaskError(std::string code, std::string detail)
    : std::runtime_error(with_detail(code, detail)), code_(std::move(code)), detail_(std::move(detail)) {}

// The base gets the bare code without a detail, so `what()` is just "needs_input"; the question
// itself travels in the fields.
NeedsInput::NeedsInput(std::string reason, std::string reason_code, Json data)
    : TaskError("needs_input"), reason_(std::move(reason)), reason_code_(std::move(reason_code)), data_(std::move(data)) {}

// `key` is copied into the base as the detail and then moved, giving for example
// "budget_exhausted: renders".
BudgetExceeded::BudgetExceeded(std::string key) : TaskError("budget_exhausted", key), key_(std::move(key)) {}

// --------------------------------------------------------------- budget

Budget Budget::from_json(const Json& wire) {
  // Starts from the defaults, so null, an empty object and a partial budget are all accepted and
  // each field left out keeps its default.
  Budget b;
  if (wire.is_null()) return b;
  strict(wire, "budget", {"max_wall_s", "max_renders", "max_agent_runs", "max_corrections"}, {});
  b.max_agent_runs = budget_count(wire, "max_agent_runs", b.max_agent_runs);
  b.max_renders = budget_count(wire, "max_renders", b.max_renders);
  b.max_corrections = budget_count(wire, "max_corrections", b.max_corrections);
  if (const Json* w = find(wire, "max_wall_s")) {
    const bool number = w->is_number();
    const double s = number ? w->get<double>() : 0.0;
    if (!number || !std::isfinite(s) || s <= 0 || s > 3600) throw ContractError("contract_budget", "max_wall_s=" + w->dump());
    b.max_wall_s = s;
  }
  return b;
}

// Writes the same four keys that `from_json` accepts, so a budget within the limits can be read
// back.
Json Budget::to_json() const {
  return Json{{"max_agent_runs", max_agent_runs},
              {"max_renders", max_renders},
              {"max_wall_s", max_wall_s},
              {"max_corrections", max_corrections}};
}

// Keys come without the "max_" of the wire form. Wall time is not served here, being a duration
// and not a count. An unknown key throws, so a misspelt one cannot pass as some limit.
long long Budget::limit_of(std::string_view key) const {
  if (key == "agent_runs") return max_agent_runs;
  if (key == "renders") return max_renders;
  if (key == "corrections") return max_corrections;
  throw std::invalid_argument("unknown budget key: " + std::string(key));
}

// ------------------------------------------------------------- envelope

bool valid_task_type(std::string_view t) {
  // The size is tested before `t[0]` is read. Comparing plain ASCII ranges keeps the result
  // independent of the locale: "fig_2" passes, "2fig", "Fig" and "a" do not.
  if (t.size() < 2 || t.size() > 40 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Replaces the former lookup. With an empty function installed, every executor other than
// `DETERMINISTIC` is refused.
void set_agent_lookup(std::function<bool(const std::string&)> lookup) {
  std::lock_guard<std::mutex> g(g_agent_mu);
  g_agent_lookup = std::move(lookup);
}

const std::function<bool(const std::string&)>& installed_agent_lookup() { return g_agent_lookup; }

TaskEnvelope TaskEnvelope::from_json(const Json& wire) {
  TaskEnvelope e;
  // Settles that the required fields exist, so the lookups by name below cannot miss. Types are
  // still open and are tested field by field.
  strict(wire, "envelope",
         {"budget", "task_type", "input_refs", "constraints", "project_ref", "target_refs", "user_intent",
          "base_revision", "parent_task_id", "privacy_policy", "schema_version", "output_contract", "execution_policy",
          "client_request_id", "verification_policy"},
         {"task_type", "project_ref", "user_intent", "schema_version", "execution_policy"});
  // The integer test guards the read after it and also refuses 1.0 and "1".
  const Json& version = wire["schema_version"];
  if (!version.is_number_integer() || version.get<long long>() != SCHEMA_VERSION)
    throw ContractError("contract_version", version.dump());
  const Json& type = wire["task_type"];
  if (!type.is_string() || !valid_task_type(type.get_ref<const std::string&>()))
    throw ContractError("contract_task_type");
  e.task_type = type.get<std::string>();

  const Json& project_ref = wire["project_ref"];
  strict(project_ref, "project_ref", {"project_key"}, {"project_key"});
  const Json& key = project_ref["project_key"];
  if (!key.is_string() || key.get_ref<const std::string&>().empty()) throw ContractError("contract_type", "project_key");
  e.project_key = key.get<std::string>();

  const Json& intent = wire["user_intent"];
  // Stripping serves the test for blank text only; the intent is stored with its outer whitespace.
  if (!intent.is_string() || core::py_strip(intent.get_ref<const std::string&>()).empty())
    throw ContractError("contract_type", "user_intent");
  // Counts bytes, not characters, so text outside ASCII reaches the limit sooner. The error
  // reports the limit and does not repeat the user's text.
  if (intent.get_ref<const std::string&>().size() > ai_history::INSTRUCTION_MAX_BYTES)
    throw ContractError("contract_intent_too_large", std::to_string(ai_history::INSTRUCTION_MAX_BYTES));
  e.user_intent = intent.get<std::string>();

  // Null counts as not given and leaves the id unset, which `to_json` writes as null again.
  if (const Json* rid = given(wire, "client_request_id")) {
    if (!rid->is_string() || !requestid::valid(rid->get_ref<const std::string&>()))
      throw ContractError("contract_request_id");
    e.client_request_id = rid->get<std::string>();
  }

  const Json& policy = wire["execution_policy"];
  strict(policy, "execution_policy", {"executor", "render"}, {"executor"});
  // "safe" is the single accepted value and also what an absent field means, so it is not stored;
  // `to_json` writes it as a constant. A null here is refused.
  if (const Json* render = find(policy, "render"); render && *render != "safe")
    throw ContractError("contract_render_policy", render->dump());
  const Json& executor = policy["executor"];
  if (!executor.is_string()) throw ContractError("contract_executor");
  e.executor = executor.get<std::string>();
  if (e.executor != DETERMINISTIC) {
    std::function<bool(const std::string&)> lookup;
    {
      // The lookup is copied under the lock and called after its release. Otherwise a slow lookup
      // would block other threads, and one that calls `set_agent_lookup` would deadlock.
      std::lock_guard<std::mutex> g(g_agent_mu);
      lookup = g_agent_lookup;
    }
    if (!lookup || !lookup(e.executor)) throw ContractError("contract_executor", e.executor);
  }

  // A named copy on purpose: `nf` here and the pointer handed to `text_list` further down point
  // into it. The same holds for `verification` and `privacy`.
  const Json output = optional_object(wire, "output_contract");
  strict(output, "output_contract", {"allowed_writes", "new_figures"}, {});
  if (const Json* nf = find(output, "new_figures")) {
    if (!nf->is_boolean()) throw ContractError("contract_type", "new_figures");
    e.new_figures = nf->get<bool>();
  }
  const Json verification = optional_object(wire, "verification_policy");
  strict(verification, "verification_policy", {"required"}, {});
  const Json privacy = optional_object(wire, "privacy_policy");
  strict(privacy, "privacy_policy", {"send_to_model"}, {});

  // These two have no fixed set of fields, so their content is taken as it comes and being an
  // object is the one demand.
  for (const char* k : {"base_revision", "constraints"}) {
    const Json* v = given(wire, k);
    if (v && !v->is_object()) throw ContractError("contract_type", k);
  }
  e.base_revision = optional_object(wire, "base_revision");
  e.constraints = optional_object(wire, "constraints");
  if (const Json* parent = find(wire, "parent_task_id"); parent && !parent->is_null()) {
    if (!parent->is_string()) throw ContractError("contract_type", "parent_task_id");
    e.parent_task_id = parent->get<std::string>();
  }

  e.input_refs = check_refs(wire, "input_refs", {"kind", "size", "sha256", "path_rel"}, {"figure", "script", "data_file"});
  e.target_refs = check_refs(wire, "target_refs", {"kind", "gid", "stem", "identity", "path_rel"},
                             {"axes", "artist", "figure", "script"});

  e.allowed_writes = text_list(given(output, "allowed_writes"), "allowed_writes");
  e.required_checks = text_list(given(verification, "required"), "required");
  e.send_to_model = text_list(given(privacy, "send_to_model"), "send_to_model");

  // A missing budget arrives as an empty object and yields the defaults.
  e.budget = Budget::from_json(optional_object(wire, "budget"));
  return e;
}

// With the intent included, the result has the fields `from_json` requires. Without it, the output
// suits places that must not carry the user's words, but reading it back fails with
// `contract_missing_field`.
Json TaskEnvelope::to_json(bool include_intent) const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["task_type"] = task_type;
  out["project_ref"] = Json{{"project_key", project_key}};
  out["client_request_id"] = client_request_id ? Json(*client_request_id) : Json(nullptr);
  out["input_refs"] = input_refs;
  out["target_refs"] = target_refs;
  out["base_revision"] = base_revision;
  out["constraints"] = constraints;
  out["output_contract"] = Json{{"allowed_writes", allowed_writes}, {"new_figures", new_figures}};
  out["execution_policy"] = Json{{"executor", executor}, {"render", "safe"}};
  out["verification_policy"] = Json{{"required", required_checks}};
  out["budget"] = budget.to_json();
  out["privacy_policy"] = Json{{"send_to_model", send_to_model}};
  out["parent_task_id"] = parent_task_id ? Json(*parent_task_id) : Json(nullptr);
  if (include_intent) out["user_intent"] = user_intent;
  return out;
}

// ------------------------------------------------------------- evidence

CheckResult::CheckResult(std::string id_, std::string layer_, std::string stage_, std::string role_,
                         std::string verdict_, Details d)
    : id(std::move(id_)),
      layer(std::move(layer_)),
      stage(std::move(stage_)),
      role(std::move(role_)),
      verdict(std::move(verdict_)),
      claim(std::move(d.claim)),
      method(std::move(d.method)),
      kind(std::move(d.kind)),
      reason_code(std::move(d.reason_code)),
      observed(d.observed.is_null() ? Json::object() : std::move(d.observed)),
      not_covered(std::move(d.not_covered)) {
  // The checks run after the parameters were moved into the members, so they must read `layer`,
  // not the emptied `layer_`. A value outside its closed set throws, and no object comes into
  // being. A null `observed` has already become an empty object by now.
  auto refuse = [](const char* field, const std::string& value) {
    throw std::invalid_argument(std::string("CheckResult ") + field + ": " + value);
  };
  if (!member_of(LAYERS, layer)) refuse("layer", layer);
  if (!member_of(STAGES, stage)) refuse("stage", stage);
  if (!member_of(ROLES, role)) refuse("role", role);
  if (std::find(observation::VERDICTS.begin(), observation::VERDICTS.end(), verdict) == observation::VERDICTS.end())
    refuse("verdict", verdict);
  if (!member_of(VERIFICATION_KINDS, kind)) refuse("kind", kind);
}

// All keys are present each time; an unset reason code is written as null.
Json CheckResult::to_json() const {
  return Json{{"id", id},
              {"layer", layer},
              {"stage", stage},
              {"role", role},
              {"kind", kind},
              {"verdict", verdict},
              {"claim", claim},
              {"method", method},
              {"reason_code", reason_code ? Json(*reason_code) : Json(nullptr)},
              {"observed", observed},
              {"not_covered", not_covered}};
}

// `detail` and `data` are left out when empty, so readers have to treat both as optional.
Json UnmetItem::to_json() const {
  Json out{{"constraint_id", constraint_id}, {"reason_code", reason_code}};
  if (!detail.empty()) out["detail"] = detail;
  if (!data.is_null() && !data.empty()) out["data"] = data;
  return out;
}

Json unmet_json(const std::vector<UnmetItem>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

// The worst verdict wins: "failed", then "unknown", then "verified". Entries that are
// "not_applicable" carry no weight, and a list with nothing else, or an empty one, is itself
// "not_applicable". For example verified, unknown, not_applicable gives "unknown".
std::string aggregate_verdict(const std::vector<std::string>& verdicts) {
  bool any = false, unknown = false;
  for (const auto& v : verdicts) {
    if (v == "not_applicable") continue;
    any = true;
    if (v == "failed") return "failed";
    if (v == "unknown") unknown = true;
  }
  if (!any) return "not_applicable";
  return unknown ? "unknown" : "verified";
}

// Groups the checks by kind. A kind without checks still gets its entry, with an empty list and
// the verdict "not_applicable", so readers find the same keys each time. The constructor refuses
// other kinds, so a check keeping the kind it was built with lands in a group.
Json verification_summary(const std::vector<CheckResult>& checks) {
  Json out = Json::object();
  for (std::string_view kind : VERIFICATION_KINDS) {
    std::vector<std::string> verdicts;
    Json list = Json::array();
    for (const auto& c : checks)
      if (c.kind == kind) {
        verdicts.push_back(c.verdict);
        list.push_back(c.to_json());
      }
    out[std::string(kind)] = Json{{"verdict", aggregate_verdict(verdicts)}, {"checks", list}};
  }
  return out;
}

// Looks at checks of the "precommit" stage and ignores the rest. "unknown" blocks just as "failed"
// does, whatever the role of the check. With no precommit checks the answer is true.
bool precommit_admits(const std::vector<CheckResult>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) {
    return c.stage != "precommit" || c.verdict == "verified" || c.verdict == "not_applicable";
  });
}

// Collects the unmet items first and decides afterwards, so the list is complete whichever outcome
// is returned.
std::pair<std::string, std::vector<UnmetItem>> derive_outcome(bool committed, const std::vector<CheckResult>& checks,
                                                              const std::vector<std::string>& required) {
  std::vector<UnmetItem> unmet;
  bool any_unknown = false, bad_content = false;
  int goals = 0, goals_failed = 0;
  std::set<std::string> carried;
  for (const auto& c : checks) {
    // Recorded for any verdict: a required check that ran and failed is listed once with its own
    // reason, not a second time as "not_run".
    carried.insert(c.id);
    if (c.role == "goal") {
      // An "unknown" goal raises the total but not the failures. One failed and one unknown goal
      // make 1 of 2, which ends as "partial", not "failed".
      ++goals;
      if (c.verdict == "failed") ++goals_failed;
    }
    if (c.verdict == "failed" || c.verdict == "unknown") {
      // Without a reason code of its own, the check's verdict serves as the reason.
      unmet.push_back({c.id, c.reason_code ? *c.reason_code : c.verdict});
      if (c.verdict == "unknown") any_unknown = true;
      // A failed integrity or preserve check spoils the result however many goals were met. An
      // "unknown" one does not set this and leads to "partial" at worst.
      if (c.verdict == "failed" && (c.role == "integrity" || c.role == "preserve")) bad_content = true;
    }
  }
  bool missing_required = false;
  for (const auto& r : required)
    if (!carried.count(r)) {
      unmet.push_back({r, "not_run"});
      missing_required = true;
    }
  // The order of these returns sets the precedence. A task that was not committed is "failed" even
  // if every check passed, in which case the unmet list can be empty.
  if (!committed || bad_content) return {"failed", unmet};
  // The test for more than zero matters: with no goals, 0 == 0 would turn every such task into a
  // failure.
  if (goals > 0 && goals_failed == goals) return {"failed", unmet};
  if (goals_failed > 0) return {"partial", unmet};
  // No goal has failed at this point, but something was left unproven, which rules out
  // "completed".
  if (missing_required || any_unknown) return {"partial", unmet};
  return {"completed", unmet};
}

// ----------------------------------------------- adapters and executors

std::optional<NeedsInput> TaskAdapter::hold(const CandidatePtr&) { return std::nullopt; }
bool TaskAdapter::settle_hold_on_cancel(const CandidatePtr&) { return false; }
Json TaskAdapter::correction(TaskRun&, const std::vector<CheckResult>&) { return nullptr; }
// By default the same candidate pointer comes back, so an executor that does not override this
// leaves the candidate as it was.
CandidatePtr Executor::correct(TaskRun&, const CandidatePtr& candidate, const Json&) { return candidate; }

namespace {
// Guards the map below; each access in this file takes it first.
std::mutex g_registry_mu;
// Created on first use and never freed, so registration works from the initialisers of other
// static objects and the map stays usable while the program shuts down.
std::map<std::string, AdapterPtr>& adapters() {
  static auto* m = new std::map<std::string, AdapterPtr>();
  return *m;
}
}  // namespace

void register_adapter(const AdapterPtr& adapter) {
  if (!adapter) throw std::invalid_argument("no adapter");
  // The adapter is asked for its type before the lock is taken, so its code never runs while the
  // registry is held.
  const std::string type = adapter->task_type();
  if (!valid_task_type(type)) throw std::invalid_argument("task type of the wrong shape: " + type);
  std::lock_guard<std::mutex> g(g_registry_mu);
  auto [it, inserted] = adapters().emplace(type, adapter);
  // Registering the same adapter again does nothing. A different one for a taken type is refused
  // and the first stays in place.
  if (!inserted && it->second != adapter) throw std::invalid_argument("task type already registered: " + type);
}

// A type that is not registered is ignored.
void unregister_adapter(const std::string& task_type) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  adapters().erase(task_type);
}

AdapterPtr get_adapter(const std::string& task_type) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  auto it = adapters().find(task_type);
  // `from_json` tests just the shape of a task type, so a well-formed but unregistered name gets
  // this far and is refused here, with the same error type as a bad request.
  if (it == adapters().end()) throw ContractError("task_type_unknown", task_type);
  return it->second;
}

}  // namespace quorvel::ai_tasks
