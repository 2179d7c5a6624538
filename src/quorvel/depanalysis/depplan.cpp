// The joint dependency plan and its per-import verdicts (see depplan.h);
// the target facts are in depplan_facts.cpp.
#include "quorvel/depanalysis/depplan.h"

#include "core/digests.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/project/trial/folderrepair.h"

#include <algorithm>

namespace quorvel::depplan {

const std::vector<std::string> STATUSES = {STATUS_NOTHING_NEEDED, STATUS_READY, STATUS_BLOCKED};
const std::vector<std::string> BLOCK_REASONS = {BLOCK_DECLARATION_UNSUPPORTED, BLOCK_CONFLICT, BLOCK_HASHES_INCOMPLETE,
                                                BLOCK_TARGET_UNAVAILABLE, BLOCK_SCOPE_CONFLICT};
// The two states that root_state returns for a declared distribution that the environment does not
// meet.
const std::vector<std::string> GAP_STATES = {"absent", "version_unsatisfied"};
const std::vector<std::string> GAP_ACTIONS = {"install", "recorded"};
const std::vector<std::string> TARGETS = {TARGET_PROJECT_VENV, TARGET_MANAGED};
// Copied into each managed plan. In hash mode the lock must pin these distributions itself, inside
// these ranges. An entry that does not parse as a requirement would be skipped by that check.
const std::vector<std::string> ADAPTER_REQUIREMENTS = {"matplotlib>=3.8,<3.12", "numpy>=1.24,<3"};
const std::vector<std::string> ORIGIN_REASONS = {"distribution_unresolved",
                                                 "module_origin_ambiguous",
                                                 "editable_dependency_not_reproducible",
                                                 "installed_source_not_reproducible",
                                                 "conda_package_not_pypi",
                                                 "unverified",
                                                 "module_import_failed_in_target_environment"};
const std::vector<std::string> DECISION_ACTIONS = {"install", "satisfied", "undecided"};

// The same distributions as in ADAPTER_REQUIREMENTS, without their ranges. The two lists are kept
// by hand, so a change to one needs the same change in the other.
std::vector<std::string> adapter_distributions() { return {"matplotlib", "numpy"}; }

namespace {

using importscan::ImportClass;
using Installed = std::map<std::string, std::string>;
const char* const LOGGER = "quorvel.depplan";
const char* const REASON_UNRESOLVED = "distribution_unresolved";
const char* const REASON_AMBIGUOUS = "module_origin_ambiguous";
const char* const REASON_IMPORT_FAILED = "module_import_failed_in_target_environment";
const char* const REASON_UNVERIFIED = "unverified";

// The common form for comparing distribution names. The maps of installed and declared
// distributions are looked up with it, so their keys must be in this form too.
std::string norm(const std::string& name) { return depresolve::normalize_distribution(name); }

// Keeps first-seen order, which matters where the list is shown or passed on; the search is
// linear, so it suits short lists.
template <class T>
void add_once(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Works on its own copy. Sorting has to come first because std::unique drops equal neighbours and
// nothing else.
std::vector<std::string> sorted_distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// An import that runs unconditionally, is used, and cannot be placed. Such names are sent to the
// coverage query, may end up in origins, and make every declaration potentially relevant.
bool plain_unknown(const ImportClass& c) {
  return c.bucket == importscan::BUCKET_UNKNOWN && c.context == importscan::CONTEXT_UNCONDITIONAL && !c.unused;
}

// An import under one of these contexts can tie a declared distribution to the script; other
// contexts do not count.
bool binding_context(const std::string& ctx) {
  return ctx == importscan::CONTEXT_UNCONDITIONAL || ctx == importscan::CONTEXT_DEFERRED ||
         ctx == importscan::CONTEXT_DYNAMIC;
}

// Whether an import points at a distribution: in the third-party or the
// unknown bucket, some guard that runs it binds, and not unused.
bool is_binding(const ImportClass& c) {
  if (c.bucket != importscan::BUCKET_THIRD_PARTY && c.bucket != importscan::BUCKET_UNKNOWN) return false;
  if (c.unused) return false;
  // Falls back to the import's own context when no enclosing ones are recorded. With several, a
  // single binding one is enough.
  const std::vector<std::string> contexts =
      c.enclosing_contexts.empty() ? std::vector<std::string>{c.context} : c.enclosing_contexts;
  return std::any_of(contexts.begin(), contexts.end(), binding_context);
}

bool binding_dynamic(const importscan::ScanResult& scan) {
  return std::any_of(scan.dynamic.begin(), scan.dynamic.end(), [](const importscan::ImportUse& d) {
    // A dynamic import without an enclosing context is treated as unconditional, so it binds.
    return binding_context(d.enclosing.empty() ? importscan::CONTEXT_UNCONDITIONAL : d.enclosing);
  });
}

// The result points into the candidate list of the import passed in, so that import must outlive
// it and its list must not change meanwhile.
std::vector<const Json*> installed_candidates(const ImportClass& c) {
  std::vector<const Json*> out;
  for (const auto& row : c.distribution_candidates)
    if (core::json_str(row, "source") == distmeta::CANDIDATE_INSTALLED) out.push_back(&row);
  return out;
}

// Tells whether the environment shows some sign of the module, either files without metadata or an
// installed candidate that is not shadowed. verdict_of uses it to avoid calling a module absent
// when no known name provides it.
bool installed_claims(const ImportClass& c) {
  if (core::contains(c.evidence, distmeta::EVIDENCE_PRESENT_NO_METADATA)) return true;
  for (const Json* row : installed_candidates(c))
    if (!core::json_bool(*row, "shadowed")) return true;
  return false;
}

// The providers by name, in priority order: the mapped distribution, the
// selected one, then each registered alternative, when installed.
std::vector<std::string> providers(const ImportClass& c, const Installed& installed) {
  // The callers go by the size: none, exactly one, or several rivals. Names that are empty, not
  // installed or already listed are dropped. The mapped distribution is looked up as it stands,
  // the others after normalising.
  std::vector<std::string> out;
  auto add = [&](const std::string& d) {
    if (!d.empty() && installed.count(d)) add_once(out, d);
  };
  add(c.distribution);
  if (!c.selected_distribution.empty()) add(norm(c.selected_distribution));
  for (const auto& alt : depresolve::distribution_alternatives(c.module)) add(norm(alt));
  return out;
}

// True when every named provider has installed rows and all of them are shadowed, while something
// still claims the module. One unshadowed row for a provider, or no row for it at all, makes the
// answer false.
bool all_shadowed(const ImportClass& c, const std::vector<std::string>& named) {
  if (named.empty() || !installed_claims(c)) return false;
  const auto rows = installed_candidates(c);
  for (const auto& p : named) {
    bool shadowed = false, unshadowed = false;
    for (const Json* row : rows) {
      if (norm(core::json_str(*row, "distribution")) != p) continue;
      (core::json_bool(*row, "shadowed") ? shadowed : unshadowed) = true;
    }
    if (!shadowed || unshadowed) return false;
  }
  return true;
}

// These four statuses serve as reasons themselves; whatever else comes in, a confirmed status
// included, is reported as unverified.
std::string reason_of(const std::string& status) {
  if (status == distmeta::STATUS_AMBIGUOUS || status == distmeta::STATUS_EDITABLE ||
      status == distmeta::STATUS_SOURCE_NOT_REPRODUCIBLE || status == distmeta::STATUS_CONDA)
    return status;
  return REASON_UNVERIFIED;
}

// The outcome for one import. The distribution is filled for "present" and the reason for "open";
// "absent" carries neither.
struct Verdict {
  std::string kind;  // present, absent, open
  std::string dist;
  std::string reason;
  bool open() const { return kind == "open"; }
  bool present() const { return kind == "present"; }
};

// Weighs the evidence in a fixed order, and the first match wins. "Absent" comes last, since it
// leads to an install and so needs every sign of presence to have failed first.
Verdict verdict_of(const ImportClass& c, const Installed& installed, const std::string& coverage,
                   const std::set<std::string>& declared, bool index_incomplete) {
  const std::vector<std::string> p = providers(c, installed);
  // A failed import outranks an installed provider: the distribution is there, yet the module does
  // not load, so neither present nor absent would be true.
  if (!p.empty() && coverage == "import_error") return {"open", "", REASON_IMPORT_FAILED};
  if (!p.empty() && core::contains(c.compatibility, distmeta::COMPAT_ORDER_UNRESOLVED))
    return {"open", "", REASON_AMBIGUOUS};
  if (all_shadowed(c, p)) return {"open", "", reason_of(c.distribution_status)};
  // Rival providers are settled by the project's declarations. With x and y installed, declaring y
  // alone gives present y; declaring both or neither leaves the import open as ambiguous.
  if (p.size() > 1) {
    std::vector<std::string> named;
    for (const auto& d : p)
      if (declared.count(d)) named.push_back(d);
    if (named.size() == 1) return {"present", named.front(), ""};
    return {"open", "", REASON_AMBIGUOUS};
  }
  if (p.size() == 1) return {"present", p.front(), ""};
  // No known provider is installed, but something in the environment claims the module, so it
  // cannot be called absent.
  if (installed_claims(c)) return {"open", "", reason_of(c.distribution_status)};
  if (coverage == "import_error") return {"open", "", REASON_IMPORT_FAILED};
  // An index with gaps cannot prove that a distribution is missing.
  if (index_incomplete) return {"open", "", REASON_UNVERIFIED};
  return {"absent", "", ""};
}

using ReqsByName = std::map<std::string, std::vector<const DependencyIntent*>>;

// Gathers the specifiers of every declaration of the name. An empty result means either that it is
// undeclared or that it is declared without a version range.
std::vector<std::string> specifiers_of(const ReqsByName& reqs, const std::string& name) {
  std::vector<std::string> out;
  if (auto it = reqs.find(name); it != reqs.end())
    for (const auto* i : it->second)
      if (!i->specifier.empty()) out.push_back(i->specifier);
  return sorted_distinct(out);
}

// An import with exactly one declared alternative goes into chosen; one with several may become a
// conflict and is then not chosen. Imports without registered alternatives appear in neither.
struct Arbitration {
  std::map<std::string, std::string> chosen;  // import name -> the one declared alternative
  std::vector<depintents::Conflict> conflicts;
};

// plan calls this twice: first without an installing set, to learn the chosen alternatives, and
// again when that set is known, to collect the conflicts. The conflicts of the first call are not
// used.
Arbitration arbitrate(const std::vector<ImportClass>& classes, const ReqsByName& reqs,
                      const std::optional<std::set<std::string>>& installing) {
  Arbitration a;
  for (const auto& c : classes) {
    const auto alternatives = depresolve::distribution_alternatives(c.module);
    if (alternatives.empty()) continue;
    std::vector<std::string> named;
    for (const auto& alt : alternatives)
      if (reqs.count(norm(alt))) named.push_back(norm(alt));
    named = sorted_distinct(named);
    if (named.size() == 1) {
      a.chosen[c.module] = named.front();
    } else if (named.size() > 1) {
      // Rival declarations count as a conflict when the import binds or when one of the rivals is
      // about to be installed; otherwise they do no harm to this script and are passed over.
      const bool in_set = installing && std::any_of(named.begin(), named.end(),
                                                    [&](const std::string& d) { return installing->count(d) > 0; });
      if (!is_binding(c) && !in_set) continue;
      depintents::Conflict k;
      k.name = c.module;
      std::vector<std::string> specs;
      for (const auto& d : named)
        for (const auto* i : reqs.at(d)) {
          if (!i->specifier.empty()) specs.push_back(i->specifier);
          // One source per declaration, repeats included, while the specifiers are made distinct
          // afterwards.
          k.sources.push_back(i->source);
        }
      k.specifiers = sorted_distinct(specs);
      k.kinds = {depintents::INTENT_KIND_REQUIREMENT};
      k.reasons = {"mutually_exclusive_providers: " + core::join(named, ", ")};
      a.conflicts.push_back(std::move(k));
    }
  }
  return a;
}

// The declared alternative wins over the scan's mapping. The result may be empty when neither
// exists, so callers test for that before using it.
std::string install_name(const ImportClass& c, const Arbitration& a) {
  auto it = a.chosen.find(c.module);
  return it != a.chosen.end() ? it->second : c.distribution;
}

// Asks about all the names in one query. A missing query, an exception, a malformed answer or one
// that is not ok gives an empty map; the plan then goes on without coverage evidence.
std::map<std::string, std::string> coverage_states(const CoverageQuery& query, const importscan::ScanResult& scan) {
  std::map<std::string, std::string> out;
  if (!query) return out;
  std::vector<std::string> names;
  for (const auto& c : scan.classes)
    if (c.needed() || plain_unknown(c)) names.push_back(c.module);
  names = sorted_distinct(names);
  // Spares the query when there is nothing to ask.
  if (names.empty()) return out;
  std::optional<Json> answer;
  try {
    answer = query(names);
  } catch (const std::exception&) {
    return out;
  }
  if (!answer || !answer->is_object() || !core::json_bool(*answer, "ok")) return out;
  const Json detail = answer->value("modules_detail", Json::object());
  if (!detail.is_object()) return out;
  // Takes over just the names that were asked for, and of those the ones with a text value.
  for (const auto& n : names)
    if (detail.contains(n) && detail[n].is_string()) out[n] = detail[n].get<std::string>();
  return out;
}

// An empty string means that nothing is known, which the verdicts treat as neither found nor
// failed.
std::string state_of(const std::map<std::string, std::string>& states, const std::string& name) {
  auto it = states.find(name);
  return it == states.end() ? "" : it->second;
}

// A strict test for taking an unplaced import off the origins list: a complete index, a confirmed
// and resolved status, and one clear installed source. One doubt is enough to say no.
bool index_satisfies(const ImportClass& c, const Installed& installed, const std::string& coverage,
                     bool index_incomplete) {
  if (index_incomplete || coverage == "import_error") return false;
  if (c.distribution_status != distmeta::STATUS_CONFIRMED || c.resolution_status != "resolved" ||
      c.distribution_provenance != distmeta::PROVENANCE_INDEX)
    return false;
  if (core::contains(c.compatibility, distmeta::COMPAT_ORDER_UNRESOLVED) ||
      core::contains(c.evidence, distmeta::EVIDENCE_PRESENT_NO_METADATA))
    return false;
  std::vector<const Json*> unshadowed;
  for (const Json* row : installed_candidates(c))
    if (!core::json_bool(*row, "shadowed")) unshadowed.push_back(row);
  // Two unshadowed candidates would leave open which one supplies the module, and none would leave
  // nothing to confirm.
  if (unshadowed.size() != 1) return false;
  const Json& row = *unshadowed.front();
  return core::json_str(row, "provenance") == distmeta::PROVENANCE_INDEX && core::json_bool(row, "reproducible") &&
         core::json_str(row, "ecosystem") == distmeta::ECOSYSTEM_PYPI &&
         installed.count(norm(core::json_str(row, "distribution")));
}

// The install entry of an import whose distribution is `dist`.
Json install_entry(const ImportClass& c, const std::string& dist, const std::string& source, const ReqsByName& reqs) {
  // Declared and specifiers both come from reqs, so a caller that passes an empty map gets an
  // undeclared entry and fills those two in itself.
  return Json{{"import_name", c.module},
              {"distribution", dist},
              {"resolution_source", source},
              {"declared", reqs.count(dist) > 0},
              {"specifiers", specifiers_of(reqs, dist)},
              {"via", c.via}};
}

// Whether the version lies inside every declaring specifier (pre-releases
// admitted); an unreadable specifier or version does not match.
bool matches_declared(const ReqsByName& reqs, const std::string& dist, const std::string& version) {
  // Without any specifier the answer is true. This is stricter than root_state, which needs a
  // definite mismatch before it reports one.
  for (const auto& spec : specifiers_of(reqs, dist))
    if (depresolve::version_satisfies(spec, version) != std::optional<bool>(true)) return false;
  return true;
}

// absent / version_unsatisfied (with the installed version), or nothing.
std::optional<std::pair<std::string, std::string>> root_state(const ReqsByName& reqs, const std::string& name,
                                                              const Installed& installed) {
  auto it = installed.find(name);
  if (it == installed.end()) return std::make_pair(std::string("absent"), std::string());
  // Installed, but with an unknown version: that can be called neither absent nor unsatisfied.
  if (it->second.empty()) return std::nullopt;
  // An undecidable comparison is no gap; it takes a definite false. With "<2" declared and 2.1
  // installed, the result is version_unsatisfied together with "2.1".
  for (const auto& spec : specifiers_of(reqs, name))
    if (depresolve::version_satisfies(spec, it->second) == std::optional<bool>(false))
      return std::make_pair(std::string("version_unsatisfied"), it->second);
  return std::nullopt;
}

Json block(const char* code) { return Json{{"code", code}}; }

// A label with a colon names a table inside a file and is refused. Otherwise the part after the
// last slash is compared, so a constraints file in a subfolder counts too.
bool constraints_source(const std::string& group) {
  if (group.empty() || group.find(':') != std::string::npos) return false;
  const size_t slash = group.rfind('/');
  return group.substr(slash == std::string::npos ? 0 : slash + 1) == depintents::CONSTRAINTS_NAME;
}


// A missing environment and a missing key both read as empty, so the identity digest has the same
// keys in either case.
std::string env_value(const std::map<std::string, std::string>* env, const char* key) {
  if (!env) return "";
  auto it = env->find(key);
  return it == env->end() ? "" : it->second;
}

Json intent_payloads(const std::vector<DependencyIntent>& v) {
  Json out = Json::array();
  for (const auto& i : v) out.push_back(i.to_payload());
  return out;
}

}  // namespace

// ------------------------------------------------------------- selection

Json Selection::to_payload() const {
  // Conflicts are turned into JSON one by one here, as the intent lists are by intent_payloads.
  Json conflicts_json = Json::array();
  for (const auto& c : conflicts) conflicts_json.push_back(c.to_payload());
  Json j = Json::object();
  j["selected_groups"] = selected_groups;
  j["available_groups"] = available_groups;
  j["unselected_groups"] = unselected_groups;
  j["requirements"] = intent_payloads(requirements);
  j["constraints"] = intent_payloads(constraints);
  j["skipped_marker"] = intent_payloads(skipped_marker);
  j["unsupported"] = intent_payloads(unsupported);
  j["conflicts"] = conflicts_json;
  return j;
}

// Settings of an unexpected shape give an empty list and no error, and entries that are empty or
// not text are dropped. plan does not read this setting itself; the caller hands the groups over
// in its options.
std::vector<std::string> selected_groups_setting(const fs::path& root) {
  std::vector<std::string> out;
  const Json settings = config::project_settings(root.string());
  if (!settings.is_object() || !settings.contains(SETTINGS_KEY) || !settings[SETTINGS_KEY].is_array()) return out;
  for (const auto& g : settings[SETTINGS_KEY])
    if (g.is_string() && !g.get<std::string>().empty()) out.push_back(g.get<std::string>());
  return out;
}

// Sorts the intents into what applies to this environment. A null marker_env means the environment
// is unknown; markers are then not evaluated and the lines stay in.
Selection select(const std::vector<DependencyIntent>& intents, const std::map<std::string, std::string>* marker_env,
                 const std::optional<std::vector<std::string>>& groups) {
  Selection s;
  std::vector<std::string> available;
  for (const auto& i : intents)
    if (!i.group.empty()) available.push_back(i.group);
  s.available_groups = sorted_distinct(available);
  for (const auto& g : s.available_groups) {
    // The loop runs over the groups found in the declarations, so a requested name that matches
    // none of them has no effect. Requested groups add to the default ones and do not replace
    // them.
    const bool named = groups && core::contains(*groups, g);
    (depintents::default_group(g) || named ? s.selected_groups : s.unselected_groups).push_back(g);
  }
  for (const auto& i : intents) {
    // Constraints apply whatever group they come from. The check on the label also brings in lines
    // of a constraints file that were not understood, so that they are reported and not silently
    // lost.
    const bool in_scope = i.kind == depintents::INTENT_KIND_CONSTRAINT || core::contains(s.selected_groups, i.group) ||
                          constraints_source(i.group);
    if (!in_scope) continue;
    // Handled before the markers, so a line that could not be understood is reported in any
    // environment.
    if (i.kind == depintents::INTENT_KIND_UNKNOWN || i.kind == depintents::INTENT_KIND_UNSUPPORTED) {
      s.unsupported.push_back(i);
      continue;
    }
    if (!i.marker.empty() && marker_env) {
      auto marker = packaging::Marker::parse(i.marker);
      std::optional<bool> value = marker ? marker->evaluate(*marker_env) : std::nullopt;
      // A marker that cannot be parsed or decided keeps its line: asking for one requirement too
      // many is preferred to losing one.
      if (!value) {
        log::debug(LOGGER, "marker 求值失败，按选中处理: %s: %s", i.raw,
                   marker ? "undefined comparison or variable" : "invalid marker");
      } else if (!*value) {
        s.skipped_marker.push_back(i);
        continue;
      }
    }
    (i.kind == depintents::INTENT_KIND_CONSTRAINT ? s.constraints : s.requirements).push_back(i);
  }
  // Conflicts are sought after the marker filter, so lines meant for different platforms do not
  // clash. With x==1 for win32 and x==2 for linux, a linux environment leaves just the second.
  std::vector<DependencyIntent> both = s.requirements;
  both.insert(both.end(), s.constraints.begin(), s.constraints.end());
  s.conflicts = depintents::conflicts(both);
  return s;
}

// ---------------------------------------------------------------- digests

std::string inputs_digest(const fs::path& root, const std::vector<DependencyIntent>& intents,
                          const std::vector<std::string>& files) {
  // Files are paired with their content digests in the order given. One that cannot be read gets a
  // fixed text in place of the digest, so the result still changes once it becomes readable.
  Json list = Json::array();
  for (const auto& f : files) {
    auto digest = core::file_sha256_hex((root / f).string());
    list.push_back(Json::array({f, digest ? *digest : std::string("<unreadable>")}));
  }
  return short_digest(Json{{"intents", intent_payloads(intents)}, {"files", list}});
}

std::pair<std::vector<std::string>, std::vector<depintents::Conflict>> adapter_against_lock(
    const std::vector<std::string>& adapter, const std::vector<DependencyIntent>& lock) {
  // Compares the adapter's own needs with a hashed lock. A distribution without an exact pin is
  // returned as unpinned, one pinned outside the range as a conflict.
  std::vector<std::string> unpinned;
  std::vector<depintents::Conflict> conflicts;
  for (const auto& requirement : adapter) {
    auto parsed = packaging::Requirement::parse(requirement);
    if (!parsed) continue;
    const std::string name = norm(parsed->name);
    const std::string range = parsed->specifier.str();
    bool pinned = false;
    for (const auto& i : lock) {
      if (i.name != name) continue;
      auto set = packaging::SpecifierSet::parse(i.specifier);
      // Exactly one clause is required: "==2.1.0" is a pin, whereas ">=1.24" or a pair of clauses
      // is not, even if the pair would admit a single version.
      if (!set || set->clauses().size() != 1) continue;
      const auto& clause = set->clauses().front();
      if (clause.op() != "==" || clause.version().find('*') != std::string::npos) continue;
      // Set before the range test, so a pin with the wrong version is reported as a conflict and
      // not also as unpinned.
      pinned = true;
      // Pre-releases are admitted, and an undecided answer counts as a mismatch. With a range of
      // ">=1.24,<3", a pin of 2.1.0 passes and 1.20 becomes a conflict.
      if (parsed->specifier.contains(clause.version(), true) == std::optional<bool>(true)) continue;
      depintents::Conflict k;
      k.name = name;
      k.specifiers = {i.specifier, range};
      k.sources = {i.source, "adapter"};
      k.kinds = {i.kind};
      k.reasons = {"锁里 " + name + i.specifier + " 不在 Quorvel 需要的 " + range + " 内"};
      conflicts.push_back(std::move(k));
    }
    if (!pinned) unpinned.push_back(name);
  }
  return {unpinned, conflicts};
}

// ------------------------------------------------------------------ plan

std::vector<Json> JointPlan::install_entries() const {
  // What is missing comes first, followed by what is installed although its import is not missing.
  std::vector<Json> out = missing;
  out.insert(out.end(), install_only.begin(), install_only.end());
  return out;
}

Json JointPlan::to_payload() const {
  Json j = Json::object();
  j["plan_version"] = PLAN_VERSION;
  j["status"] = status;
  j["target_kind"] = target_kind;
  j["script"] = script;
  j["needed"] = needed;
  j["missing"] = missing;
  j["satisfied"] = satisfied;
  j["unknown"] = unknown;
  j["possible"] = possible;
  j["unused"] = unused;
  j["origins"] = origins;
  // This group of keys is written just when there is something in it, so readers must take an
  // absent key as empty.
  if (!user_specified.empty()) j["user_specified"] = user_specified;
  if (!declared_gaps.empty()) j["declared_gaps"] = declared_gaps;
  if (!provider_decisions.empty()) j["provider_decisions"] = provider_decisions;
  if (!not_pip_installable.empty()) j["not_pip_installable"] = not_pip_installable;
  if (!deferred_unverified.empty()) j["deferred_unverified"] = deferred_unverified;
  // Present when the list of gaps was cut short, so its presence tells a reader that more gaps
  // exist than are shown.
  if (declared_gaps_total > static_cast<int>(declared_gaps.size())) j["declared_gaps_total"] = declared_gaps_total;
  j["requirements"] = requirements;
  j["constraints"] = constraints;
  Json h = Json::object();
  for (const auto& [req, list] : hashes) h[req] = list;
  j["hashes"] = h;
  j["require_hashes"] = require_hashes;
  j["adapter"] = adapter;
  j["blocked"] = blocked;
  j["selection"] = selection;
  j["scan"] = scan;
  j["facts"] = facts;
  j["marker_env_digest"] = marker_env_digest;
  j["identity"] = identity;
  j["inputs_digest"] = inputs_digest;
  return j;
}

// Derives everything from one selection and one scan. Obstacles are collected as blocks and not
// thrown, so a blocked plan still shows what it would install. The function itself throws for a
// bad target kind and for a user-specified distribution that cannot be accepted.
JointPlan plan(const fs::path& root, const std::string& script, const Facts& facts, const std::string& target_kind,
               const PlanOptions& o) {
  // 1.
  if (!core::contains(TARGETS, target_kind))
    throw Error("invalid_argument", "target_kind 非法: '" + target_kind + "'", 400);
  const bool managed = target_kind == TARGET_MANAGED;
  // 2.
  const std::vector<DependencyIntent> intents =
      o.intents ? *o.intents : depintents::declared_intents(root, script);
  // Two environments are in play: facts describes where the script runs now, target where packages
  // would go. Without separate install facts they are the same.
  const Facts target = o.install_facts ? o.install_facts : facts;
  const std::map<std::string, std::string>* marker_env = target ? &target->marker_env : nullptr;
  // 3.
  const Selection selection = select(intents, marker_env, o.groups);
  // The pointers refer into selection.requirements, which is const and lives until the function
  // returns.
  ReqsByName reqs;
  std::map<std::string, std::string> declared;
  for (const auto& i : selection.requirements) {
    reqs[i.name].push_back(&i);
    // emplace keeps the first specifier when a name is declared more than once; the full set stays
    // available through reqs.
    declared.emplace(i.name, i.specifier);
  }
  std::set<std::string> declared_names;
  for (const auto& [name, list] : reqs) declared_names.insert(name);
  // 4.
  std::shared_ptr<const distmeta::Index> index = o.dists ? *o.dists : static_index(facts);
  importscan::ScanOptions so;
  so.declared = declared;
  // Empty facts are not handed over, so the scan keeps its defaults for them.
  if (target && !target->stdlib.empty()) so.stdlib = target->stdlib;
  if (target && !target->builtin.empty()) so.builtin = target->builtin;
  if (target && !target->ext_suffixes.empty()) so.ext_suffixes = target->ext_suffixes;
  // A plain pointer: the shared_ptr above must stay alive while the scan runs. It may be null.
  so.dists = index.get();
  so.extra_imports = o.extra_imports;
  const importscan::ScanResult scan = importscan::scan(root, script, so);
  // The needed and origin lists below hold pointers to these elements, so the scan result must not
  // be copied away or changed.
  const std::vector<ImportClass>& classes = scan.classes;

  JointPlan p;
  p.target_kind = target_kind;
  p.script = script;
  std::replace(p.script.begin(), p.script.end(), '\\', '/');
  // 5.
  std::vector<const ImportClass*> needed;
  for (const auto& c : classes) {
    if (c.needed()) {
      needed.push_back(&c);
      p.needed.push_back(c.to_payload());
    }
    // The three tests are independent, so an import can land in more than one list; a guarded
    // third-party import that is unused is both unused and possible.
    if (c.unused) p.unused.push_back(c.module);
    if ((c.bucket == importscan::BUCKET_THIRD_PARTY || c.bucket == importscan::BUCKET_UNKNOWN) &&
        c.context != importscan::CONTEXT_UNCONDITIONAL)
      p.possible.push_back(c.to_payload());
  }
  // 6.
  const bool hash_mode = std::any_of(selection.requirements.begin(), selection.requirements.end(),
                                     [](const DependencyIntent& i) { return !i.hashes.empty(); });
  // One hash on a selected requirement puts the whole plan into hash mode. The declared list is
  // then installed as a whole, so declared distributions are not added one by one.
  const bool roots_active = managed && !hash_mode;
  // Tells whether a gap in the run environment may by itself make a managed plan ready; when the
  // option is not set, it may.
  const bool replaceable = managed && o.run_env_replaceable.value_or(true);
  // 7.
  const Arbitration chosen = arbitrate(classes, reqs, std::nullopt);
  const auto coverage = coverage_states(o.coverage, scan);
  // An index counts as incomplete when it was checked and found to have gaps. A null or unchecked
  // one does not make the verdicts more cautious.
  const bool index_incomplete = index && index->checked && (!index->names_complete || index->uncovered_paths > 0);
  // An empty map for when there are no facts, so the lookups below need no null check.
  static const Installed NONE;
  const Installed& run_installed = facts ? facts->installed : NONE;
  const Installed& target_installed = target ? target->installed : NONE;
  // Judged against the run environment, since the scan and the coverage answers describe that one.
  // The target is consulted later, when it is decided what to install.
  std::map<std::string, Verdict> verdicts;
  for (const ImportClass* c : needed)
    verdicts[c->module] =
        verdict_of(*c, run_installed, state_of(coverage, c->module), declared_names, index_incomplete);
  // 8.
  for (const ImportClass* c : needed) {
    const Verdict& v = verdicts[c->module];
    // Open imports are neither missing nor satisfied; they are reported as origins in step 10.
    if (v.open()) continue;
    const std::string chosen_provider = chosen.chosen.count(c->module) ? chosen.chosen.at(c->module) : "";
    // The installed provider comes first, then the declared alternative, then the scan's mapping.
    // If an absent module maps to A but the project declares its alternative B, the entry names B
    // with the project as its source.
    const std::string dist = !v.dist.empty() ? v.dist : !chosen_provider.empty() ? chosen_provider : c->distribution;
    const std::string source = dist == chosen_provider && dist != c->distribution
                                   ? std::string(depresolve::SOURCE_PROJECT_DECLARED)
                                   : c->resolution_source;
    Json e = install_entry(*c, dist, source, reqs);
    if (!c->resolution_status.empty()) e["resolution_status"] = c->resolution_status;
    if (!c->distribution_status.empty()) e["distribution_status"] = c->distribution_status;
    // Keeps the scan's own answer visible when another installed distribution turned out to
    // provide the module.
    if (v.present() && dist != c->distribution && !c->distribution.empty()) e["mapped_distribution"] = c->distribution;
    if (v.present()) {
      const std::string version = run_installed.count(dist) ? run_installed.at(dist) : "";
      e["installed_version"] = version;
      e["matches_declared"] = matches_declared(reqs, dist, version);
      p.satisfied.push_back(std::move(e));
    } else {
      p.missing.push_back(std::move(e));
    }
  }
  // 9.
  const bool same_target = !o.install_facts || o.install_facts == facts;
  // 10. Origins.
  std::set<std::string> index_satisfied;
  // The index speaks for the run environment, so it can settle an import just when packages would
  // go to that same environment.
  if (same_target)
    for (const auto& c : classes)
      if (plain_unknown(c) && index_satisfies(c, run_installed, state_of(coverage, c.module), index_incomplete))
        index_satisfied.insert(c.module);
  const std::set<std::string> unreadable = folderrepair::unreadable_modules(root.string());
  std::vector<const ImportClass*> origin_imports;
  for (const auto& c : classes) {
    // An import needs an origin when its verdict is open, or when it could not be placed and the
    // index did not settle it.
    const bool open_needed = c.needed() && verdicts.count(c.module) && verdicts[c.module].open();
    const bool unknown_left = plain_unknown(c) && !index_satisfied.count(c.module);
    if ((open_needed || unknown_left) && !unreadable.count(c.module)) origin_imports.push_back(&c);
  }
  // Folders that the script puts on sys.path as literal paths. A module that cannot be placed may
  // belong in one of them, so if there are any, no name may be given a distribution by the user.
  std::vector<std::string> literal_folders;
  for (const auto& r : scan.search_roots)
    if (core::json_str(r, "tag") == modsearch::TAG_SYS_PATH_LITERAL)
      literal_folders.push_back(core::json_str(r, "path"));
  // "Unresolved" would mislead when the environment does show the module, so the reason is then
  // taken from its distribution status.
  auto effective_reason = [&](const ImportClass& c, const std::string& reason) {
    return reason == REASON_UNRESOLVED && installed_claims(c) ? reason_of(c.distribution_status) : reason;
  };
  auto reason_for = [&](const ImportClass& c) {
    auto it = verdicts.find(c.module);
    return effective_reason(c, it != verdicts.end() && it->second.open() ? it->second.reason : REASON_UNRESOLVED);
  };
  std::set<std::string> specifiable;
  if (literal_folders.empty())
    for (const ImportClass* c : origin_imports) {
      const std::string cov = state_of(coverage, c->module);
      if (depresolve::not_pip_installable(c->module)) continue;
      // Just names without any mapping qualify; where a distribution is already known, there is
      // nothing for the user to supply.
      if (c->bucket != importscan::BUCKET_UNKNOWN || !c->distribution.empty() || c->resolution_status != "unresolved")
        continue;
      if (reason_for(*c) != REASON_UNRESOLVED || cov == "found" || cov == "import_error" || index_incomplete) continue;
      specifiable.insert(c->module);
    }
  if (scan.has_warning("sys_path_modified")) {
    // Goes over a copy, because names are erased from the original inside the loop. When the
    // script changes sys.path, an unresolved name may be a local module, so it is set aside unless
    // the caller asked for it.
    for (const auto& name : std::set<std::string>(specifiable)) {
      if (core::contains(o.extra_imports, name) || o.user_specified.count(name)) continue;
      p.deferred_unverified.push_back(name);
      specifiable.erase(name);
      origin_imports.erase(std::remove_if(origin_imports.begin(), origin_imports.end(),
                                          [&](const ImportClass* c) { return c->module == name; }),
                           origin_imports.end());
    }
  }
  std::vector<DependencyIntent> user_intents;
  std::vector<Json> user_entries;
  for (const auto& [name, text] : o.user_specified) {
    const auto origin = std::find_if(origin_imports.begin(), origin_imports.end(),
                                     [&](const ImportClass* c) { return c->module == name; });
    // Each name must match an import still in the origins and open to a user's choice. A single
    // rejection ends the whole plan, so a wrong name is not silently ignored.
    if (origin == origin_imports.end() || !specifiable.count(name)) throw UserSpecifiedRejected(name, "not_applicable");
    auto requirement = depresolve::from_user_input(name, text);
    // Checked on the distribution, as the earlier test looked at the import name, and the user may
    // name a different distribution.
    if (requirement && depresolve::not_pip_for_distribution(requirement->distribution))
      throw UserSpecifiedRejected(name, "not_applicable");
    if (!requirement || !requirement->installable()) throw UserSpecifiedRejected(name, "invalid_requirement");
    // The accepted text goes through the same parser as project files, so its name and specifier
    // get the same normal form as declared ones.
    auto intent = depintents::parse_intent(requirement->requirement(), "user_specified", "user_specified");
    if (!intent || !intent->declared()) throw UserSpecifiedRejected(name, "invalid_requirement");
    // An empty map is passed for the declarations, and the specifiers are then set from what the
    // user typed.
    Json e = install_entry(**origin, intent->name, depresolve::SOURCE_USER_SPECIFIED, {});
    e["declared"] = false;
    e["specifiers"] = intent->specifier.empty() ? Json::array() : Json::array({intent->specifier});
    user_entries.push_back(std::move(e));
    user_intents.push_back(*intent);
    // Keeps the import from being reported as unknown as well. It has to be the last step, since
    // erasing makes the iterator invalid.
    origin_imports.erase(origin);
  }
  for (const ImportClass* c : origin_imports) {
    Json e = Json::object();
    e["import_name"] = c->module;
    e["bucket"] = c->bucket;
    e["distribution"] = c->distribution;
    e["reason"] = reason_for(*c);
    e["resolution_status"] = c->resolution_status;
    e["distribution_status"] = c->distribution_status;
    e["origin_kind"] = c->origin_kind;
    e["provenance"] = c->distribution_provenance;
    std::vector<std::string> candidates;
    for (const auto& row : c->distribution_candidates) candidates.push_back(norm(core::json_str(row, "distribution")));
    candidates = sorted_distinct(candidates);
    // Cut after sorting, so the same candidates remain whatever order they were found in.
    if (candidates.size() > static_cast<size_t>(MAX_ORIGIN_CANDIDATES)) candidates.resize(MAX_ORIGIN_CANDIDATES);
    e["candidates"] = candidates;
    e["coverage"] = state_of(coverage, c->module);
    // A known reason why pip cannot help takes precedence over the hint that a local module may be
    // missing.
    if (auto np = depresolve::not_pip_installable(c->module)) {
      e["not_pip_installable"] = Json{{"label", np->label}, {"hint", np->hint}};
    } else if (!literal_folders.empty() && c->bucket == importscan::BUCKET_UNKNOWN && c->distribution.empty() &&
               c->resolution_status == "unresolved") {
      std::vector<std::string> dirs(literal_folders.begin(),
                                    literal_folders.begin() + std::min<size_t>(4, literal_folders.size()));
      e["local_module_missing"] = Json{{"search_dirs", dirs}};
    }
    // A suggestion is made just where the user's answer would be accepted.
    if (specifiable.count(c->module)) {
      const std::string suggested = depresolve::suggest_distribution(c->module);
      if (!suggested.empty()) e["suggested_distribution"] = suggested;
    }
    p.origins.push_back(std::move(e));
    p.unknown.push_back(c->module);
  }
  // From here on these count as missing, so they take part in the check for what pip cannot
  // provide and can make the plan ready.
  p.missing.insert(p.missing.end(), user_entries.begin(), user_entries.end());
  // 11. What to install.
  std::set<std::string> to_install;
  for (const ImportClass* c : needed) {
    // An open verdict blocks an install into the same environment. For a separate target it says
    // little, so the providers installed there decide instead.
    if (verdicts[c->module].open() && same_target) continue;
    const std::string name = install_name(*c, chosen);
    if (name.empty() || !providers(*c, target_installed).empty()) continue;
    // A declared alternative is handled with the declared distributions in step 12, which also
    // looks at versions; adding it here would skip that.
    if (roots_active && chosen.chosen.count(c->module)) continue;
    to_install.insert(name);
  }
  // 12. Relevant declarations.
  std::set<std::string> attached, unimported;
  // If some import cannot be tied to a distribution, a declaration without an import might be what
  // it needs, so the filter below is loosened.
  bool unexplained = binding_dynamic(scan);
  for (const auto& c : classes) {
    if (plain_unknown(c)) unexplained = true;
    if (is_binding(c) && c.bucket == importscan::BUCKET_UNKNOWN) unexplained = true;
  }
  for (const auto& c : classes)
    if (!c.distribution.empty() && is_binding(c)) attached.insert(norm(install_name(c, chosen)));
  // Collects declared alternatives whose import does not bind and that no binding import uses.
  // They stay irrelevant even when other imports are unexplained.
  for (const auto& c : classes) {
    if (!c.distribution.empty() && is_binding(c)) continue;
    if (auto it = chosen.chosen.find(c.module); it != chosen.chosen.end() && !attached.count(norm(it->second)))
      unimported.insert(norm(it->second));
  }
  std::set<std::string> relevant;
  // With numpy and pandas declared and a script that binds just numpy, numpy alone is relevant.
  // Add a dynamic import that binds, and pandas becomes relevant too.
  for (const auto& name : declared_names)
    if (unexplained ? !unimported.count(name) : attached.count(name) > 0) relevant.insert(name);
  std::set<std::string> declared_install;
  // Relevant declarations that the target lacks or holds in an unsuitable version. They feed the
  // status in step 23 even in hash mode, where they are not merged into to_install.
  if (managed && target)
    for (const auto& name : relevant)
      if (root_state(reqs, name, target_installed)) declared_install.insert(name);
  if (roots_active) to_install.insert(declared_install.begin(), declared_install.end());
  // 13. What pip cannot provide.
  std::set<std::string> candidates = to_install;
  // A separate set to walk over, because the loop erases from to_install and declared_install.
  candidates.insert(declared_install.begin(), declared_install.end());
  for (const auto& e : p.missing) candidates.insert(core::json_str(e, "distribution"));
  if (hash_mode) candidates.insert(declared_names.begin(), declared_names.end());
  std::set<std::string> not_pip;
  for (const auto& cand : candidates) {
    if (cand.empty()) continue;
    auto entry = depresolve::not_pip_for_distribution(cand);
    if (!entry) continue;
    not_pip.insert(cand);
    // Taken out of both install sets, and out of p.missing below, so pip is not asked for it; the
    // user gets a hint instead. A plan with nothing else missing can then end as not blocked and
    // not ready.
    to_install.erase(cand);
    declared_install.erase(cand);
    std::vector<std::string> sources, imports;
    if (auto it = reqs.find(cand); it != reqs.end())
      for (const auto* i : it->second) sources.push_back(i->source);
    for (const auto& c : classes)
      if (norm(install_name(c, chosen)) == cand) imports.push_back(c.module);
    sources = sorted_distinct(sources);
    imports = sorted_distinct(imports);
    if (sources.size() > 4) sources.resize(4);
    if (imports.size() > 4) imports.resize(4);
    p.not_pip_installable.push_back(
        Json{{"name", entry->label}, {"distribution", cand}, {"hint", entry->hint}, {"sources", sources}, {"imports", imports}});
    p.missing.erase(std::remove_if(p.missing.begin(), p.missing.end(),
                                   [&](const Json& e) { return core::json_str(e, "distribution") == cand; }),
                    p.missing.end());
  }
  // 14. The installing set and the provider conflicts.
  std::set<std::string> installing;
  if (hash_mode) {
    // The hashed list is installed as a whole, whether or not the script imports each part.
    for (const auto& name : declared_names)
      if (!not_pip.count(name)) installing.insert(name);
  } else {
    installing = to_install;
  }
  // Supplies the conflicts now that the installing set is known; the names to install still come
  // from the first arbitration.
  const Arbitration final_arbitration = arbitrate(classes, reqs, installing);
  // 15. install_only.
  std::set<std::string> missing_imports;
  for (const auto& e : p.missing) missing_imports.insert(core::json_str(e, "import_name"));
  for (const ImportClass* c : needed) {
    const std::string name = install_name(*c, chosen);
    // Leaves imports that have an installed provider or none missing, but whose distribution is
    // installed anyway, for example to change its version.
    if (name.empty() || !installing.count(name) || missing_imports.count(c->module)) continue;
    const std::string chosen_provider = chosen.chosen.count(c->module) ? chosen.chosen.at(c->module) : "";
    const std::string source = name == chosen_provider && name != c->distribution
                                   ? std::string(depresolve::SOURCE_PROJECT_DECLARED)
                                   : c->resolution_source;
    p.install_only.push_back(install_entry(*c, name, source, reqs));
  }
  if (managed) {
    std::set<std::string> recorded;
    if (hash_mode) {
      for (const auto& name : relevant)
        if (installing.count(name)) recorded.insert(name);
    } else {
      recorded = to_install;
    }
    std::set<std::string> covered;
    // Distributions that already have an entry through an import are not listed a second time.
    for (const auto& e : p.missing) covered.insert(core::json_str(e, "distribution"));
    for (const auto& e : p.install_only) covered.insert(core::json_str(e, "distribution"));
    for (const auto& name : recorded) {
      if (!reqs.count(name) || covered.count(name)) continue;
      std::string import_name;
      // The loop has no break, so with several imports from one distribution the last one is
      // shown. With none, the import name stays empty.
      for (const auto& c : classes)
        if (!c.distribution.empty() && norm(install_name(c, chosen)) == name) import_name = c.module;
      p.install_only.push_back(Json{{"import_name", import_name},
                                    {"distribution", name},
                                    {"resolution_source", depresolve::SOURCE_PROJECT_DECLARED},
                                    {"declared", true},
                                    {"specifiers", specifiers_of(reqs, name)},
                                    {"via", Json::array()}});
    }
  }
  // 16. Requirements and hashes.
  auto add_requirement = [&](const std::string& r) { add_once(p.requirements, r); };
  if (hash_mode) {
    std::vector<std::string> lines;
    for (const auto& i : selection.requirements) {
      if (not_pip.count(i.name)) continue;
      const std::string r = depintents::requirement_string(i);
      // Hash mode takes every selected requirement, in declaration order, except those pip cannot
      // provide.
      add_requirement(r);
      // One line without a hash blocks the plan, since the install would then require hashes for
      // everything.
      if (i.hashes.empty()) lines.push_back(i.raw);
      for (const auto& h : i.hashes) add_once(p.hashes[r], h);
    }
    if (!lines.empty()) {
      Json b = block(BLOCK_HASHES_INCOMPLETE);
      // Counted before the list is cut, so the true number survives.
      const size_t count = lines.size();
      if (lines.size() > 20) lines.resize(20);
      b["lines"] = lines;
      b["count"] = count;
      p.blocked.push_back(std::move(b));
    }
    // A distribution named by the user comes without a hash and so cannot join a hashed install.
    if (!user_intents.empty()) {
      Json b = block(BLOCK_HASHES_INCOMPLETE);
      std::vector<std::string> names;
      for (const auto& e : user_entries) names.push_back(core::json_str(e, "import_name"));
      b["user_specified"] = names;
      b["count"] = names.size();
      p.blocked.push_back(std::move(b));
    }
  } else {
    for (const auto& name : to_install) {
      auto it = reqs.find(name);
      // An undeclared distribution is requested by its bare name. A declared one adds a string for
      // every declaration, so pip sees all the ranges together.
      if (it == reqs.end()) {
        add_requirement(name);
        continue;
      }
      for (const auto* i : it->second) add_requirement(depintents::requirement_string(*i));
    }
    for (const auto& i : user_intents) add_requirement(depintents::requirement_string(i));
  }
  // 17. Constraints.
  auto add_constraint = [&](const DependencyIntent& i) {
    // Written as name and specifier without extras. A declaration lacking a specifier would
    // restrict nothing and is left out.
    if (!i.specifier.empty() && !i.name.empty()) add_once(p.constraints, i.name + i.specifier);
  };
  // Declared distributions that are not being installed still limit what pip may pick as a
  // dependency. In hash mode they are in the requirements already.
  if (!hash_mode)
    for (const auto& i : selection.requirements)
      if (!to_install.count(i.name)) add_constraint(i);
  for (const auto& i : selection.constraints) add_constraint(i);
  // 18. The adapter.
  if (managed) {
    p.adapter = ADAPTER_REQUIREMENTS;
    if (hash_mode) {
      // Hashes are needed for everything in this mode, so the adapter's distributions must be
      // pinned by the lock itself.
      auto [unpinned, conflicts] = adapter_against_lock(ADAPTER_REQUIREMENTS, selection.requirements);
      if (!unpinned.empty()) {
        Json b = block(BLOCK_HASHES_INCOMPLETE);
        b["adapter"] = unpinned;
        b["count"] = unpinned.size();
        p.blocked.push_back(std::move(b));
      }
      if (!conflicts.empty()) {
        Json b = block(BLOCK_CONFLICT);
        b["conflicts"] = Json::array();
        for (const auto& k : conflicts) b["conflicts"].push_back(k.to_payload());
        p.blocked.push_back(std::move(b));
      }
    }
  }
  // 19.
  if (!facts) p.blocked.push_back(block(BLOCK_TARGET_UNAVAILABLE));
  // 20.
  if (!selection.unsupported.empty()) {
    Json b = block(BLOCK_DECLARATION_UNSUPPORTED);
    Json list = Json::array();
    // Shows at most 40 declarations; the count beside them is the full number.
    for (size_t k = 0; k < selection.unsupported.size() && k < 40; ++k)
      list.push_back(selection.unsupported[k].to_payload());
    b["declarations"] = list;
    b["count"] = selection.unsupported.size();
    p.blocked.push_back(std::move(b));
  }
  // 21.
  if (!selection.conflicts.empty() || !final_arbitration.conflicts.empty()) {
    Json b = block(BLOCK_CONFLICT);
    // Version conflicts and rival providers share one block; conflicts between lock and adapter
    // have their own.
    b["conflicts"] = Json::array();
    for (const auto& k : selection.conflicts) b["conflicts"].push_back(k.to_payload());
    for (const auto& k : final_arbitration.conflicts) b["conflicts"].push_back(k.to_payload());
    p.blocked.push_back(std::move(b));
  }
  // 22. Declared gaps against the run environment.
  std::vector<Json> gaps;
  bool root_trigger = false;
  // Without facts there is nothing to compare with, so no gaps are reported and the plan is
  // blocked anyway.
  if (facts) {
    for (const auto& name : declared_names) {
      auto state = root_state(reqs, name, run_installed);
      if (!state) continue;
      const bool is_relevant = relevant.count(name) > 0;
      // Three things must hold: the run environment may be replaced, the script may need the
      // distribution, and the target would have to install it. A gap that meets them makes the
      // plan ready even if no import is missing.
      if (replaceable && is_relevant && declared_install.count(name)) root_trigger = true;
      std::vector<std::string> specs = specifiers_of(reqs, name);
      gaps.push_back(Json{{"distribution", name},
                          {"specifier", core::join(specs, ",")},
                          {"state", state->first},
                          {"installed_version", state->second},
                          {"relevant", is_relevant}});
    }
  }
  // 23.
  if (!p.blocked.empty()) p.status = STATUS_BLOCKED;
  else if (!p.missing.empty() || root_trigger) p.status = STATUS_READY;
  else p.status = STATUS_NOTHING_NEEDED;
  // 24.
  p.declared_gaps_total = static_cast<int>(gaps.size());
  // Runs after the status is settled, because a gap is marked for installing just in a ready plan;
  // in a blocked one the same gap is merely recorded.
  for (size_t k = 0; k < gaps.size() && k < static_cast<size_t>(MAX_DECLARED_GAPS); ++k) {
    Json g = gaps[k];
    const std::string d = core::json_str(g, "distribution");
    g["action"] = p.status == STATUS_READY && (to_install.count(d) || declared_install.count(d)) ? "install" : "recorded";
    p.declared_gaps.push_back(std::move(g));
  }
  // 25. Disclosures.
  for (const auto& e : user_entries) {
    const std::string dist = core::json_str(e, "distribution");
    const Json specs = e["specifiers"];
    const std::string spec = specs.empty() ? "" : specs[0].get<std::string>();
    p.user_specified.push_back(Json{{"import_name", e["import_name"]},
                                    {"distribution", dist},
                                    {"specifier", spec},
                                    {"requirement", dist + spec},
                                    {"resolution_source", depresolve::SOURCE_USER_SPECIFIED},
                                    {"verified_source", false}});
  }
  for (const ImportClass* c : needed) {
    std::vector<Json> observed;
    std::vector<std::string> observed_names;
    for (const Json* row : installed_candidates(*c)) {
      // Shadowed candidates are passed over, and at most eight are shown.
      if (core::json_bool(*row, "shadowed") || observed.size() >= 8) continue;
      observed.push_back(Json{{"distribution", core::json_str(*row, "distribution")},
                              {"version", core::json_str(*row, "version")},
                              {"provenance", core::json_str(*row, "provenance")},
                              {"reproducible", core::json_bool(*row, "reproducible")}});
      observed_names.push_back(norm(core::json_str(*row, "distribution")));
    }
    // Nothing was observed and no alternatives exist, so there was no choice to explain.
    if (observed.empty() && depresolve::distribution_alternatives(c->module).empty()) continue;
    const std::string name = install_name(*c, chosen);
    const Verdict& v = verdicts[c->module];
    std::string action, dist = name;
    if (!name.empty() && installing.count(name)) {
      action = "install";
    } else if (v.open()) {
      action = "undecided";
    } else {
      std::vector<std::string> present;
      // In the same environment the verdict has already picked the provider; in a separate target
      // the installed providers must be looked up afresh.
      if (same_target) {
        if (v.present()) present.push_back(v.dist);
      } else {
        present = providers(*c, target_installed);
      }
      std::vector<std::string> authorized;
      // An installed provider counts if the project declares it or if it is the one the plan would
      // install. Exactly one such provider settles the import, several leave it undecided.
      for (const auto& d : present)
        if (declared_names.count(d) || d == name) authorized.push_back(d);
      if (same_target && present.empty()) action = "satisfied";
      else if (authorized.size() == 1) {
        action = "satisfied";
        dist = authorized.front();
      } else {
        action = "undecided";
      }
    }
    if (dist.empty()) continue;
    // The project's declaration is the strongest basis, then whatever resolved the import, then
    // the curated list.
    const std::string basis = declared_names.count(dist)         ? std::string(depresolve::SOURCE_PROJECT_DECLARED)
                              : !c->resolution_source.empty() ? c->resolution_source
                                                              : std::string(depresolve::SOURCE_CURATED);
    // True when something is installed for the module already and the plan brings in a
    // distribution with another name.
    const bool replaces = action == "install" && !observed.empty() && !core::contains(observed_names, norm(dist));
    p.provider_decisions.push_back(Json{{"import_name", c->module},
                                        {"distribution", dist},
                                        {"basis", basis},
                                        {"action", action},
                                        {"observed", observed},
                                        {"replaces_observed", replaces}});
  }
  for (const auto& e : user_entries)
    p.provider_decisions.push_back(Json{{"import_name", e["import_name"]},
                                        {"distribution", e["distribution"]},
                                        {"basis", depresolve::SOURCE_USER_SPECIFIED},
                                        {"action", "install"},
                                        {"observed", Json::array()},
                                        {"replaces_observed", false}});
  // Entries are dropped from the end, and the user's own choices were added last.
  if (p.provider_decisions.size() > static_cast<size_t>(MAX_PROVIDER_DECISIONS))
    p.provider_decisions.resize(MAX_PROVIDER_DECISIONS);
  p.require_hashes = hash_mode;
  p.selection = selection.to_payload();
  p.scan = scan.to_payload();
  if (facts) p.facts = facts->to_payload();
  // Added next to the run environment's facts when a separate target was given.
  if (o.install_facts) p.facts["install"] = o.install_facts->to_payload();
  p.marker_env_digest = short_digest(marker_env ? Json(*marker_env) : Json::object());
  // Distinct and sorted for the digest, so reordering lines in a declaration file does not change
  // the identity; p.hashes keeps its order.
  Json hashes = Json::object();
  for (const auto& [req, list] : p.hashes) hashes[req] = sorted_distinct(list);
  // Covers what would be installed and for which kind of environment, but not the script or the
  // scan. Two scripts with equal needs therefore share an identity.
  p.identity = short_digest(Json{{"target", target_kind},
                                 {"requirements", sorted_distinct(p.requirements)},
                                 {"constraints", sorted_distinct(p.constraints)},
                                 {"adapter", p.adapter},
                                 {"hashes", hashes},
                                 {"env", Json{{"python_version", env_value(marker_env, "python_version")},
                                              {"sys_platform", env_value(marker_env, "sys_platform")},
                                              {"platform_machine", env_value(marker_env, "platform_machine")},
                                              {"implementation_name", env_value(marker_env, "implementation_name")}}}});
  // Unlike the identity, this covers the raw inputs: all intents, unselected ones included, and
  // the content of the files the scan lists.
  p.inputs_digest = inputs_digest(root, intents, scan.files);
  return p;
}

// Runs the planner without facts about an environment. Such a plan is blocked for lack of a
// target, but its import lists are filled in all the same, and those are what is used here.
std::optional<std::vector<std::string>> script_import_names(const fs::path& root, const std::string& script) {
  try {
    PlanOptions o;
    o.groups = selected_groups_setting(root);
    const JointPlan p = plan(root, script, nullptr, TARGET_MANAGED, o);
    std::vector<std::string> out;
    // Missing names come first, then satisfied, then unknown, each once. Names that the plan
    // deferred or found impossible to get from pip are not included.
    for (const auto* list : {&p.missing, &p.satisfied})
      for (const auto& e : *list) {
        const std::string name = core::json_str(e, "import_name");
        if (!name.empty()) add_once(out, name);
      }
    for (const auto& name : p.unknown) add_once(out, name);
    return out;
  } catch (const std::exception& e) {
    log::debug(LOGGER, "静态计划算不出: %s", e.what());
    // No value means that the names could not be worked out, which callers can tell apart from an
    // empty list for a script that needs nothing.
    return std::nullopt;
  }
}

}  // namespace quorvel::depplan
