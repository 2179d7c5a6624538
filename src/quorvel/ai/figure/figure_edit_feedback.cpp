// The figure edit's feedback from rendered figures: the visible-text note
// that tells the agent which texts its change touched, the legend-label
// findings of its checks and the follow-up suggestions made of them, and
// the mapping of figure names from staged validation runs.
#include "core/strutil.h"
#include "quorvel/ai/figure/figure_edit.h"

#include <algorithm>
#include <map>
#include <regex>
#include <tuple>

namespace quorvel::ai_figure_edit {

namespace {

// A legend text repeats the label of its line, so listing it as well would report one rename
// twice.
const std::set<std::string> NOTE_SKIPPED_ROLES = {"ticklabel", "legend_text"};
const std::set<std::string> NOTE_PROPS = {"text", "label", "title"};
// Counted in code points, with the closing ellipsis included.
constexpr size_t NOTE_CLIP = 60;
// Counts the items and their separators; the words before and after the list and the "(+N more)"
// mark are added on top.
constexpr size_t NOTE_BUDGET = 900;

// The first editable entry of `prop`, or null.
const Json& editable(const Json& element, const std::string& prop) {
  // Static, so the reference handed back for a missing property stays valid after the call.
  static const Json none = nullptr;
  const Json& list = core::json_at(element, "editable");
  if (!list.is_array()) return none;
  // The first entry with this name decides even when it has no value: the answer is then null and
  // later entries are not tried.
  for (const auto& e : list)
    if (e.is_object() && core::json_str(e, "prop") == prop) return e.contains("value") ? e["value"] : none;
  return none;
}

// gid -> element of a manifest (maps with a text gid; the first counts).
std::map<std::string, const Json*> elements_by_gid(const Json& manifest) {
  // The map points into the manifest, so the manifest must outlive it and stay unchanged while it
  // is in use.
  std::map<std::string, const Json*> out;
  const Json& els = core::json_at(manifest, "elements");
  if (!els.is_array()) return out;
  for (const auto& e : els) {
    if (!e.is_object() || !e.contains("gid") || !e["gid"].is_string()) continue;
    out.emplace(e["gid"].get<std::string>(), &e);
  }
  return out;
}

// Anything that is not a map gives an empty list, so a null baseline simply means no stems.
// Sorting keeps notes and findings in the same order however the map was filled.
std::vector<std::string> sorted_keys(const Json& map) {
  std::vector<std::string> out;
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches "axes_0.legend.texts_0" but not an id with more text after the number. legend_entry_gid
// relies on this test before it cuts the id at ".texts_".
bool is_legend_item(const std::string& gid) {
  static const std::regex pattern(R"(\.texts_[0-9]+$)");
  return std::regex_search(gid, pattern);
}

std::string clip(const std::string& text) {
  // A text of exactly 60 code points stays whole. One of 64 becomes its first 59 and an ellipsis,
  // 60 in all; cutting by bytes could split a character.
  if (core::utf8_code_points(text) <= NOTE_CLIP) return text;
  return core::utf8_prefix(text, NOTE_CLIP - 1) + "…";
}

using TextKey = std::pair<std::string, std::string>;            // gid, prop
using TextValue = std::pair<std::string, std::string>;          // role, value

// Keyed by gid and property in an ordered map, so two manifests can be compared entry by entry
// whatever the order of their elements.
std::map<TextKey, TextValue> visible_texts(const Json& manifest) {
  std::map<TextKey, TextValue> out;
  const Json& els = core::json_at(manifest, "elements");
  if (!els.is_array()) return out;
  for (const auto& e : els) {
    if (!e.is_object() || !e.contains("gid") || !e["gid"].is_string()) continue;
    const std::string role = core::json_str(e, "role");
    if (NOTE_SKIPPED_ROLES.count(role)) continue;
    const std::string gid = e["gid"].get<std::string>();
    const Json& list = core::json_at(e, "editable");
    if (!list.is_array()) continue;
    std::set<std::string> seen;
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      const std::string prop = core::json_str(entry, "prop");
      // The property is marked as seen before its value is looked at, so a first entry without a
      // string value also shuts out a later duplicate.
      if (!NOTE_PROPS.count(prop) || !seen.insert(prop).second) continue;
      const Json& v = core::json_at(entry, "value");
      if (!v.is_string()) continue;
      const std::string value = v.get<std::string>();
      // Matplotlib leaves labels with a leading underscore out of the legend and makes such names
      // itself, for example "_child1", so a change in them is not visible text.
      if (prop == "label" && !value.empty() && value[0] == '_') continue;
      out.emplace(TextKey{gid, prop}, TextValue{role, value});
    }
  }
  return out;
}

// Turns an id into words for the note: "axes_0.title" becomes "title of axes_0", a line's label
// "line label axes_0.lines_0", and anything else property and id, as in "text figure.texts_0".
std::string where_of(const std::string& gid, const std::string& prop, const std::string& role) {
  const auto dot = gid.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string last = gid.substr(dot + 1);
    if (last == "title" || last == "xlabel" || last == "ylabel") return last + " of " + gid.substr(0, dot);
  }
  if (role == "line" && prop == "label") return "line label " + gid;
  return prop + " " + gid;
}

// The pointer leads into the array and is good only until the next finding is appended.
Json* finding_of(Json& findings, const std::string& stem, const std::string& gid) {
  for (auto& f : findings)
    if (core::json_str(f, "stem") == stem && core::json_str(f, "gid") == gid) return &f;
  return nullptr;
}

}  // namespace

Json map_legacy_stems(const Json& manifests, const std::string& sid, const std::string& script_rel) {
  if (!manifests.is_object()) return manifests;
  const std::string prefix = std::string(STAGE_PREFIX) + sid;
  const std::string stem = fs::path(script_rel).stem().string();
  Json out = Json::object();
  for (auto it = manifests.begin(); it != manifests.end(); ++it) {
    const std::string& name = it.key();
    // The name must end after the session id or go on with "-". With id "abc" the suffix "-2" is
    // kept and gives "plot-2", while a name ending in "abcd" belongs to another session and passes
    // unchanged.
    if (name == prefix || name.rfind(prefix + "-", 0) == 0)
      out[stem + name.substr(prefix.size())] = it.value();
    else
      out[name] = it.value();
  }
  return out;
}

// Compares the stems that have a baseline map and also exist in the new set; a stem on one side
// alone is left out silently. The stem is put before an item only when more than one stem is
// compared.
std::string text_changes_note(const Json& now, const Json& baseline) {
  std::vector<std::string> stems;
  for (const auto& stem : sorted_keys(baseline))
    if (baseline[stem].is_object() && now.is_object() && now.contains(stem)) stems.push_back(stem);
  std::vector<std::string> items;
  for (const auto& stem : stems) {
    const std::string head = stems.size() > 1 ? "[" + stem + "] " : "";
    const auto before = visible_texts(baseline[stem]);
    const auto after = visible_texts(now[stem]);
    // The union of both sides covers added and removed texts as well, and the set orders the items
    // by gid, then by property.
    std::set<TextKey> keys;
    for (const auto& [k, _] : before) keys.insert(k);
    for (const auto& [k, _] : after) keys.insert(k);
    for (const auto& key : keys) {
      const auto b = before.find(key);
      const auto a = after.find(key);
      // Only the value counts; an element whose role changed but whose text did not gives no item.
      if (b != before.end() && a != after.end() && b->second.second == a->second.second) continue;
      const std::string role = a != after.end() ? a->second.first : b->second.first;
      const std::string where = where_of(key.first, key.second, role);
      std::string item;
      if (b == before.end())
        item = where + ": added \"" + clip(a->second.second) + "\"";
      else if (a == after.end())
        item = where + ": removed \"" + clip(b->second.second) + "\"";
      else
        item = where + ": \"" + clip(b->second.second) + "\" -> \"" + clip(a->second.second) + "\"";
      items.push_back(head + item);
    }
  }
  if (items.empty()) return "no visible text changes.";
  std::vector<std::string> taken;
  size_t used = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t cost = core::utf8_code_points(items[i]) + 2;
    // The cost holds two code points for "; ". With items of 33 each costs 35: 25 of them use 875,
    // the next would reach 910, so of 40 items the note says "(+15 more)". The count includes the
    // item that did not fit.
    if (used + cost > NOTE_BUDGET) {
      taken.push_back("(+" + std::to_string(items.size() - i) + " more)");
      break;
    }
    used += cost;
    taken.push_back(items[i]);
  }
  return "text changes: " + core::join(taken, "; ") + ". Keep only the text changes the user asked for; revert the others.";
}

// ------------------------------------------------------------ label findings

Json label_changes(const Json& baseline, const Json& now) {
  // An element found on one side alone is no rename, and both labels must be strings, so the
  // findings hold true changes of a label that existed before.
  Json out = Json::array();
  for (const auto& stem : sorted_keys(baseline)) {
    if (!now.is_object() || !now.contains(stem)) continue;
    const auto before = elements_by_gid(baseline[stem]);
    const auto after = elements_by_gid(now[stem]);
    for (const auto& [gid, el] : before) {
      const auto a = after.find(gid);
      if (a == after.end()) continue;
      const Json& from = editable(*el, "label");
      const Json& to = editable(*a->second, "label");
      if (from.is_string() && to.is_string() && from != to)
        out.push_back(Json{{"stem", stem}, {"gid", gid}, {"from", from}, {"to", to}});
    }
  }
  return out;
}

// Finds the legend text that belongs to the line, shows exactly this text and is not hidden,
// itself or through its legend. A missing or non-boolean "visible" counts as shown. With several
// matches the first in text order of the gids wins.
std::optional<std::string> legend_entry_gid(const Json& manifest, const std::string& line_gid, const std::string& text) {
  const auto els = elements_by_gid(manifest);
  for (const auto& [gid, el] : els) {
    if (core::json_str(*el, "role") != "legend_text" || !is_legend_item(gid)) continue;
    const Json& entry = core::json_at(*el, "legend_entry");
    if (!entry.is_object() || core::json_str(entry, "source_gid") != line_gid) continue;
    const Json& t = editable(*el, "text");
    if (!t.is_string() || t.get<std::string>() != text) continue;
    const Json& visible = editable(*el, "visible");
    if (visible.is_boolean() && !visible.get<bool>()) continue;
    // "axes_0.legend.texts_0" leads to "axes_0.legend". A legend that the manifest does not list
    // hides nothing.
    const auto legend = els.find(gid.substr(0, gid.rfind(".texts_")));
    if (legend != els.end()) {
      const Json& shown = editable(*legend->second, "visible");
      if (shown.is_boolean() && !shown.get<bool>()) continue;
    }
    return gid;
  }
  return std::nullopt;
}

bool label_visible_in_legend(const Json& manifest, const std::string& line_gid, const std::string& text) {
  return legend_entry_gid(manifest, line_gid, text).has_value();
}

std::optional<std::string> element_label(const Json& manifest, const std::string& gid) {
  const auto els = elements_by_gid(manifest);
  const auto it = els.find(gid);
  if (it == els.end()) return std::nullopt;
  const Json& label = editable(*it->second, "label");
  if (!label.is_string()) return std::nullopt;
  return label.get<std::string>();
}

// Keeps one finding for each stem and gid over repeated checks. "from" and "visible" stay as first
// recorded, while "to" follows the latest check.
void record_label_findings(FigureCandidate& c, const Json& baseline, const Json& now) {
  // Creates the key when it is absent, which can move the other members, so a reference into the
  // extras taken earlier must not be used after this line.
  Json& findings = c.extras["label_findings"];
  if (!findings.is_array()) findings = Json::array();
  for (const auto& change : label_changes(baseline, now)) {
    const std::string stem = change["stem"], gid = change["gid"];
    if (Json* f = finding_of(findings, stem, gid)) {
      (*f)["to"] = change["to"];
      continue;
    }
    // Goes on rather than stops, because a later change may still update a finding that is already
    // in the full list.
    if (findings.size() >= LABEL_FINDINGS_MAX) continue;
    findings.push_back(Json{{"stem", stem},
                            {"gid", gid},
                            {"from", change["from"]},
                            {"to", change["to"]},
                            {"visible", label_visible_in_legend(baseline[stem], gid, change["from"])}});
  }
}

void record_final_labels(FigureCandidate& c, const Json& now) {
  // Only findings already recorded are completed: adding the key here would
  // move the other members of the extras, which callers may be reading.
  Json* findings = core::json_member(c.extras, "label_findings");
  if (!findings || !findings->is_array() || !now.is_object()) return;
  for (auto& f : *findings) {
    const std::string stem = core::json_str(f, "stem");
    // A stem that was not rendered leaves its findings as they are.
    if (!now.contains(stem)) continue;
    const auto final = element_label(now[stem], core::json_str(f, "gid"));
    // Null when the element is gone or has no string label; it then differs from "from", and no
    // suggestion is made of it.
    f["final"] = final ? Json(*final) : Json(nullptr);
    const auto legend = final ? legend_entry_gid(now[stem], core::json_str(f, "gid"), *final) : std::nullopt;
    f["legend_gid"] = legend ? Json(*legend) : Json(nullptr);
  }
}

Json legend_label_suggestions(const FigureCandidate& c, const std::string& outcome) {
  Json out = Json::array();
  if (outcome != "completed" || !c.committed) return out;
  const Json& findings = core::json_at(c.extras, "label_findings");
  if (!findings.is_array()) return out;
  std::vector<std::tuple<std::string, std::string, Json>> picked;
  for (const auto& f : findings) {
    const Json& from = core::json_at(f, "from");
    const Json& to = core::json_at(f, "to");
    const Json& legend = core::json_at(f, "legend_gid");
    if (!core::json_bool(f, "visible") || !from.is_string() || !to.is_string() || !legend.is_string()) continue;
    // Keeps the labels that were tried as "to" and then put back to "from" in the final figure.
    if (core::json_at(f, "final") != from || to == from) continue;
    if (core::utf8_code_points(from.get<std::string>()) > LABEL_TEXT_MAX ||
        core::utf8_code_points(to.get<std::string>()) > LABEL_TEXT_MAX)
      continue;
    picked.emplace_back(core::json_str(f, "stem"), core::json_str(f, "gid"),
                        Json{{"kind", LEGEND_LABEL_KIND},
                             {"stem", f["stem"]},
                             {"gid", f["gid"]},
                             {"legend_gid", legend},
                             {"from", from},
                             {"to", to}});
  }
  // Sorted before the cut to LABEL_SUGGESTION_MAX, so the choice does not depend on the order in
  // which changes were found. The gids compare as text: "lines_10" comes before "lines_2".
  std::sort(picked.begin(), picked.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  for (size_t i = 0; i < picked.size() && i < LABEL_SUGGESTION_MAX; ++i) out.push_back(std::get<2>(picked[i]));
  return out;
}

}  // namespace quorvel::ai_figure_edit
