/*
 * Builds one bounded JSON text out of a preparation report, for a model to read.
 * project_run_report looks for the failure in a few places, copies the chosen sections through
 * precis, and adds facts derived from the report, the registered entry and the project's data
 * links. The helpers for derived facts return nothing when their evidence is absent, and the entry
 * and data-link helpers also swallow exceptions, so a failed lookup costs one section and not the
 * report. script_rel and reported_missing_input work from the context, not from a report passed
 * in.
 */
#include "quorvel/repair/fixtools/runreport.h"

#include "core/strutil.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/registry/entryfresh.h"
#include "quorvel/workers/runs/execsetup.h"

#include <sstream>

namespace quorvel::fixtools::runreport {

namespace {

// Raw sections copied last, under their own names. An earlier step that already set `error` or
// `error_tail` wins over the raw value of the same name.
const std::vector<std::string> REPORT_KEYS = {"phase",  "outcome", "code",  "error",      "error_tail",
                                              "attempt_history", "remedy", "dependency", "facts", "no_figure_hint"};

// Null, "", [] and {} count as empty. The values 0 and false do not, so a section holding one of
// them is still reported.
bool empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// Yields a shared null when `m` is not an object or lacks the key, so calls can be nested, as in
// at(at(report, "plan"), "entry"), without a check at each level. Otherwise the result refers into
// `m`, which must outlive it.
const Json& at(const Json& m, const char* key) {
  static const Json none;
  if (!m.is_object()) return none;
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

// Flattens a value for the text search in shadow_note: strings come without quotes, members of
// lists and maps go on lines of their own, and the keys of maps are dropped.
std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() || v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& m : v)
      if (!empty(m)) parts.push_back(plain_text(m));
    return core::join(parts, "\n");
  }
  return v.dump();
}

// The default error handler throws on bytes that are not UTF-8. With `replace`, stray bytes in
// captured program output become replacement characters and the report still gets through.
std::string dump_kept(const Json& v, int indent = -1) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Lists and maps both add one to `depth`, but the limit is tested for maps alone. With the root at
// 0, maps at depths 0 to 3 stay maps, and one at depth 4 falls through to the last line and
// becomes at most 200 characters of its JSON text.
Json precis(const Json& v, int depth) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Length counts code points, not bytes. A string within the limit is returned whole, however
    // many lines it has.
    if (core::utf8_code_points(s) <= 1200) return v;
    auto lines = core::split(s, '\n');
    // The end is kept because a Python traceback names the exception last. Of 50 lines the first
    // 10 are dropped.
    if (lines.size() > 40) lines.erase(lines.begin(), lines.end() - 40);
    // Forty long lines can still pass the limit, so the joined text is cut again from the front.
    return core::utf8_suffix(core::join(lines, "\n"), 1200);
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Keeps the newest end of a list: with 15 items `from` is 3, and items 3 to 14 remain.
    const size_t from = v.size() > 12 ? v.size() - 12 : 0;
    for (size_t i = from; i < v.size(); ++i) out.push_back(precis(v[i], depth + 1));
    return out;
  }
  if (v.is_object() && depth < 4) {
    Json out = Json::object();
    size_t n = 0;
    for (auto it = v.begin(); it != v.end() && n < 30; ++it, ++n) out[it.key()] = precis(it.value(), depth + 1);
    return out;
  }
  if (v.is_boolean() || v.is_number() || v.is_null()) return v;
  return core::utf8_prefix(dump_kept(v), 200);
}

std::optional<std::string> script_rel(const FixContext& ctx) {
  if (!ctx.script_path) return std::nullopt;
  std::error_code ec;
  // Both paths are resolved, so a link somewhere above the project does not make the script look
  // as if it were outside. The weak form also accepts a script that has been deleted.
  const fs::path script = fs::weakly_canonical(*ctx.script_path, ec);
  const fs::path root = fs::weakly_canonical(ctx.project_root, ec);
  const fs::path rel = script.lexically_relative(root);
  // For root /p and script /q/a.py the relative path is ../q/a.py, and its first part shows that
  // the script lies outside.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

std::optional<Json> reported_missing_input(const FixContext& ctx) {
  if (!ctx.report) return std::nullopt;
  try {
    const Json report = ctx.report();
    const Json& reqs = at(report, "requirements");
    if (!reqs.is_array()) return std::nullopt;
    for (const auto& item : reqs)
      if (item.is_object() && item.value("kind", Json()).is_string() && item["kind"] == "input_location") {
        // The first input_location item decides. If its payload is not a map the answer is none,
        // and later items are not tried.
        const Json& p = at(item, "payload");
        return p.is_object() ? std::optional<Json>(p) : std::nullopt;
      }
  } catch (...) {
  }
  return std::nullopt;
}

namespace {

std::optional<Json> ai_edit_fact(const Json& report) {
  const Json& edit = at(report, "ai_edit");
  if (!edit.is_object() || empty(at(edit, "session"))) return std::nullopt;
  // Needs a literal true. A missing, null or false value leads to the second, weaker statement,
  // which blames nothing on the edit.
  if (at(edit, "succeeded_before") == true)
    return Json{{"fact", "The script on disk is exactly the version the user's AI assistant left in its most recent "
                         "edit, and this script ran successfully in this session before that edit."},
                {"meaning", "The edit most likely caused this failure; execution mode or environment changes will "
                            "not fix it."},
                {"fix", "Tell the user the AI edit caused it and that the failure card's main button undoes that "
                        "edit; or, if the user wants to keep the edit, explain what in the edited script fails."}};
  return Json{{"fact", "The script on disk is exactly the version the user's AI assistant left in its most recent "
                       "edit (it can still be undone). Whether it ran before that edit is not known."}};
}

std::optional<Json> stale_entry_fact(const Json& report, const FixContext& ctx) {
  try {
    const Json& entry = at(at(report, "plan"), "entry");
    if (!entry.is_string() || !ctx.script_path) return std::nullopt;
    const fs::path rel = fs::path(*ctx.script_path).lexically_relative(ctx.project_root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    auto d = entryfresh::diagnose(ctx.project_root, rel.generic_string(), entry);
    if (!d || !d->is_object() || !d->contains("registered")) return std::nullopt;
    Json fact = Json{{"registered", (*d)["registered"]}, {"suggested", d->value("suggested", Json())}};
    fact["fix"] = "call fix_entry, then try_run";
    return fact;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> data_links_fact(const FixContext& ctx) {
  try {
    const Json rules = inputremap::rules_for(ctx.project_root);
    if (!rules.is_array() || rules.empty()) return std::nullopt;
    Json known = Json::object();
    // Without a script path inside the project `known` stays empty, so links that are not of kind
    // `file` get an empty `requested` list. The inner try has the same effect when the lookup
    // fails: the links themselves are still reported.
    if (auto rel = script_rel(ctx)) {
      try {
        const auto reported = reported_missing_input(ctx);
        known = inputremap::known_requests(*rel, ctx.project_root, reported ? *reported : Json());
      } catch (...) {
        known = Json::object();
      }
    }
    Json links = Json::array();
    const size_t from = rules.size() > DATA_LINKS_MAX ? rules.size() - DATA_LINKS_MAX : 0;
    for (size_t i = from; i < rules.size(); ++i) {
      const Json& rule = rules[i];
      const std::string kind = rule.value("kind", "");
      const std::string from_s = rule.value("from", "");
      const std::string to = rule.value("to", "");
      Json requested = Json::array();
      // A `file` rule names the requested path itself. For other kinds the paths have to be found
      // among the script's known requests.
      if (kind == "file" && !from_s.empty()) {
        requested.push_back(from_s);
      } else if (known.is_object()) {
        for (auto it = known.begin(); it != known.end() && requested.size() < DATA_LINKS_MAX; ++it) {
          // A request belongs to this rule if the rule alone redirects it and the full rule set
          // sends it to the same target. A path that another rule sends elsewhere is thereby left
          // out.
          const auto alone = execsetup::remap_target(Json::array({rule}), it.key());
          if (alone && execsetup::remap_target(rules, it.key()) == alone) requested.push_back(it.key());
        }
      }
      std::error_code ec;
      links.push_back({{"kind", kind},
                       {"applies_to", from_s.empty() ? "(any relative path)" : from_s},
                       {"requested", requested},
                       {"reads_instead", home_relative(ctx, to)},
                       {"target_exists", !to.empty() && fs::exists(to, ec)}});
    }
    return Json{{"fact", "Data links are active for this project: when the script cannot open a path, Quorvel reads "
                         "the linked location instead. The user (or an earlier repair) chose them."},
                {"links", links},
                {"meaning",
                 "If the script fails while reading or parsing data (for example JSONDecodeError, missing columns, "
                 "wrong shape), the linked file may be the wrong one. To re-point a link, call link_data_file with one "
                 "of that link's `requested` strings exactly as written (never `applies_to`, which for a `prefix` "
                 "link is a folder prefix, not a path the script opens); the user is asked first. A link with an "
                 "empty `requested` list has no script path Quorvel can tie to it and cannot be re-pointed this "
                 "way."}};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

ToolResult project_run_report(const Json& report, const FixContext& ctx) {
  if (!report.is_object()) return err("no_report", "There is no preparation session report right now.");
  Json head = Json::object(), out = Json::object();
  for (const char* k : {"phase", "outcome", "facts"})
    if (!empty(at(report, k))) head[k] = precis(report[k]);
  // The error inside `result` comes first; the top-level one is a fallback.
  Json failure = at(at(report, "result"), "error");
  if (empty(failure)) failure = at(report, "error");

  std::string diag;
  // Only the first non-empty source is searched for a shadowed package. The pointers stay valid
  // because `at` refers into `report` or to its static null.
  for (const Json* v : std::initializer_list<const Json*>{&failure, &at(report, "error_tail"), &at(report, "attempt_history")})
    if (!empty(*v)) {
      diag = plain_text(*v);
      break;
    }
  if (!diag.empty()) {
    std::string note = shadow_note(ctx, diag, true);
    const std::string label = "\nproject_package_shadow: ";
    // The label is cut off because the section's key already says it. A note that starts in
    // another way is ignored.
    if (core::starts_with(note, label)) out["project_package_shadow"] = note.substr(label.size());
  }
  for (auto it = head.begin(); it != head.end(); ++it) out[it.key()] = it.value();
  if (auto f = ai_edit_fact(report)) out["recent_ai_edit"] = *f;
  if (failure.is_object()) {
    Json e = Json::object();
    // The traceback is not among these keys; it goes into `error_tail` further down.
    for (const char* k : {"code", "message", "module", "params"})
      if (!empty(at(failure, k))) e[k] = precis(failure[k]);
    out["error"] = e;
  } else if (!empty(failure)) {
    out["error"] = precis(failure);
  }
  if (auto f = stale_entry_fact(report, ctx)) out["entry_stale"] = *f;
  const Json& plan = at(report, "plan");
  if (!empty(at(plan, "launch_context"))) out["launch_context"] = precis(plan["launch_context"]);
  if (at(plan, "workdir_decision").is_object()) {
    Json w = Json::object();
    // Tests presence and not emptiness, so a null is passed on here, unlike in the sections above.
    for (const char* k : {"mode", "decided", "implied_by", "needs_confirmation", "confirmation"})
      if (plan["workdir_decision"].contains(k)) w[k] = precis(plan["workdir_decision"][k]);
    out["workdir_decision"] = w;
  }
  if (at(report, "requirements").is_array())
    for (const auto& item : report["requirements"])
      if (item.is_object() && at(item, "kind") == "input_location") {
        if (at(item, "payload").is_object()) out["missing_input"] = precis(item["payload"]);
        break;
      }
  if (auto f = data_links_fact(ctx)) out["data_links"] = *f;
  if (failure.is_object() && !empty(at(failure, "traceback"))) out["error_tail"] = precis(failure["traceback"]);
  for (const auto& k : REPORT_KEYS)
    if (!out.contains(k) && !empty(at(report, k.c_str()))) out[k] = precis(report[k]);

  std::string text = dump_kept(out, 1);
  // The cut can fall in the middle of the JSON, so a truncated report need not parse. The marker
  // comes on top of the limit: 8000 characters plus 12.
  if (core::utf8_code_points(text) > REPORT_MAX_CHARS) text = core::utf8_prefix(text, REPORT_MAX_CHARS) + "\n[truncated]";
  return ok(text, "report with " + std::to_string(out.size()) + " sections");
}

}  // namespace quorvel::fixtools::runreport
