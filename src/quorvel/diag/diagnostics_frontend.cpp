/*
 * Checks JSON from the web interface against fixed tables and builds new values from what passes.
 * Trace events go through sanitize_trace and sanitize_event, where one bad field drops the event.
 * The snapshot goes through pull and leaf, where a bad value becomes a default and the shape stays
 * whole. The detail takes a third path, sanitize_detail, which cuts texts, lists and nesting to
 * size without testing texts as tokens. The first two paths share the shape predicates,
 * int_within, scalar and ENUM_VALUES, and ask the caller's Redact about free tokens.
 */
#include "quorvel/diag/diagnostics_frontend.h"

#include "core/strutil.h"

#include <algorithm>
#include <cmath>

namespace quorvel::diagnostics_frontend {

namespace {

using Fields = std::set<std::string>;

// ASCII ranges, independent of the locale. A byte of a multi-byte UTF-8 character fails all three,
// so the shapes below admit ASCII only and their byte lengths equal character counts.
bool lower_c(char c) { return c >= 'a' && c <= 'z'; }
bool digit_c(char c) { return c >= '0' && c <= '9'; }
bool alpha_c(char c) { return lower_c(c) || (c >= 'A' && c <= 'Z'); }

// from must not exceed s.size(), or the start iterator lies past the end. Callers that pass 1 have
// already refused the empty string. A range with no characters passes.
bool all_of(const std::string& s, size_t from, bool (*ok)(char)) {
  return std::all_of(s.begin() + static_cast<long>(from), s.end(), ok);
}

// The widest text shape. Blanks, slashes and @ fail, so sentences, paths and e-mail addresses are
// refused before the redaction runs.
bool token_shape(const std::string& s) {
  return !s.empty() && s.size() <= MAX_STRING && all_of(s, 0, [](char c) {
    return alpha_c(c) || digit_c(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// One or more lowercase letters or underscores, a colon, 8 to 16 lowercase hex digits.
bool hash_shape(const std::string& s) {
  // The first colon splits the text, so a second one lands in the hex part and fails there. For
  // file:0123abcd the colon is at 4 and n is 13 - 4 - 1 = 8, the shortest length allowed.
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!lower_c(s[i]) && s[i] != '_') return false;
  size_t n = s.size() - colon - 1;
  if (n < 8 || n > 16) return false;
  return all_of(s, colon + 1, [](char c) { return digit_c(c) || (c >= 'a' && c <= 'f'); });
}

// The empty check has to come before s[0] is read. Mode fails on its capital, f0 passes.
bool field_name_shape(const std::string& s) {
  return !s.empty() && s.size() <= 32 && lower_c(s[0]) &&
         all_of(s, 1, [](char c) { return lower_c(c) || digit_c(c) || c == '_'; });
}

bool key_shape(const std::string& s) {
  return !s.empty() && s.size() <= 48 &&
         all_of(s, 0, [](char c) { return alpha_c(c) || digit_c(c) || c == '_' || c == '.' || c == '-'; });
}

// A gid must begin with a lowercase letter: ax0 and line:1 pass, while Ax 0 fails, and so does a
// text that starts with a digit.
bool gid_shape(const std::string& s) {
  return !s.empty() && s.size() <= 64 && lower_c(s[0]) && all_of(s, 1, [](char c) {
    return lower_c(c) || digit_c(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// Rule for the event fields mode and operation, which have no closed list in ENUM_VALUES.
bool lower_shape(const std::string& s) {
  return !s.empty() && s.size() <= 48 && lower_c(s[0]) &&
         all_of(s, 1, [](char c) { return lower_c(c) || digit_c(c) || c == '_' || c == '.' || c == '-'; });
}

// Picks the fields whose value must satisfy hash_shape, by exact name or by ending. A new field
// ending in _hash or _variant gets that rule without an entry here; variant_count does not.
bool is_hash_field(const std::string& f) {
  static const Fields HASH = {"file", "panel", "session", "variant", "version", "active_panel", "document_hash"};
  return HASH.count(f) || core::ends_with(f, "_hash") || core::ends_with(f, "_variant");
}

// An integer JSON value (booleans are not integers) within ±limit.
std::optional<long long> int_within(const Json& v, long long lo, long long hi) {
  // Both bounds are inclusive and chosen by the caller: sanitize_event passes 0 as lo, the
  // snapshot leaves pass -MAX_INT. Floats give nothing; they are not converted.
  if (v.is_number_integer()) {
    long long n = v.get<long long>();
    if (n >= lo && n <= hi) return n;
  } else if (v.is_number_unsigned()) {
    unsigned long long n = v.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(hi) && static_cast<long long>(n) >= lo) return static_cast<long long>(n);
  }
  return std::nullopt;
}

// A scalar of the general rule: null and booleans, integers within
// ±MAX_INT, finite floats rounded to 6 places, token texts that the
// redaction leaves alone.
std::optional<Json> scalar(const Json& v, const Redact& redact) {
  if (v.is_null() || v.is_boolean()) return v;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (auto n = int_within(v, -MAX_INT, MAX_INT)) return Json(*n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return Json(core::round_places(d, 6));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The length and shape tests run first, so redact sees only short ASCII tokens. Comparing its
    // result with the input catches what a shape cannot, such as a user name that is a valid
    // token. The text is then refused, not replaced by its redacted form.
    if (core::utf8_code_points(s) <= MAX_STRING && token_shape(s) && redact(s) == s) return v;
  }
  return std::nullopt;
}

// Extends scalar to lists and two kinds of small object. An empty result travels up through the
// recursion, so one bad element refuses the whole field and, in sanitize_event, the whole event.
std::optional<Json> general(const Json& v, const Redact& redact, int depth) {
  // The field's own value is at depth 0 and each list or object around a value adds one. A number
  // inside six lists sits at depth 6 and passes; inside seven it is refused.
  if (depth > MAX_DEPTH) return std::nullopt;
  if (v.is_array()) {
    Json out = Json::array();
    size_t n = 0;
    for (const auto& e : v) {
      // A long list is shortened, not refused: 100 patches leave the first 64, and the elements
      // after those are not looked at.
      if (n++ >= MAX_LIST) break;
      auto c = general(e, redact, depth + 1);
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
    }
    return out;
  }
  if (v.is_object()) {
    static const Fields PATCH = {"gid", "prop", "domain"}, GEOMETRY = {"gid", "bbox", "anchor"};
    // all_in is true for an object with no keys, so the empty object needs its own refusal.
    if (v.empty()) return std::nullopt;
    auto all_in = [&](const Fields& keys) {
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!keys.count(it.key())) return false;
      return true;
    };
    // The keys must fit within one of the two sets. gid with prop passes and gid with bbox passes,
    // but prop with bbox fits neither.
    if (!all_in(PATCH) && !all_in(GEOMETRY)) return std::nullopt;
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "gid") {
        if (!it->is_string() || !gid_shape(it->get<std::string>())) return std::nullopt;
        out["gid"] = *it;
        continue;
      }
      auto c = general(*it, redact, depth + 1);
      if (!c) return std::nullopt;
      out[it.key()] = std::move(*c);
    }
    return out;
  }
  return scalar(v, redact);
}

// ------------------------------------------------------------ snapshot

enum class Leaf { Int, IntOrNull, Hash, Enum, Key, GidList, ClosedList, Scalar };

// Keyed by leaf name. leaf reads it with at, so a new ClosedList leaf needs an entry here; without
// one a list value throws, and sanitize_snapshot turns that into no snapshot at all.
const std::map<std::string, std::set<std::string>> CLOSED_LISTS = {
    {"completed_steps", {"done", "demo_import", "demo_move_legend", "demo_change_title"}},
    {"hint_seen_keys",
     {"multi_select", "problem_found", "panel_editable", "fast_edit_entered", "panel_layout_only", "layout_page_bounds"}}};

// Turns one raw value into its output value and never refuses. A missing key arrives as a null
// pointer, is read as JSON null and gets the default of its kind, just like a value of the wrong
// type.
Json leaf(const std::string& name, Leaf kind, const Json* raw, const Redact& redact) {
  static const Json NONE = nullptr;
  const Json& v = raw ? *raw : NONE;
  switch (kind) {
    case Leaf::Int:
      // A count defaults to 0, so an absent count and a real zero look the same in the result;
      // IntOrNull keeps them apart. A boolean also ends up as the default.
      if (auto n = int_within(v, -MAX_INT, MAX_INT)) return *n;
      return 0;
    case Leaf::IntOrNull:
      if (auto n = int_within(v, -MAX_INT, MAX_INT)) return *n;
      return nullptr;
    case Leaf::Hash:
      if (v.is_string() && hash_shape(v.get<std::string>())) return v;
      return nullptr;
    case Leaf::Enum: {
      // The same table serves the events. A name without an entry gives null for any value, so an
      // Enum leaf needs a row in ENUM_VALUES.
      auto it = ENUM_VALUES.find(name);
      if (v.is_string() && it != ENUM_VALUES.end() && it->second.count(v.get<std::string>())) return v;
      return nullptr;
    }
    case Leaf::Key:
      if (v.is_string() && key_shape(v.get<std::string>())) return v;
      return nullptr;
    case Leaf::GidList: {
      Json out = Json::array();
      if (!v.is_array()) return out;
      size_t n = 0;
      for (const auto& e : v) {
        // n counts elements looked at, not kept: if ten of the first 64 fail, the result has 54
        // even when more follow.
        if (n++ >= MAX_LIST) break;
        if (e.is_string() && gid_shape(e.get<std::string>()) && redact(e.get<std::string>()) == e.get<std::string>())
          out.push_back(e);
      }
      return out;
    }
    case Leaf::ClosedList: {
      Json out = Json::array();
      if (!v.is_array()) return out;
      const auto& allowed = CLOSED_LISTS.at(name);
      size_t n = 0;
      for (const auto& e : v) {
        if (n++ >= MAX_LIST) break;
        if (e.is_string() && allowed.count(e.get<std::string>())) out.push_back(e);
      }
      return out;
    }
    case Leaf::Scalar:
      // Not limited to booleans: 1.5 or a short token passes too, while a text with a blank
      // becomes null.
      if (auto s = scalar(v, redact)) return *s;
      return nullptr;
  }
  return nullptr;
}

// One entry of the output shape. With children it is a section and pull does not read kind; a
// section declared with no children would be treated as a Scalar leaf.
struct Node {
  std::string name;
  Leaf kind = Leaf::Scalar;
  std::vector<Node> children;  // a section when not empty
};

Node L(std::string n, Leaf k) { return Node{std::move(n), k, {}}; }
Node S(std::string n, std::vector<Node> c) { return Node{std::move(n), Leaf::Scalar, std::move(c)}; }

// Walks the shape, not the input. The output keys and their order therefore come from the table,
// and input keys the table does not name are dropped.
Json pull(const std::vector<Node>& shape, const Json& raw, const Redact& redact) {
  static const Json EMPTY = Json::object();
  // A section sent as a text or a list is read as an empty object: history given as bad still
  // yields past 0 and txn_label_key null.
  const Json& src = raw.is_object() ? raw : EMPTY;
  Json out = Json::object();
  for (const auto& node : shape) {
    auto it = src.find(node.name);
    const Json* v = it == src.end() ? nullptr : &*it;
    // An absent section recurses too, over an empty object, so that its leaves get their defaults.
    if (!node.children.empty()) out[node.name] = pull(node.children, v ? *v : EMPTY, redact);
    else out[node.name] = leaf(node.name, node.kind, v, redact);
  }
  return out;
}

const std::vector<Node>& panel_shape() {
  static const std::vector<Node> shape = {
      L("panel", Leaf::Hash),
      L("file", Leaf::Hash),
      L("kind", Leaf::Enum),
      L("override_count", Leaf::Int),
      L("document_variant", Leaf::Hash),
      L("display_variant", Leaf::Hash),
      L("authority_variant", Leaf::Hash),
      L("display_exact", Leaf::Scalar),
      L("exact_manifest_available", Leaf::Scalar),
      L("render_status", Leaf::Enum),
      L("stale", Leaf::Scalar),
      L("element_count", Leaf::Int),
      L("preview_mode", Leaf::Enum),
      L("preview_reason", Leaf::Enum),
      L("preview_svg_bytes", Leaf::Int),
      L("estimated_primitives", Leaf::IntOrNull),
      L("estimated_nodes", Leaf::IntOrNull),
      L("rasterized_artist_count", Leaf::Int),
      L("svg_resident", Leaf::Scalar),
      L("svg_evicted", Leaf::Scalar)};
  return shape;
}

// The order here is the key order of the result. The panels list is not in the table because a
// Node describes a single value or a section, not a list of records; sanitize_snapshot adds it
// last.
const std::vector<Node>& snapshot_shape() {
  static const std::vector<Node> shape = {
      L("schema_version", Leaf::Int),
      L("session_ms", Leaf::Int),
      S("document", {L("document_hash", Leaf::Hash), L("object_count", Leaf::Int), L("panel_count", Leaf::Int),
                     L("canvas_count", Leaf::Int),
                     S("history", {L("past", Leaf::Int), L("future", Leaf::Int), L("txn_open", Leaf::Scalar),
                                   L("txn_label_key", Leaf::Key)})}),
      S("selection", {L("active_panel", Leaf::Hash), L("selection_kind", Leaf::Enum), L("element_count", Leaf::Int),
                      L("element_gids", Leaf::GidList), L("object_count", Leaf::Int)}),
      S("preview", {L("active_sessions", Leaf::Int), L("settled", Leaf::Scalar), L("history_mode", Leaf::Enum)}),
      S("onboarding", {L("status", Leaf::Enum), L("flow_version", Leaf::Int), L("completed_steps", Leaf::ClosedList),
                       L("welcome_seen", Leaf::Scalar), L("hint_seen_keys", Leaf::ClosedList)}),
      S("preview_memory", {L("resident_svg_bytes", Leaf::Int), L("resident_svg_count", Leaf::Int),
                           L("vector_panel_count", Leaf::Int), L("hybrid_panel_count", Leaf::Int),
                           L("raster_panel_count", Leaf::Int), L("evicted_panel_count", Leaf::Int),
                           L("budget_per_file", Leaf::Int), L("budget_global", Leaf::Int)})};
  return shape;
}

// -------------------------------------------------------------- detail

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// Guards numbers that are copied into the detail as they are. NaN and the infinities fail, since
// JSON cannot express them.
bool finite_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// Copies arbitrary JSON within limits on depth, node count, width and text length. budget is
// shared by the whole walk, so it is spent in reading order and what follows its end turns into
// null. With budget 2, the list 1, 2, 3 comes out as 1, null, null: the list itself takes one node
// and its first element the other.
Json bounded(const Json& v, size_t& budget, int depth) {
  if (budget == 0 || depth > DETAIL_MAX_DEPTH) return nullptr;
  --budget;
  if (v.is_string()) return cut(v.get<std::string>(), DETAIL_MAX_MESSAGE);
  if (v.is_number()) return finite_number(v) ? v : Json(nullptr);
  if (v.is_array()) {
    Json out = Json::array();
    size_t n = 0;
    for (const auto& e : v) {
      if (n++ >= 200) break;
      out.push_back(bounded(e, budget, depth + 1));
    }
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    size_t n = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (n++ >= 64) break;
      // Keys are cut as well. Two long keys that become equal share one slot, and the later value
      // stays.
      out[cut(it.key(), 64)] = bounded(*it, budget, depth + 1);
    }
    return out;
  }
  return v;
}

// nodes is taken by value, so each call starts with a full budget of its own.
Json bounded_copy(const Json& v, size_t nodes) { return bounded(v, nodes, 0); }

// Keeps the end of the list. Entries that are not objects are skipped after the window is chosen,
// so the result can hold fewer than keep records.
Json record_list(const Json& raw, size_t keep, const std::set<std::string>& levels) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  // 50 records with keep 40 start at 10. Comparing first avoids an unsigned wrap on short lists.
  size_t from = raw.size() > keep ? raw.size() - keep : 0;
  for (size_t i = from; i < raw.size(); ++i) {
    const Json& e = raw[i];
    if (!e.is_object()) continue;
    Json r = Json::object();
    r["t"] = e.contains("t") && finite_number(e["t"]) ? e["t"] : Json(nullptr);
    std::string level = "error";
    for (const char* k : {"level", "kind"})
      if (e.contains(k)) {
        if (e[k].is_string() && levels.count(e[k].get<std::string>())) level = e[k].get<std::string>();
        // The first key present decides, even when its value is not in levels: a level of debug
        // leaves the default error, and kind is not consulted.
        break;
      }
    r["level"] = level;
    // A missing message becomes the empty text, a missing stack becomes null.
    r["message"] = e.contains("message") && e["message"].is_string() ? cut(e["message"].get<std::string>(), DETAIL_MAX_MESSAGE) : "";
    r["stack"] = e.contains("stack") && e["stack"].is_string() ? Json(cut(e["stack"].get<std::string>(), DETAIL_MAX_STACK))
                                                                 : Json(nullptr);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Both lists must stay above ENUM_VALUES, which copies them during static initialisation; within
// one source file that runs in order of definition.
const std::vector<std::string> PREVIEW_MODES = {"vector", "hybrid", "raster"};
const std::vector<std::string> PREVIEW_REASONS = {"normal", "complexity_budget", "svg_hard_limit", "fallback"};

// Being listed permits a field but does not require it. sanitize_event picks the check for a value
// from the field's name alone, so a name follows the same rule in each event that lists it.
const std::map<std::string, std::set<std::string>> EVENT_FIELDS = {
    {"align.blocked", {"authority_variant", "display_variant", "document_variant", "mode", "panel", "reason"}},
    {"align.commit",
     {"authority_variant", "display_variant", "document_variant", "exact_authority", "input_geometry", "mode",
      "move_count", "output_geometry", "panel", "patch_count", "selected_count"}},
    {"align.noop", {"mode", "panel", "reason"}},
    {"align.request",
     {"authority_variant", "display_variant", "document_variant", "exact_authority", "input_geometry", "mode", "panel",
      "selected_count"}},
    {"authority.ready", {"authority_variant", "document_variant", "panel"}},
    {"authority.unavailable", {"authority_variant", "document_variant", "panel"}},
    {"axes.drag.begin",
     {"anchor_from_document", "authority_variant", "display_variant", "document_variant", "exact_authority", "gid",
      "panel", "prop"}},
    {"axes.drag.commit",
     {"authority_variant", "document_variant", "exact_authority", "gid", "panel", "patch_count", "prop"}},
    {"diagnostics.export", {"panel_count", "trace_count"}},
    {"display.source_changed",
     {"authority_variant", "display_variant", "document_variant", "exact", "file", "panel", "render_status", "stale"}},
    {"document.commit",
     {"document_hash_after", "document_hash_before", "future_count", "label_key", "past_count", "patch_count",
      "patches", "txn_open"}},
    {"element.drag.begin",
     {"anchor_from_document", "authority_variant", "display_variant", "document_variant", "exact_authority", "gid",
      "panel", "prop"}},
    {"element.drag.cancel", {"cancelled", "gid", "panel"}},
    {"element.drag.commit",
     {"authority_variant", "document_variant", "exact_authority", "gid", "panel", "patch_count", "prop"}},
    {"invariant.violation",
     {"authority_variant", "display_variant", "document_variant", "kind", "operation", "panel"}},
    {"layout_version.restore.complete",
     {"auto_backup_created", "document_hash_after", "document_hash_before", "future_count", "past_count", "version"}},
    {"layout_version.restore.request", {"document_hash", "future_count", "past_count", "version"}},
    {"layout_version.save", {"auto", "document_hash", "version"}},
    {"preview.begin", {"history_mode", "panel", "render_variant", "session"}},
    {"preview.cancel", {"duration_ms", "panel", "reason", "session"}},
    {"preview.commit", {"await_variant", "panel", "patch_count", "render_variant", "session"}},
    {"preview.retire", {"duration_ms", "panel", "reason", "session"}},
    {"redo.complete",
     {"document_hash_after", "document_hash_before", "future_count", "label_key", "ok", "past_count"}},
    {"redo.request", {"future_count", "past_count", "txn_open"}},
    {"render.error", {"code", "duration_ms", "file", "variant"}},
    {"render.request", {"file", "policy", "preview_dpi", "variant"}},
    {"render.stale", {"file", "variant_count"}},
    {"render.success", {"duration_ms", "element_count", "file", "rev", "size_mm", "variant", "warning_count"}},
    {"render.svg_evicted", {"bytes", "file", "scope", "variant"}},
    {"resize.begin",
     {"anchor_from_document", "authority_variant", "display_variant", "document_variant", "exact_authority", "gid",
      "panel", "prop"}},
    {"resize.commit", {"authority_variant", "document_variant", "exact_authority", "gid", "panel", "patch_count", "prop"}},
    {"selection.changed", {"object_count", "panel", "selected_count", "selected_gids", "selection_kind"}},
    {"transaction.begin", {"label_key", "replaced_open_txn"}},
    {"transaction.cancel", {"label_key", "patch_count"}},
    {"transaction.end", {"document_hash_after", "label_key", "past_count", "patch_count"}},
    {"ui.unexpected_error", {"error_name", "message_hash", "source"}},
    {"undo.complete",
     {"document_hash_after", "document_hash_before", "future_count", "label_key", "ok", "past_count"}},
    {"undo.request", {"future_count", "past_count", "txn_open"}},
};

// Derived from EVENT_FIELDS, so a new event type is added in one place. It has to come after that
// table because it reads it at static initialisation.
const std::set<std::string> EVENT_TYPES = [] {
  std::set<std::string> t;
  for (const auto& [k, v] : EVENT_FIELDS) t.insert(k);
  return t;
}();

// Keyed by field name only, so a row is the union for its users: kind covers both snapshot panels
// and invariant.violation, and reason serves the align and preview events alike.
const std::map<std::string, std::set<std::string>> ENUM_VALUES = {
    {"preview_mode", {PREVIEW_MODES.begin(), PREVIEW_MODES.end()}},
    {"preview_reason", {PREVIEW_REASONS.begin(), PREVIEW_REASONS.end()}},
    {"policy", {"none", "sync", "defer", "immediate"}},
    {"render_status", {"idle", "error", "ready", "rendering"}},
    {"selection_kind", {"none", "mixed", "object", "element"}},
    {"history_mode", {"gesture", "granular"}},
    {"status", {"active", "paused", "skipped", "completed", "not_started"}},
    {"source", {"boundary", "engine_500", "window_error", "unhandled_rejection"}},
    {"error_name",
     {"Error", "other", "URIError", "EvalError", "TypeError", "AbortError", "RangeError", "SyntaxError",
      "DOMException", "ReferenceError"}},
    {"kind",
     {"image", "runtime", "unknown", "matplotlib", "geometry_authority_mismatch", "preview_session_survived_commit",
      "document_display_variant_diverged", "undo_complete_but_authority_stale",
      "selected_gid_missing_from_exact_manifest", "standalone_action_inside_unrelated_transaction"}},
    {"reason",
     {"reset", "committed", "no_manifest", "panel_missing", "pointer_cancel", "authority_stale", "empty_selection",
      "authority_failed", "nothing_to_write", "authority_swapped", "no_geometry_change", "authority_unavailable"}},
};

// Builds a new object and leaves raw alone. Any exception, including one thrown by redact, counts
// as a refusal.
std::optional<Json> sanitize_event(const Json& raw, const Redact& redact) {
  try {
    if (!raw.is_object()) return std::nullopt;
    auto type = raw.find("type");
    if (type == raw.end() || !type->is_string()) return std::nullopt;
    auto allowed = EVENT_FIELDS.find(type->get<std::string>());
    if (allowed == EVENT_FIELDS.end()) return std::nullopt;
    Json out = Json::object();
    // A missing, boolean, negative or too large value refuses the event. Writing these keys before
    // the loop below puts them first whatever the input order.
    for (const auto& [key, hi] : {std::pair<const char*, long long>{"seq", MAX_INT}, {"ts", MAX_TIMESTAMP}, {"t_ms", MAX_INT}}) {
      auto it = raw.find(key);
      if (it == raw.end()) return std::nullopt;
      auto n = int_within(*it, 0, hi);
      if (!n) return std::nullopt;
      out[key] = *n;
    }
    out["type"] = *type;
    size_t fields = 0;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      const std::string& key = it.key();
      if (key == "seq" || key == "ts" || key == "t_ms" || key == "type") continue;
      // A field outside the type's row refuses the event and is not merely left out: file on
      // align.noop loses the whole event.
      if (++fields > MAX_FIELDS || !field_name_shape(key) || !allowed->second.count(key)) return std::nullopt;
      const Json& v = it.value();
      if (is_hash_field(key)) {
        // Null passes here and under the general rule, but not for enum, mode or operation fields,
        // which must be texts.
        if (!v.is_null() && !(v.is_string() && hash_shape(v.get<std::string>()))) return std::nullopt;
        out[key] = v;
      } else if (auto e = ENUM_VALUES.find(key); e != ENUM_VALUES.end()) {
        if (!v.is_string() || !e->second.count(v.get<std::string>())) return std::nullopt;
        out[key] = v;
      } else if (key == "mode" || key == "operation") {
        if (!v.is_string() || !lower_shape(v.get<std::string>()) || redact(v.get<std::string>()) != v.get<std::string>())
          return std::nullopt;
        out[key] = v;
      } else {
        // Counts, flags, patches and geometry end up here. So does an event's own gid field, which
        // is judged as a token; gid_shape applies to a gid inside an object.
        auto c = general(v, redact, 0);
        if (!c) return std::nullopt;
        out[key] = std::move(*c);
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// The window is taken before the checks, so a refused event is not replaced by an older one. With
// 301 events, from is 1. A value that is not a list gives an empty trace with truncated false.
Trace sanitize_trace(const Json& raw, const Redact& redact) {
  Trace t;
  if (!raw.is_array()) return t;
  size_t from = 0;
  if (raw.size() > MAX_EVENTS) {
    from = raw.size() - MAX_EVENTS;
    t.truncated = true;
  }
  for (size_t i = from; i < raw.size(); ++i) {
    auto e = sanitize_event(raw[i], redact);
    if (e) t.events.push_back(std::move(*e));
    else t.truncated = true;
  }
  return t;
}

std::optional<Json> sanitize_snapshot(const Json& raw, const Redact& redact) {
  if (!raw.is_object()) return std::nullopt;
  try {
    Json out = pull(snapshot_shape(), raw, redact);
    Json panels = Json::array();
    auto it = raw.find("panels");
    if (it != raw.end() && it->is_array()) {
      size_t n = 0;
      for (const auto& p : *it) {
        if (n++ >= MAX_PANELS) break;
        // An element that is not an object still yields a record of defaults, so the output has
        // one entry per input element up to the limit.
        panels.push_back(pull(panel_shape(), p, redact));
      }
    }
    // Set even when the input has no panels list; the value is then an empty list.
    out["panels"] = std::move(panels);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Writes the events as given and checks nothing, so sanitising has to happen before the call. The
// last line ends in a newline too, and no events give an empty text.
std::string trace_to_jsonl(const Json& events) {
  std::string out;
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Compact;
  for (const auto& e : events) {
    out += core::dump_json(e, o);
    out += '\n';
  }
  return out;
}

Json sanitize_detail(const Json& raw) {
  // Declared outside the try, so after an exception the sections already finished are returned and
  // the later ones are missing.
  Json out = Json::object();
  try {
    if (!raw.is_object()) return out;
    // console and errors are present for any object input, as empty lists if need be. display and
    // shell appear only when they were sent as objects.
    out["console"] = record_list(raw.contains("console") ? raw["console"] : Json(), DETAIL_MAX_CONSOLE, {"error", "warn"});
    out["errors"] = record_list(raw.contains("errors") ? raw["errors"] : Json(), DETAIL_MAX_ERRORS,
                                {"error", "unhandledrejection"});
    if (raw.contains("display") && raw["display"].is_object()) {
      const Json& d = raw["display"];
      Json o = Json::object();
      for (const char* k : {"language", "theme", "resolved_theme"})
        if (d.contains(k) && d[k].is_string()) o[k] = cut(d[k].get<std::string>(), DETAIL_MAX_SHORT);
      if (d.contains("languages") && d["languages"].is_array()) {
        Json langs = Json::array();
        size_t n = 0;
        for (const auto& l : d["languages"]) {
          // The limit counts entries looked at, so one that is not a text still uses up a place.
          if (n++ >= 8) break;
          if (l.is_string()) langs.push_back(cut(l.get<std::string>(), 32));
        }
        o["languages"] = std::move(langs);
      }
      for (const char* k : {"device_pixel_ratio", "window_width", "window_height", "screen_width", "screen_height",
                            "screen_avail_width", "screen_avail_height", "color_depth", "visual_viewport_scale"})
        if (d.contains(k) && finite_number(d[k])) o[k] = d[k];
      out["display"] = std::move(o);
    }
    if (raw.contains("shell") && raw["shell"].is_object()) {
      const Json& s = raw["shell"];
      Json o = Json::object();
      for (const char* k : {"app_version", "framework_version", "webview_version", "user_agent", "platform"})
        if (s.contains(k) && s[k].is_string()) o[k] = cut(s[k].get<std::string>(), DETAIL_MAX_SHORT);
      if (s.contains("desktop") && s["desktop"].is_boolean()) o["desktop"] = s["desktop"];
      // Its structure is not checked, only its size: at most 200 nodes are copied.
      if (s.contains("update")) o["update"] = bounded_copy(s["update"], 200);
      out["shell"] = std::move(o);
    }
    Json overrides = Json::array();
    size_t beyond = 0;
    if (raw.contains("overrides") && raw["overrides"].is_array()) {
      const Json& list = raw["overrides"];
      // Counts by position before the entries are examined: five entries with room for three give
      // 2. A non-object among the first three is skipped below and not counted.
      if (list.size() > DETAIL_MAX_OVERRIDE_PANELS) beyond = list.size() - DETAIL_MAX_OVERRIDE_PANELS;
      for (size_t i = 0; i < list.size() && i < DETAIL_MAX_OVERRIDE_PANELS; ++i) {
        const Json& p = list[i];
        if (!p.is_object()) continue;
        Json o = Json::object();
        auto text = [&](const char* k, size_t n) {
          return p.contains(k) && p[k].is_string() ? Json(cut(p[k].get<std::string>(), n)) : Json(nullptr);
        };
        o["panel"] = text("panel", 200);
        o["kind"] = text("kind", 32);
        o["script"] = text("script", 300);
        Json entries = Json::array();
        if (p.contains("overrides") && p["overrides"].is_array()) {
          size_t n = 0;
          for (const auto& e : p["overrides"]) {
            if (n++ >= DETAIL_MAX_OVERRIDES) break;
            // 20000 / 400 + 20 = 70 nodes for one entry. The budget is new each time, so a large
            // entry cannot use up the share of the next.
            entries.push_back(bounded_copy(e, DETAIL_MAX_JSON_NODES / DETAIL_MAX_OVERRIDES + 20));
          }
        }
        o["overrides"] = std::move(entries);
        overrides.push_back(std::move(o));
      }
    }
    out["overrides"] = std::move(overrides);
    long long omitted = static_cast<long long>(beyond);
    if (raw.contains("overrides_omitted")) {
      // Adds what the sender reports as already left out; zero, negative or non-integer values add
      // nothing. The bound 1LL << 62 keeps the addition within long long.
      if (auto n = int_within(raw["overrides_omitted"], 1, 1LL << 62)) omitted += *n;
    }
    // The reported total stops at 1000. Two beyond the limit plus two reported give 4.
    out["overrides_omitted"] = std::min<long long>(omitted, 1000);
    Json truncated = Json::array();
    if (raw.contains("client_truncated") && raw["client_truncated"].is_array()) {
      size_t n = 0;
      for (const auto& t : raw["client_truncated"]) {
        if (n++ >= 8) break;
        if (t.is_string()) truncated.push_back(cut(t.get<std::string>(), 40));
      }
    }
    out["client_truncated"] = std::move(truncated);
  } catch (...) {
  }
  return out;
}

}  // namespace quorvel::diagnostics_frontend
