/*
 * Cuts tool results down towards a byte budget, measured on the compact JSON of the whole result,
 * not on its text alone. fit_inline_budget goes in stages: whole fields in a set order, then all
 * but the handle keys, then the text. fit_error_budget and fit_apply_error_budget shorten long
 * fields first, rebuild the text from what remains, and drop fields if that was not enough. A
 * result that fits is left untouched; otherwise "elided" in the structured content records what
 * was cut.
 */
#include "quorvel_mcp/budgets.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace quorvel::mcp::budgets {

namespace {

// Earlier steps are given up first. The size is checked between steps, not between the paths of
// one step, so the preview image and its manifest go together.
const std::vector<std::vector<std::string>> INLINE_ELISION_STEPS = {
    {"svg"},
    {"manifest"},
    {"preview_png_base64", "preview_png_manifest"},
    {"preflight.warnings", "preflight.suggestions", "preflight.not_verifiable"},
    {"preflight.errors"}};
// The top-level keys that survive the second stage. "elided" has to be among them, because that
// stage writes to it while erasing.
const std::set<std::string> HANDLE_ONLY_KEYS = {
    "ok", "cost", "stem", "entry", "elided", "reused", "script", "applied", "profile", "project", "restored",
    "canvas_ui", "preflight", "patch_hash", "run_config", "session_id", "warning_count", "rejected_count",
    "render_revision", "evicted_sessions", "contract_released", "preview_png_error", "worker_generation",
    "canonical_patch_count"};
const std::set<std::string> HANDLE_PREFLIGHT_KEYS = {"counts", "blocking", "needs_confirm", "detailed_text", "code", "error"};
// Fields are shortened in this order, with recovery and error at the end because human_error
// builds the text from them. Fields not listed here come after these.
const std::vector<std::string> ERROR_ELISION_ORDER = {"traceback", "missing_input", "dependency_preparation",
                                                      "confirmation", "environment", "arguments", "explicit",
                                                      "recovery", "error"};
// fit_error_budget neither shortens nor drops these keys. "elided" is needed here because the drop
// loop adds to its list.
const std::set<std::string> ERROR_PROTECTED_KEYS = {"ok", "code", "input", "elided", "capability", "requirements"};

// Cuts to at most n bytes without splitting a character.
std::string utf8_prefix(const std::string& s, size_t n) {
  // Equality returns here too, so s[n] below stays within the string.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // For "a" followed by a three-byte character, n = 3 falls on a continuation byte, steps back to
  // 1 and keeps just "a".
  return s.substr(0, n);
}
// Moves the start forward past continuation bytes, so the result may be up to three bytes shorter
// than n for valid UTF-8.
std::string utf8_suffix(const std::string& s, size_t n) {
  if (n >= s.size()) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Takes a dotted path apart one level at a time, so "preflight.warnings" erases warnings inside
// preflight. It returns true only when something was erased, and creates no missing parent on the
// way.
bool remove_path(Json& obj, const std::string& path) {
  size_t dot = path.find('.');
  if (dot == std::string::npos) {
    if (!obj.is_object() || !obj.contains(path)) return false;
    obj.erase(path);
    return true;
  }
  std::string head = path.substr(0, dot);
  if (!obj.is_object() || !obj.contains(head) || !obj[head].is_object()) return false;
  return remove_path(obj[head], path.substr(dot + 1));
}

// The structured content, to be held while the text beside it is rewritten:
// "content" is made present first, so that writing it later adds no member
// to `result` (which would move the one returned here).
Json& structured_beside_text(Json& result) {
  if (!result.contains("content")) result["content"] = Json::array();
  return result["structuredContent"];
}

// Replaces the whole content array, so items of other kinds do not survive.
void set_text(Json& result, const std::string& text) {
  result["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
}

// Extends the first item when it is text and leaves the others alone; otherwise the note replaces
// the content.
void append_text(Json& result, const std::string& note) {
  Json& c = result["content"];
  if (c.is_array() && !c.empty() && c[0].is_object() && c[0].contains("text") && c[0]["text"].is_string())
    c[0]["text"] = c[0]["text"].get<std::string>() + "\n" + note;
  else
    set_text(result, note);
}

// Joins the text items into one, then cuts off as many bytes as the result is over budget and
// measures again. Escaping can make a character longer in JSON but not shorter, so a cut of 300
// text bytes frees at least 300. Empty text ends the loop, since nothing is left to cut.
void shrink_content(Json& result, size_t budget) {
  std::string text;
  const Json& c = result["content"];
  if (c.is_array())
    for (const auto& item : c)
      if (item.is_object() && item.contains("text") && item["text"].is_string())
        text += (text.empty() ? "" : "\n") + item["text"].get<std::string>();
  for (int round = 0; round < 8; ++round) {
    set_text(result, text + "\n" + CONTENT_TRUNCATED_MARKER);
    size_t size = serialized_bytes(result);
    if (size <= budget || text.empty()) return;
    size_t excess = size - budget;
    text = utf8_prefix(text, text.size() > excess ? text.size() - excess : 0);
  }
  set_text(result, CONTENT_TRUNCATED_MARKER);
}

}  // namespace

size_t serialized_bytes(const Json& value) { return core::dump_compact(value).size(); }

std::string human_error(const Json& payload) {
  std::string text = core::json_str(payload, "error");
  const Json& r = core::json_at(payload, "recovery");
  if (r.is_string()) {
    std::string t = core::json_str(payload, "recovery");
    bool blank = t.find_first_not_of(" \t\r\n") == std::string::npos;
    // A recovery hint that the error text already contains is not repeated, and a blank one is
    // ignored.
    if (!blank && text.find(t) == std::string::npos) text += "\n下一步：" + t;
  } else if (r.is_array() && !r.empty()) {
    text += "\n恢复步骤：";
    for (const auto& item : r) text += "\n- " + (item.is_string() ? item.get<std::string>() : item.dump());
  }
  return text;
}

// Keeps both ends and drops the middle. With keep = 256, a text of 512 bytes is unchanged, while
// one of 600 ASCII bytes loses 88 and gains the marker.
std::string bounded_error_text(const std::string& text, size_t keep) {
  if (text.size() <= 2 * keep) return text;
  return utf8_prefix(text, keep) + "…（诊断已截断）…" + utf8_suffix(text, keep);
}

void fit_inline_budget(Json& result, size_t budget) {
  if (!result.contains("structuredContent") || !result["structuredContent"].is_object()) return;
  const size_t before = serialized_bytes(result);
  if (before <= budget) return;
  Json& sc = structured_beside_text(result);
  Json fields = Json::array();
  if (sc.contains("elided") && sc["elided"].is_object() && sc["elided"].contains("fields"))
    fields = sc["elided"]["fields"];
  for (const auto& step : INLINE_ELISION_STEPS) {
    for (const auto& path : step)
      if (remove_path(sc, path)) fields.push_back(path);
    // The reserve leaves room for the "elided" object and the note, both added later, so removal
    // may go on although the result already fits.
    if (serialized_bytes(result) + INLINE_ELISION_RESERVE_BYTES <= budget) break;
  }
  // final_bytes starts as the budget so that the member already takes up space in the measurements
  // below; the last loop puts in the real size.
  sc["elided"] = Json{{"fields", fields},
                      {"reason", "inline_budget"},
                      {"inline_bytes", before},
                      {"budget_bytes", budget},
                      {"host_cap_bytes", HOST_EVENT_RESULT_CAP_BYTES},
                      {"fetch_with", "quorvel_session_state"},
                      {"final_bytes", budget}};
  std::string names;
  for (const auto& f : fields) names += (names.empty() ? "" : "、") + f.get<std::string>();
  append_text(result, "! 结果 " + std::to_string(static_cast<long long>(std::llround(before / 1024.0))) +
                          " KiB 超过本次回执预算（" + std::to_string(budget / 1024) + " KiB），已省略 " +
                          (names.empty() ? std::string("（无可省字段）") : names) +
                          "；内嵌画布会自己经 quorvel_session_state 取全量，模型要逐元素 gid 时也调它。");
  // Second stage, when the named fields were not enough: every top-level key outside the handle
  // set goes.
  if (serialized_bytes(result) > budget) {
    // Names are collected first because erasing during the iteration would invalidate the
    // iterator. Sorting makes the recorded order independent of the object's own.
    std::vector<std::string> removed;
    for (auto it = sc.begin(); it != sc.end(); ++it)
      if (!HANDLE_ONLY_KEYS.count(it.key())) removed.push_back(it.key());
    std::sort(removed.begin(), removed.end());
    for (const auto& k : removed) {
      sc.erase(k);
      sc["elided"]["fields"].push_back(k);
    }
    // preflight itself is a handle key, so it stays but is thinned to its own short list.
    if (sc.contains("preflight") && sc["preflight"].is_object()) {
      std::vector<std::string> drop;
      for (auto it = sc["preflight"].begin(); it != sc["preflight"].end(); ++it)
        if (!HANDLE_PREFLIGHT_KEYS.count(it.key())) drop.push_back(it.key());
      for (const auto& k : drop) sc["preflight"].erase(k);
    }
    sc["elided"]["handle_only"] = true;
  }
  if (serialized_bytes(result) > budget) {
    // Set before the cut, so that its bytes are counted in the budget.
    sc["elided"]["content_truncated"] = true;
    shrink_content(result, budget);
  }
  // Writing the size can change the size. If final_bytes holds 10000 and the result measures 9500,
  // storing 9500 saves a digit, the next pass measures and stores 9499, and the one after finds
  // them equal.
  for (int i = 0; i < 4; ++i) {
    size_t size = serialized_bytes(result);
    if (result["structuredContent"]["elided"]["final_bytes"] == Json(size)) break;
    result["structuredContent"]["elided"]["final_bytes"] = size;
  }
}

namespace {

// Shortens one field of an error payload; whether it changed.
bool shorten(Json& sc, const std::string& key, Json& counts, size_t keep, bool shorten_items) {
  // Strings keep both ends, arrays a sample of their first items, and other kinds are erased
  // whole.
  Json& v = sc[key];
  if (v.is_string()) {
    v = bounded_error_text(v.get<std::string>(), keep);
  } else if (v.is_array()) {
    // Keeps the full length: an array of 10 records 10 here though at most 3 items remain. The
    // sample then loses items from its end until it is within the threshold, down to an empty
    // array if need be.
    counts[key] = v.size();
    Json sample = Json::array();
    for (size_t i = 0; i < v.size() && i < 3; ++i) {
      Json item = v[i];
      if (shorten_items && item.is_string() && serialized_bytes(item) > FIELD_THRESHOLD_BYTES)
        item = bounded_error_text(item.get<std::string>(), 64);
      sample.push_back(item);
    }
    while (!sample.empty() && serialized_bytes(sample) > FIELD_THRESHOLD_BYTES) sample.erase(sample.size() - 1);
    v = sample;
  } else {
    sc.erase(key);
  }
  return true;
}

}  // namespace

void fit_error_budget(Json& result, size_t budget) {
  if (serialized_bytes(result) <= budget) return;
  Json& sc = structured_beside_text(result);
  std::vector<std::string> order;
  for (const auto& k : ERROR_ELISION_ORDER)
    if (sc.contains(k)) order.push_back(k);
  for (auto it = sc.begin(); it != sc.end(); ++it)
    if (!ERROR_PROTECTED_KEYS.count(it.key()) &&
        std::find(ERROR_ELISION_ORDER.begin(), ERROR_ELISION_ORDER.end(), it.key()) == ERROR_ELISION_ORDER.end())
      order.push_back(it.key());
  Json fields = Json::array(), counts = Json::object();
  for (const auto& k : order) {
    // Checked before each field, so fields later in the order stay whole once there is room. Those
    // at or under the threshold are passed over.
    if (serialized_bytes(result) + INLINE_ELISION_RESERVE_BYTES <= budget) break;
    if (!sc.contains(k) || serialized_bytes(sc[k]) <= FIELD_THRESHOLD_BYTES) continue;
    shorten(sc, k, counts, 256, false);
    fields.push_back(k);
    // The text repeats error and recovery, so it is rebuilt at once; otherwise the next size check
    // would count the old, longer text.
    set_text(result, human_error(sc));
  }
  sc["elided"] = Json{{"fields", fields}, {"counts", counts}, {"reason", "error_budget"}, {"budget_bytes", budget},
                      {"diagnostics_unavailable", true}};
  const std::string note = "\n! 错误诊断已截断或省略（完整诊断未保留）；结局与要用户决定的事见 code / requirements。";
  set_text(result, human_error(sc) + note);
  // Still too large: drops everything but the protected keys and the two fields the text is built
  // from.
  if (serialized_bytes(result) > budget) {
    std::vector<std::string> drop;
    for (auto it = sc.begin(); it != sc.end(); ++it)
      if (!ERROR_PROTECTED_KEYS.count(it.key()) && it.key() != "error" && it.key() != "recovery") drop.push_back(it.key());
    for (const auto& k : drop) {
      sc.erase(k);
      // A field shortened in the first pass is already listed and must not appear twice.
      if (std::find(sc["elided"]["fields"].begin(), sc["elided"]["fields"].end(), Json(k)) == sc["elided"]["fields"].end())
        sc["elided"]["fields"].push_back(k);
    }
    set_text(result, human_error(sc) + note);
  }
}

void fit_apply_error_budget(Json& result) {
  const size_t budget = APPLY_SUMMARY_BUDGET_BYTES;
  if (serialized_bytes(result) <= budget) return;
  Json& sc = structured_beside_text(result);
  Json fields = Json::array(), counts = Json::object();
  std::vector<std::string> keys;
  // The keys are copied because shorten may erase members while the loop below runs.
  for (auto it = sc.begin(); it != sc.end(); ++it)
    if (it.key() != "ok" && it.key() != "code") keys.push_back(it.key());
  // Unlike fit_error_budget, this does not stop once the result fits: every field over the
  // threshold is shortened, and long strings inside arrays are cut to 64 bytes at each end.
  for (const auto& k : keys) {
    if (serialized_bytes(sc[k]) <= FIELD_THRESHOLD_BYTES) continue;
    shorten(sc, k, counts, 256, true);
    fields.push_back(k);
  }
  sc["elided"] = Json{{"fields", fields}, {"counts", counts}, {"reason", "summary_error_budget"}, {"budget_bytes", budget},
                      {"diagnostics_unavailable", true}};
  const std::string note = "\n! 错误诊断已截断或省略，完整错误诊断未保留；已有会话的当前图态仍用 quorvel_session_state 读取。";
  set_text(result, human_error(sc) + note);
  if (serialized_bytes(result) > budget) {
    // Narrower than ERROR_PROTECTED_KEYS: input, capability and requirements are dropped here as
    // well.
    static const std::set<std::string> keep = {"ok", "code", "error", "elided", "recovery"};
    std::vector<std::string> drop;
    for (auto it = sc.begin(); it != sc.end(); ++it)
      if (!keep.count(it.key())) drop.push_back(it.key());
    for (const auto& k : drop) {
      sc.erase(k);
      if (std::find(sc["elided"]["fields"].begin(), sc["elided"]["fields"].end(), Json(k)) == sc["elided"]["fields"].end())
        sc["elided"]["fields"].push_back(k);
    }
    set_text(result, human_error(sc) + note);
  }
}

}  // namespace quorvel::mcp::budgets
