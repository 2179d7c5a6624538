/*
 * Reduces a project's recorded export and dependency failures to one small JSON fact. build first
 * asks consent_snapshot, then goes through the stored failures and takes the first whose snapshot
 * gives a well-formed code through code_of and is_error_code. Without consent the store is not
 * read at all, and snapshots that cannot be parsed or hold no usable code are passed over.
 */
#include "quorvel/diag/diagsummary.h"

#include "quorvel/base/taskdiag.h"
#include "quorvel/maker/telemetry.h"

#include <algorithm>

namespace quorvel::diagsummary {

const std::set<std::string> COMPONENTS = {"editor",  "engine",  "export",      "render",     "worker",
                                          "desktop", "updater", "diagnostics", "environment"};
const std::set<std::string> OPERATIONS = {"edit",   "load",   "save",   "other",  "export",
                                          "render", "repair", "update", "verify", "startup"};

bool is_error_code(const std::string& c) {
  // The second test keeps out bytes that isalpha may accept as letters in some locales. "E42" and
  // "render.failed" pass; "E4" is too short and "bad-code" fails on its hyphen.
  if (c.size() < 3 || c.size() > 48 || !std::isalpha(static_cast<unsigned char>(c[0])) ||
      static_cast<unsigned char>(c[0]) >= 0x80)
    return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.';
  });
}

std::optional<Json> consent_snapshot() {
  // Both gates have been passed once the object is built, which is why the two flags below can be
  // constants.
  if (telemetry::hard_disabled() || !telemetry::enabled()) return std::nullopt;
  return Json{{"telemetry_consent", true},
              {"no_telemetry_env", false},
              {"scope_version", telemetry::CONSENT_VERSION},
              {"purposes", Json::array({"error_summary"})}};
}

namespace {

// The first candidate code of a snapshot: its error's code, the stages'
// failed code, then each output's error code.
std::optional<std::string> code_of(const Json& snap) {
  // The pointers refer into snap, which outlives them. Collecting before checking means a
  // malformed code does not hide a later one: with error.code 5 and stages.failed_code "no_space"
  // the result is "no_space".
  std::vector<const Json*> candidates;
  if (auto e = snap.find("error"); e != snap.end() && e->is_object())
    if (auto c = e->find("code"); c != e->end()) candidates.push_back(&*c);
  if (auto st = snap.find("stages"); st != snap.end() && st->is_object())
    if (auto c = st->find("failed_code"); c != st->end()) candidates.push_back(&*c);
  if (auto outs = snap.find("outputs"); outs != snap.end() && outs->is_array())
    for (const auto& o : *outs)
      if (o.is_object())
        if (auto c = o.find("error_code"); c != o.end()) candidates.push_back(&*c);
  for (const Json* c : candidates)
    if (c->is_string() && is_error_code(c->get<std::string>())) return c->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<Json> build(const std::string& project_id) {
  try {
    auto consent = consent_snapshot();
    if (!consent || project_id.empty()) return std::nullopt;
    const std::set<std::string> kinds = {taskdiag::KIND_EXPORT, taskdiag::KIND_DEPENDENCY};
    // The first entry that gives a code ends the search, so the order in which failures() returns
    // them decides which failure is reported.
    for (const auto& entry : taskdiag::store().failures(project_id, kinds)) {
      auto snap = core::try_parse_json(entry->blob);
      if (!snap || !snap->is_object()) continue;
      auto code = code_of(*snap);
      if (!code) continue;
      // Only two kinds were asked for, so anything that is not an export is a dependency job and
      // is described as a repair of the environment.
      const bool export_kind = entry->kind == taskdiag::KIND_EXPORT;
      return Json{{"schema", SCHEMA},
                  {"consent", *consent},
                  {"facts",
                   {{"component", export_kind ? "export" : "environment"},
                    {"operation", export_kind ? "export" : "repair"},
                    {"error_code", *code},
                    {"frames", Json::array()}}}};
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace quorvel::diagsummary
