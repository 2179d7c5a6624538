/*
 * Turns a recorded trace snapshot into a reduced JSON document and works out from it what failed,
 * what was slow and what was retried. Data runs one way: bundle_section calls document for a
 * snapshot, document calls export_projection, and attribution reads that projection rather than
 * the raw snapshot. The projection checks values against fixed word lists, id and code tests or
 * numeric ranges and puts null where a check fails, so the later steps can rely on types. No state
 * is kept between calls.
 */
#include "quorvel/base/exectrace_diag.h"

#include "core/strutil.h"
#include "quorvel/base/exectrace.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace quorvel::exectrace_diag {

namespace {

// An event whose name is not listed here is left out of the export altogether, whereas a span with
// an unlisted name stays and only loses the name.
constexpr std::array<std::string_view, 8> EXPORTED_EVENTS = {
    "stage",           "retry_allowed",    "retry_refused",    "approval_denied",
    "approval_granted", "approval_timeout", "cancel_requested", "verification_result"};
constexpr std::array<std::string_view, 7> STATUSES = {"running", "ok",          "failed", "cancelled",
                                                      "timeout", "interrupted", "unknown"};

// Linear search; hands back the value itself or null, never a substitute. Against STATUSES, "ok"
// passes while "done" or the number 1 becomes null.
template <class Set>
Json closed(const Json& v, const Set& set) {
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), s) != set.end() ? v : Json(nullptr);
}

Json code(const Json& v) {
  return v.is_string() && exectrace::is_error_code(v.get_ref<const std::string&>()) ? v : Json(nullptr);
}

Json number(const Json& v) {
  if (!v.is_number()) return nullptr;  // booleans are not numbers here
  const double d = v.get<double>();
  // The negated comparison also turns infinities away. What passes is rounded to 3 places:
  // 12.34567 becomes 12.346.
  if (std::isnan(d) || !(std::fabs(d) < 1e15)) return nullptr;
  return core::round_places(d, 3);
}

Json count(const Json& v) {
  if (!v.is_number_integer()) return nullptr;
  // Unsigned values are compared in their own type, since one above the signed range would wrap if
  // read as long long. A float such as 3.0 has already been turned down.
  if (v.is_number_unsigned()) return v.get<unsigned long long>() <= 1000000000ULL ? v : Json(nullptr);
  const long long n = v.get<long long>();
  return n >= 0 && n <= 1000000000LL ? v : Json(nullptr);
}

Json span_id(const Json& v) {
  return v.is_string() && exectrace::is_span_id(v.get_ref<const std::string&>()) ? v : Json(nullptr);
}

// Null for a missing key and for a non-object alike, so lookups can be nested: asking for "tool"
// inside absent attributes gives null instead of throwing. The result is a copy, not a view into
// obj.
Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

Json attributes(const Json& v) {
  return exectrace::project_attributes(v.is_object() ? v : Json::object()).attributes;
}

// Writes the same keys for any span, with null where a value did not pass, so a reader can tell
// spans apart by value but not by missing keys.
Json project_span(const Json& s) {
  Json out = Json::object();
  out["span_id"] = span_id(field(s, "span_id"));
  out["parent_span_id"] = span_id(field(s, "parent_span_id"));
  out["name"] = closed(field(s, "name"), exectrace::SPAN_NAMES);
  out["kind"] = closed(field(s, "kind"), exectrace::SPAN_KINDS);
  out["start_offset_ms"] = number(field(s, "start_offset_ms"));
  out["end_offset_ms"] = number(field(s, "end_offset_ms"));
  out["duration_ms"] = number(field(s, "duration_ms"));
  out["status"] = closed(field(s, "status"), STATUSES);
  out["error_code"] = code(field(s, "error_code"));
  out["attempt"] = count(field(s, "attempt"));
  out["timing"] = closed(field(s, "timing"), exectrace::TIMINGS);
  out["attributes"] = attributes(field(s, "attributes"));
  const Json usage = field(s, "usage");
  out["usage"] = usage.is_object() ? exectrace::project_usage(usage) : Json(nullptr);
  return out;
}

Json project_event(const Json& e) {
  Json out = Json::object();
  out["seq"] = count(field(e, "seq"));
  out["name"] = closed(field(e, "name"), EXPORTED_EVENTS);
  out["span_id"] = span_id(field(e, "span_id"));
  out["at_offset_ms"] = number(field(e, "at_offset_ms"));
  out["attributes"] = attributes(field(e, "attributes"));
  return out;
}

std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool failing(const Json& status) { return status.is_string() && exectrace::is_failing(status.get_ref<const std::string&>()); }

std::string attr_text(const Json& span, const char* key) { return text(field(field(span, "attributes"), key)); }

// A span without a usable attempt counts as a first attempt and so does not raise retried_spans.
long long attempt_of(const Json& span) {
  const Json a = field(span, "attempt");
  return a.is_number_integer() ? a.get<long long>() : 1;
}

std::optional<double> duration_of(const Json& span) {
  const Json d = field(span, "duration_ms");
  if (!d.is_number()) return std::nullopt;
  return d.get<double>();
}

}  // namespace

// Only three things reject the whole snapshot: it is not an object, spans is not an array, or
// trace_id is malformed. Any other bad field is replaced on its own and the rest is kept.
Json export_projection(const Json& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  const Json spans = field(snapshot, "spans");
  if (!spans.is_array()) return nullptr;
  const Json id = field(snapshot, "trace_id");
  if (!id.is_string() || !exectrace::is_trace_id(id.get_ref<const std::string&>())) return nullptr;
  Json out = Json::object();
  out["schema_version"] = count(field(snapshot, "schema_version"));
  out["trace_id"] = id;
  out["operation_kind"] = closed(field(snapshot, "operation_kind"), exectrace::OPERATION_KINDS);
  out["started_at"] = number(field(snapshot, "started_at"));
  out["ended_at"] = number(field(snapshot, "ended_at"));
  out["status"] = closed(field(snapshot, "status"), STATUSES);
  out["error_code"] = code(field(snapshot, "error_code"));
  out["root_span_id"] = span_id(field(snapshot, "root_span_id"));
  const Json ff = field(snapshot, "first_failure");
  out["first_failure"] = ff.is_object() ? Json{{"span_id", span_id(field(ff, "span_id"))},
                                               {"name", closed(field(ff, "name"), exectrace::SPAN_NAMES)},
                                               {"error_code", code(field(ff, "error_code"))},
                                               {"attempt", count(field(ff, "attempt"))}}
                                        : Json(nullptr);
  // Comparing with Json(true) yields a real boolean whatever the input: a missing value, 1 or
  // "true" all give false. document calls get<bool>() on these keys and would throw on a null.
  out["truncated"] = field(snapshot, "truncated") == Json(true);
  const Json dropped = count(field(snapshot, "dropped_count"));
  out["dropped_count"] = dropped.is_null() ? Json(0) : dropped;
  out["complete"] = field(snapshot, "complete") == Json(true);
  // Here a boolean that marks an interrupted trace; attribution uses the same key for a list of
  // failed spans the task got over.
  out["recovered"] = out["status"] == "interrupted";
  Json projected = Json::array();
  for (const auto& s : spans) {
    if (!s.is_object()) continue;
    Json p = project_span(s);
    // A span without a valid id cannot be referred to, so it is skipped; dropped_count does not
    // change for it.
    if (p["span_id"].is_null()) continue;
    projected.push_back(std::move(p));
  }
  out["spans"] = std::move(projected);
  Json events = Json::array();
  const Json evs = field(snapshot, "events");
  if (evs.is_array())
    for (const auto& e : evs) {
      if (!e.is_object()) continue;
      if (closed(field(e, "name"), EXPORTED_EVENTS).is_null()) continue;
      events.push_back(project_event(e));
    }
  out["events"] = std::move(events);
  return out;
}

// Expects the output of export_projection: stage names and span error codes are copied as they
// stand, without another check. The pointers in others refer to elements of the local spans copy,
// which must stay unmodified while they are in use.
Json attribution(const Json& trace) {
  const Json status = field(trace, "status");
  const std::string kind = text(field(trace, "operation_kind"));
  const Json root_id = field(trace, "root_span_id");
  const Json spans = field(trace, "spans").is_array() ? field(trace, "spans") : Json::array();
  const bool task_failed = failing(status);
  Json root = nullptr;
  std::vector<const Json*> others;
  for (const auto& s : spans) {
    if (!s.is_object()) continue;
    // Without the null test, a null root id would match a span whose id is null too. Only the
    // first match becomes the root; a duplicate id lands in others.
    if (!root_id.is_null() && field(s, "span_id") == root_id && root.is_null())
      root = s;
    else
      others.push_back(&s);
  }
  const Json ff = field(trace, "first_failure");
  const Json ff_id = field(ff, "span_id");

  Json out = Json::object();
  out["final_status"] = closed(status, STATUSES);
  out["final_error_code"] = code(field(trace, "error_code"));
  if (!task_failed) {
    out["origin"] = nullptr;
  } else if (ff.is_object() && !ff_id.is_null() && ff_id != root_id) {
    // A first failure that is the root itself says no more than that the task failed, so it falls
    // through to "unknown" with the trace's own error code.
    out["origin"] = Json{{"stage", field(ff, "name")}, {"error_code", field(ff, "error_code")}, {"attempt", field(ff, "attempt")}};
  } else {
    out["origin"] = Json{{"stage", "unknown"}, {"error_code", code(field(trace, "error_code"))}, {"attempt", nullptr}};
  }
  // One list serves two results: cascade when the task failed, recovered when it did not. Say
  // spans A and C failed and A is the first failure: a failed task reports A as origin and C as
  // cascade, a successful one lists both A and C as recovered.
  Json failed_others = Json::array();
  for (const Json* s : others) {
    if (!failing(field(*s, "status"))) continue;
    if (task_failed && !ff_id.is_null() && field(*s, "span_id") == ff_id) continue;
    if (failed_others.size() >= MAX_CASCADE) break;
    failed_others.push_back(Json{{"stage", field(*s, "name")}, {"error_code", field(*s, "error_code")}});
  }
  out["cascade"] = task_failed ? failed_others : Json::array();

  // The slowest step by its own time (waits for the user taken out).
  std::map<std::string, double> waited;
  // Waiting time is added up under the direct parent only; spans further up keep it in their own
  // time.
  for (const Json* s : others)
    if (field(*s, "name") == "user_wait") {
      auto d = duration_of(*s);
      const std::string parent = text(field(*s, "parent_span_id"));
      if (d && *d != 0 && !parent.empty()) waited[parent] += *d;
    }
  Json slowest = nullptr;
  double best = 0;
  for (const Json* s : others) {
    const std::string k = text(field(*s, "kind"));
    const std::string timing = text(field(*s, "timing"));
    auto d = duration_of(*s);
    if (k == "agent" || k == "wait" || (timing != "measured" && timing != "reported") || !d || *d == 0) continue;
    // Example: a 900 ms tool_call with a 700 ms user_wait below it has 200 ms of its own and loses
    // to a 300 ms span. On a tie the earlier span stays.
    const double own = *d - waited[text(field(*s, "span_id"))];
    if (slowest.is_null() || own > best) {
      best = own;
      slowest = Json{{"stage", field(*s, "name")}, {"duration_ms", core::round_places(own, 3)}, {"is_cause", false}};
    }
  }
  out["slowest"] = slowest;
  out["recovered"] = task_failed ? Json::array() : failed_others;

  long long blocked = 0, corrections = 0, changes = 0, agent_runs = 0, retried = 0;
  std::map<std::string, long long> tools;
  bool refused = false, timed_out = status == "timeout";
  bool budget = text(field(trace, "error_code")).find("budget") != std::string::npos;
  // Walks spans, not others, so that the root's error code and status count as well.
  for (const auto& s : spans) {
    if (!s.is_object()) continue;
    if (text(field(s, "error_code")).find("budget") != std::string::npos) budget = true;
    if (field(s, "status") == "timeout") timed_out = true;
  }
  for (const Json* s : others) {
    const std::string name = text(field(*s, "name"));
    if (name == "correct") ++corrections;
    if (name == "agent_run") ++agent_runs;
    if (attempt_of(*s) > 1) ++retried;
    if (name == "user_wait" && attr_text(*s, "approved_by") == "denied") refused = true;
    // From here on only tool calls matter; the checks above apply to spans of other names too.
    if (name != "tool_call") continue;
    if (attr_text(*s, "approved_by") == "blocked") ++blocked;
    const std::string tier = attr_text(*s, "tier");
    const Json st = field(*s, "status");
    // A call counts as a change only once it has ended as ok or failing; a null status adds
    // nothing. One "correct" span and two such calls give repair_attempts 3.
    if ((tier == "quorvel" || tier == "listed" || tier == "user_env") && (st == "ok" || failing(st))) ++changes;
    const Json tool = field(field(*s, "attributes"), "tool");
    if (tool.is_string()) ++tools[tool.get<std::string>()];
  }
  // The root is not in others, so a trace that is itself a correction is added here.
  if (!root.is_null() && field(root, "name") == "correct") ++corrections;
  out["blocked_calls"] = blocked;
  // A fix_session counts as attempted even when repair_attempts is 0.
  out["repair_attempted"] = corrections + changes > 0 || kind == "fix_session";
  out["repair_attempts"] = corrections + changes;
  out["agent_runs"] = agent_runs;
  out["retried_spans"] = retried;
  Json repeated = Json::object();
  for (const auto& [tool, n] : tools)
    if (n > 1) repeated[tool] = n;
  out["repeated_tool_calls"] = repeated;
  out["budget_exhausted"] = budget;
  out["user_refused"] = refused;
  out["timed_out"] = timed_out;
  std::string verified = "unknown";
  if (kind == "ai_task") {
    verified = attr_text(root, "outcome") == "completed" ? "verified" : "unknown";
  } else if (kind == "fix_session") {
    verified = attr_text(root, "outcome") == "fixed" ? "verified" : "unknown";
  } else {
    // For the remaining kinds the last script_run in span order decides, so a later ok outweighs
    // an earlier failure. This is the only branch that can answer "failed"; the two above read the
    // root's outcome, and a missing root leaves "unknown".
    const Json* last = nullptr;
    for (const Json* s : others)
      if (field(*s, "name") == "script_run") last = s;
    if (last) {
      const Json st = field(*last, "status");
      if (st == "ok") verified = "verified";
      else if (failing(st)) verified = "failed";
    }
  }
  out["verified_by_execution"] = verified;
  out["complete"] = field(trace, "complete") == Json(true);
  out["truncated"] = field(trace, "truncated") == Json(true);
  out["interrupted"] = status == "interrupted";
  return out;
}

Json document(const Json& snapshot) {
  Json projection = export_projection(snapshot);
  if (projection.is_null()) return nullptr;
  Json note = nullptr;
  // The first reason that applies wins: an interrupted trace that is also truncated is noted as
  // "interrupted".
  if (!projection["complete"].get<bool>())
    note = projection["recovered"].get<bool>() ? "interrupted" : projection["truncated"].get<bool>() ? "truncated" : "incomplete";
  Json out = Json::object();
  out["schema"] = DOCUMENT_SCHEMA;
  out["version"] = DOCUMENT_VERSION;
  out["note"] = note;
  // Must come before the next statement, which moves projection away.
  out["attribution"] = attribution(projection);
  out["trace"] = std::move(projection);
  return out;
}

// The limit counts snapshots looked at, not documents produced: with limit 5, 7 snapshots and one
// unusable among the first 5, the result has 4 documents and truncated is true. A limit of 0 or
// below takes none.
Json bundle_section(const std::vector<Json>& snapshots, int limit) {
  Json docs = Json::array();
  bool truncated = false;
  try {
    const size_t n = limit > 0 ? static_cast<size_t>(limit) : 0;
    for (size_t i = 0; i < snapshots.size() && i < n; ++i) {
      Json d = document(snapshots[i]);
      if (!d.is_null()) docs.push_back(std::move(d));
    }
    truncated = snapshots.size() > n;
    // Drops documents from the end until the dumped list fits, so the earliest snapshots survive;
    // one oversized document alone leaves an empty list. The size is counted in code points and
    // covers the list without the wrapper around it.
    while (!docs.empty() && core::utf8_code_points(core::dump_json(docs)) > MAX_SECTION_BYTES) {
      docs.erase(docs.end() - 1);
      truncated = true;
    }
  } catch (...) {
    // An exception gives up the documents collected so far, but the caller still receives a
    // section of the usual shape.
    docs = Json::array();
  }
  return Json{{"schema", DOCUMENT_SCHEMA}, {"version", DOCUMENT_VERSION}, {"truncated", truncated}, {"traces", docs}};
}

}  // namespace quorvel::exectrace_diag
