#include "quorvel/publication/journals.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/unitext.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace quorvel::journals {

namespace fs = std::filesystem;
namespace pr = quorvel::profiles;

namespace {

const char* const INFO_IDS[] = {"one_half_mm",        "max_height_mm",        "width_range_mm",  "width_range_single_mm",
                                "width_range_double_mm", "width_single_mm",  "width_double_mm", "min_width_mm",
                                "min_line_width_pt",  "dpi_by_kind",          "dpi_photo",       "dpi_halftone",
                                "dpi_combination",    "color_mode",           "formats_raw",     "formats_images_raw",
                                "font_names_raw",     "text_height_mm",       "panel_label"};
const char* const REFUSED_TOP[] = {"label", "listed", "source", "version", "advisories", "profile_id"};
const char* const EXACT_ONLY[] = {"widths_mm.single", "widths_mm.double", "allowed_aspect_ratios", "line_widths_pt",
                                  "page_columns"};
const char* const COVERAGES[] = {"publisher_general", "journal_specific", "single_journal_sample"};
const char* const STAGES[] = {"submission", "production", "any"};

const std::map<std::string, std::string>& expected_kinds() {
  static const std::map<std::string, std::string> m = {
      {"widths_mm.single", "number"},          {"widths_mm.double", "number"},
      {"min_script_font_size_pt", "number"},   {"axis_policy.tick_direction", "string"},
      {"axis_policy.label_format", "string"},  {"axis_policy.label_format_regex", "string"},
      {"legend_policy.frame", "boolean"}};
  return m;
}

const std::map<std::string, std::string>& directions() {
  static const std::map<std::string, std::string> m = {
      {"min_effective_font_size_pt", "min"},       {"absolute_min_font_size_pt", "min"},
      {"min_raster_dpi", "min"},                   {"legend_policy.min_font_size_pt", "min"},
      {"max_font_size_pt", "max"},                 {"legend_policy.max_font_size_pt", "max"}};
  return m;
}

const std::vector<std::pair<std::string, std::string>>& severity_bumps() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"widths_mm.single", "page-width"},
      {"widths_mm.double", "page-width"},
      {"page_columns", "page-width"},
      {"allowed_aspect_ratios", "page-aspect"},
      {"min_effective_font_size_pt", "font-too-small"},
      {"absolute_min_font_size_pt", "font-below-absolute-floor"},
      {"max_font_size_pt", "font-too-large"},
      {"min_raster_dpi", "raster-dpi"},
      {"line_widths_pt", "line-width-off-preset"},
      {"font_family.latin_accepted", "font-family-substituted"},
      {"cjk_fallback.required", "cjk-fallback-missing"},
      {"axis_policy.tick_direction", "tick-direction"},
      {"axis_policy.enclosed_spines", "spines-not-enclosed"},
      {"axis_policy.label_format", "axis-label-format"},
      {"axis_policy.label_format_regex", "axis-label-format"},
      {"axis_policy.max_tick_labels", "tick-label-count"},
      {"legend_policy.frame", "legend-frame"},
      {"legend_policy.min_font_size_pt", "legend-font-size"},
      {"legend_policy.max_font_size_pt", "legend-font-size"},
      {"text_weight_policy", "text-weight-policy"}};
  return v;
}

[[noreturn]] void fail(const std::string& code, const std::string& message) {
  throw JournalCatalogError(code, message);
}

const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string kind_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool int_valued(const Json& v, double min) {
  if (!pr::is_number(v)) return false;
  const double d = v.get<double>();
  return d == std::floor(d) && d >= min;
}

bool clean_tail(const std::string& s, size_t from) {
  if (s.size() <= from) return false;
  for (size_t i = from; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool https_url(const Json& v, bool allow_hash) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (!core::starts_with(s, "https://") || !clean_tail(s, 8)) return false;
  return allow_hash || s.find('#') == std::string::npos;
}

bool calendar_date(const Json& v) {
  static const std::regex re("^([0-9]{4})-([0-9]{2})-([0-9]{2})$");
  if (!v.is_string()) return false;
  std::smatch m;
  const std::string& s = v.get_ref<const std::string&>();
  if (!std::regex_match(s, m, re)) return false;
  const int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  if (y < 1 || mo < 1 || mo > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

bool snapshot_file(const Json& v) {
  static const std::regex re("^snapshots/[0-9a-f]{64}\\.webp$");
  return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

std::string default_coverage(bool journal_owned) { return journal_owned ? "journal_specific" : "publisher_general"; }

// One resolved entry of a journal's effective rules.
struct Entry {
  std::string key;
  Json rule;
  Json source;  // the cited source object (may be null when not visible)
  std::string src;
  std::string rule_scope;    // who declared the rule
  std::string source_scope;  // whom the cited source belongs to
  std::string coverage;
  bool unset = false;
  std::shared_ptr<Entry> overrides;
};

// ------------------------------------------------------------- validation

class Validator {
 public:
  Validator(const Json& doc, const Json& base) : doc_(doc), base_(base) {}

  void run() {
    const Json& pubs = doc_["publishers"];
    for (auto it = pubs.begin(); it != pubs.end(); ++it) check_publisher(it.key(), it.value());
    for (auto it = pubs.begin(); it != pubs.end(); ++it) {
      const Json* sources = member(it.value(), "sources");
      if (!sources) continue;
      for (auto s = sources->begin(); s != sources->end(); ++s) {
        if (coverage_of(s.value(), false) != "single_journal_sample") continue;
        const Json* j = member(s.value(), "journal");
        const Json* jr = j && j->is_string() ? member(doc_["journals"], j->get<std::string>()) : nullptr;
        const Json* jp = jr ? member(*jr, "publisher") : nullptr;
        if (!jp || *jp != it.key())
          fail("journal_source_coverage",
               "publisher " + it.key() + ".sources." + s.key() + ": single_journal_sample 的来源要写明所属期刊 journal");
      }
    }
    std::map<std::string, std::string> claimed;
    const Json& jrs = doc_["journals"];
    for (auto it = jrs.begin(); it != jrs.end(); ++it) check_journal(it.key(), it.value(), claimed);
  }

  static std::string coverage_of(const Json& source, bool journal_owned) {
    const Json* c = member(source, "coverage");
    return c && c->is_string() ? c->get<std::string>() : default_coverage(journal_owned);
  }

 private:
  void check_label(const std::string& w, const Json& obj) {
    const Json* label = member(obj, "label");
    if (!label || !pr::is_nonblank(*label)) fail("journal_catalog_schema", w + ": 缺 label");
  }

  void check_sources(const std::string& where, const Json& owner) {
    const Json* sources = member(owner, "sources");
    if (!sources) return;
    if (!sources->is_object()) fail("journal_source_invalid", where + ": sources 必须是对象");
    for (auto it = sources->begin(); it != sources->end(); ++it) {
      const std::string w = where + ".sources." + it.key();
      const Json& s = it.value();
      if (!s.is_object()) fail("journal_source_invalid", w + ": 必须是对象");
      if (!https_url(s.value("url", Json()), false))
        fail("journal_source_invalid", w + ": url 必须是不带 # 的 https:// 链接");
      const Json kind = s.value("kind", Json());
      if (kind != "html" && kind != "pdf") fail("journal_source_invalid", w + ": kind 必须是 html|pdf");
      if (!calendar_date(s.value("retrieved", Json())))
        fail("journal_source_invalid", w + ": retrieved 必须是 ISO 日期 YYYY-MM-DD");
      if (s.contains("archive_url") && !https_url(s["archive_url"], true))
        fail("journal_source_invalid", w + ": archive_url 必须是 https:// 链接");
      if (s.contains("coverage") && !(s["coverage"].is_string() && pr::member_of(COVERAGES, s["coverage"].get<std::string>())))
        fail("journal_source_invalid", w + ": coverage 必须是 publisher_general|journal_specific|single_journal_sample");
      if (s.contains("page") && !s["page"].is_null() && !int_valued(s["page"], 1))
        fail("journal_source_invalid", w + ": page 必须是正整数");
      if (s.contains("journal") && (s.value("coverage", Json()) != "single_journal_sample" || !pr::is_nonblank(s["journal"])))
        fail("journal_source_invalid", w + ": journal 只能写在 single_journal_sample 来源上");
    }
  }

  void check_key_shape(const std::string& where, const std::string& path) {
    if (path.empty()) fail("journal_rule_path_unknown", where + ": 规则键必须是非空字符串");
    if (core::starts_with(path, "info.")) {
      if (!pr::member_of(INFO_IDS, path.substr(5))) fail("journal_rule_path_unknown", where + ": " + path + " 不在 info 闭集里");
      return;
    }
    const size_t dot = path.find('.');
    const std::string top = path.substr(0, dot);
    if (pr::member_of(REFUSED_TOP, top) || !base_.contains(top))
      fail("journal_rule_path_unknown", where + ": " + path + " 不是 journal-base-v1 里可覆盖的字段");
    if (pr::member_of(pr::DEEP_KEYS, top)) {
      const std::string sub = dot == std::string::npos ? "" : path.substr(dot + 1);
      if (dot == std::string::npos || sub.find('.') != std::string::npos || !base_[top].is_object() ||
          !base_[top].contains(sub))
        fail("journal_rule_path_unknown", where + ": " + path + " 必须是 " + top + ".<journal-base-v1 里存在的键>");
    } else if (dot != std::string::npos) {
      fail("journal_rule_path_unknown", where + ": " + path + " 不是可深合并的子对象，只能整项覆盖 " + top);
    }
  }

  std::string expected_kind(const std::string& path) {
    auto it = expected_kinds().find(path);
    if (it != expected_kinds().end()) return it->second;
    const size_t dot = path.find('.');
    if (dot == std::string::npos) return kind_name(base_[path]);
    return kind_name(base_[path.substr(0, dot)][path.substr(dot + 1)]);
  }

  // `own` and `pub_sources` are the visible sources (the journal's own win);
  // `journal_id` is empty in publisher scope.
  void check_rules(const std::string& where, const Json& owner, const std::string& journal_id, const Json& pub) {
    const Json* rules = member(owner, "rules");
    if (!rules) return;
    if (!rules->is_object()) fail("journal_catalog_schema", where + ": rules 必须是对象");
    const bool pub_scope = journal_id.empty();
    const Json* own_sources = member(owner, "sources");
    const Json* pub_sources = pub_scope ? own_sources : member(pub, "sources");
    const Json* pub_rules = pub_scope ? nullptr : member(pub, "rules");
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      const std::string& path = it.key();
      check_key_shape(where, path);
      const std::string w = where + ".rules[" + path + "]";
      const Json& r = it.value();
      if (!r.is_object()) fail("journal_catalog_schema", w + ": 规则必须是对象");
      bool unset = false;
      if (r.contains("unset")) {
        if (r["unset"] != Json(true)) fail("journal_rule_unset_invalid", w + ": unset 只能是 true");
        unset = true;
        if (pub_scope) fail("journal_rule_unset_invalid", w + ": 出版社规则不能 unset");
        if ((r.contains("value") && !r["value"].is_null()) || r.contains("value_alt"))
          fail("journal_rule_unset_invalid", w + ": unset 的规则不能带 value");
        if (!pub_rules || !pub_rules->contains(path))
          fail("journal_rule_unset_invalid", w + ": 出版社没有 " + path + " 这条可 unset");
      } else if (!r.contains("value") || r["value"].is_null()) {
        fail("journal_rule_value_missing", w + ": 缺 value");
      }
      const Json src = r.value("src", Json());
      if (!pr::is_nonblank(src)) fail("journal_rule_src_missing", w + ": 缺 src（出处）");
      const std::string sid = src.get<std::string>();
      const Json* source = nullptr;
      bool source_is_journal = false;
      if (!pub_scope && own_sources && own_sources->is_object() && own_sources->contains(sid)) {
        source = &(*own_sources)[sid];
        source_is_journal = true;
      } else if (pub_sources && pub_sources->is_object() && pub_sources->contains(sid)) {
        source = &(*pub_sources)[sid];
      }
      if (!source) fail("journal_rule_src_unknown", w + ": src=" + pr::py_literal(src) + " 不在 sources 里");
      if (!pr::is_nonblank(r.value("quote", Json()))) fail("journal_rule_quote_empty", w + ": quote（原文摘录）不能为空");
      if (r.contains("anchor")) {
        const Json& a = r["anchor"];
        if (!a.is_string() || !core::starts_with(a.get<std::string>(), "#:~:text=") || !clean_tail(a.get<std::string>(), 9))
          fail("journal_rule_anchor_invalid", w + ": anchor 必须以 #:~:text= 开头");
      }
      if (r.contains("qualifier")) {
        const Json& q = r["qualifier"];
        bool ok = q.is_string() && pr::member_of(pr::QUALIFIERS, q.get<std::string>());
        if (ok && pr::member_of(EXACT_ONLY, path) && q != "exact") ok = false;
        if (!ok) fail("journal_rule_qualifier_invalid", w + ": qualifier=" + pr::py_literal(q) + " 不允许");
      }
      if (r.contains("stage") && !(r["stage"].is_string() && pr::member_of(STAGES, r["stage"].get<std::string>())))
        fail("journal_rule_stage_invalid", w + ": stage 必须是 submission|production|any");
      if (r.contains("mark")) {
        const Json& m = r["mark"];
        if (!pr::is_nonblank(m) || r["quote"].get<std::string>().find(m.get<std::string>()) == std::string::npos)
          fail("journal_rule_mark_invalid", w + ": mark 必须是 quote 里的一段原文");
      }
      if (r.contains("derivation") && !pr::is_nonblank(r["derivation"]))
        fail("journal_rule_mark_invalid", w + ": derivation 不能为空串");
      if (r.contains("snapshot")) {
        const Json& s = r["snapshot"];
        bool ok = s.is_object() && s.size() == 3 && s.contains("file") && s.contains("width") && s.contains("height") &&
                  snapshot_file(s["file"]) && int_valued(s["width"], 1) && int_valued(s["height"], 1);
        if (!ok)
          fail("journal_rule_snapshot_invalid",
               w + ": snapshot 必须是 {file: snapshots/<sha256>.webp, width, height}（宽高为正整数）");
      }
      if (pub_scope && coverage_of(*source, false) == "single_journal_sample")
        fail("journal_source_coverage", w + ": single_journal_sample 的来源不能挂在出版社 rules 上");
      if (!pub_scope && source->contains("journal") && (*source)["journal"] != journal_id)
        fail("journal_source_coverage",
             w + ": 来源 " + sid + " 只属于期刊 " + core::json_str(*source, "journal") + "，别的期刊不能引用");
      (void)source_is_journal;
      if (!unset && !core::starts_with(path, "info.")) {
        const std::string want = expected_kind(path);
        for (const char* k : {"value", "value_alt"}) {
          if (!r.contains(k) || want == "null") continue;
          const std::string got = kind_name(r[k]);
          if (got != want) fail("journal_rule_value_type", w + ": " + k + " 应为 " + want + "，实际 " + got);
        }
      }
    }
  }

  void check_publisher(const std::string& id, const Json& p) {
    const std::string where = "publisher " + id;
    check_label(where, p);
    check_sources(where, p);
    check_rules(where, p, "", p);
  }

  void check_journal(const std::string& id, const Json& j, std::map<std::string, std::string>& claimed) {
    const std::string where = "journal " + id;
    check_label(where, j);
    const Json pub_id = j.value("publisher", Json());
    if (!pub_id.is_string() || !doc_["publishers"].contains(pub_id.get<std::string>()))
      fail("journal_publisher_unknown", where + ": publisher=" + pr::py_literal(pub_id) + " 不存在");
    std::vector<std::string> names{id};
    if (j.contains("aliases")) {
      const Json& a = j["aliases"];
      if (!a.is_array() || !std::all_of(a.begin(), a.end(), [](const Json& x) { return pr::is_nonblank(x); }))
        fail("journal_catalog_schema", where + ": aliases 必须是非空字符串数组");
      for (const Json& x : a) names.push_back(x.get<std::string>());
    }
    for (const auto& name : names) {
      const std::string key = match_key(name);
      auto it = claimed.find(key);
      if (it != claimed.end() && it->second != id)
        fail("journal_alias_conflict", where + ": " + pr::py_literal(name) + " 与 " + it->second + " 撞名");
      claimed[key] = id;
    }
    if (j.contains("issn") && !pr::is_nonblank(j["issn"])) fail("journal_catalog_schema", where + ": issn 不能为空串");
    check_sources(where, j);
    check_rules(where, j, id, doc_["publishers"][pub_id.get<std::string>()]);
  }

  const Json& doc_;
  const Json& base_;
};

// ------------------------------------------------------ effective rules

std::vector<std::shared_ptr<Entry>> effective_rules(const Json& doc, const std::string& journal_id) {
  const Json& j = doc["journals"][journal_id];
  const std::string pub_id = j["publisher"].get<std::string>();
  const Json& pub = doc["publishers"][pub_id];
  std::vector<std::shared_ptr<Entry>> out;
  auto resolve = [&](Entry& e, bool journal_scope) {
    const Json* own = journal_scope ? member(j, "sources") : nullptr;
    const Json* ps = member(pub, "sources");
    if (own && own->contains(e.src)) {
      e.source = (*own)[e.src];
      e.source_scope = "journal";
    } else if (ps && ps->contains(e.src)) {
      e.source = (*ps)[e.src];
      e.source_scope = "publisher";
    }
    e.coverage = Validator::coverage_of(e.source, e.source_scope == "journal");
  };
  if (const Json* rules = member(pub, "rules"))
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      auto e = std::make_shared<Entry>();
      e->key = it.key();
      e->rule = it.value();
      e->src = core::json_str(it.value(), "src");
      e->rule_scope = "publisher";
      resolve(*e, false);
      out.push_back(e);
    }
  if (const Json* rules = member(j, "rules"))
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      auto e = std::make_shared<Entry>();
      e->key = it.key();
      e->rule = it.value();
      e->src = core::json_str(it.value(), "src");
      e->rule_scope = "journal";
      e->unset = it.value().value("unset", Json(false)) == Json(true);
      resolve(*e, true);
      auto at = std::find_if(out.begin(), out.end(), [&](const auto& x) { return x->key == e->key; });
      if (at != out.end()) {
        e->overrides = *at;
        *at = e;
      } else {
        out.push_back(e);
      }
    }
  return out;
}

std::string qualifier_of(const Json& rule) {
  const Json q = rule.value("qualifier", Json());
  return q.is_string() ? q.get<std::string>() : "exact";
}

bool is_advisory(const Entry& e) {
  if (e.key == "min_script_font_size_pt") return true;
  if (e.key == "min_effective_font_size_pt") {
    const std::string q = qualifier_of(e.rule);
    return q == "recommended" || q == "typical";
  }
  return false;
}

bool folds(const Entry& e) {
  const std::string q = qualifier_of(e.rule);
  if (q == "exact") return true;
  auto it = directions().find(e.key);
  return it != directions().end() && it->second == q;
}

std::string role_of(const std::string& key) { return key == "min_script_font_size_pt" ? "script_min" : "body_min"; }

Json fold(const Json& doc, const std::string& journal_id, const Json& base) {
  const Json& j = doc["journals"][journal_id];
  const Json& pub = doc["publishers"][j["publisher"].get<std::string>()];
  Json override_ = Json::object();
  Json advisories = Json::array();
  std::vector<std::string> folded;
  for (const auto& e : effective_rules(doc, journal_id)) {
    if (core::starts_with(e->key, "info.") || e->unset) continue;
    if (is_advisory(*e)) {
      const Json& declarer = e->rule_scope == "journal" ? j : pub;
      advisories.push_back(Json{{"check", "font-size-recommended"},
                                {"role", role_of(e->key)},
                                {"value_pt", e->rule["value"]},
                                {"qualifier", qualifier_of(e->rule)},
                                {"journal", declarer.value("label", Json(""))},
                                {"quote", e->rule["quote"]}});
      continue;
    }
    if (!folds(*e)) continue;
    const size_t dot = e->key.find('.');
    if (dot == std::string::npos) {
      override_[e->key] = e->rule["value"];
    } else {
      Json& sub = override_[e->key.substr(0, dot)];
      if (!sub.is_object()) sub = Json::object();
      sub[e->key.substr(dot + 1)] = e->rule["value"];
    }
    folded.push_back(e->key);
  }
  if (std::find(folded.begin(), folded.end(), "page_columns") != folded.end()) {
    std::vector<double> widths;
    if (override_["page_columns"].is_array())
      for (const Json& c : override_["page_columns"]) {
        if (!c.is_object()) continue;
        const Json q = c.value("qualifier", Json("exact"));
        if (q == "exact" && c.contains("width_mm") && pr::is_number(c["width_mm"]))
          widths.push_back(c["width_mm"].get<double>());
      }
    std::sort(widths.begin(), widths.end());
    Json& w = override_["widths_mm"];
    if (!w.is_object()) w = Json::object();
    w["single"] = widths.empty() ? Json() : Json(widths.front());
    w["double"] = widths.size() >= 2 ? Json(widths.back()) : Json();
  }
  if (!advisories.empty()) override_["advisories"] = advisories;
  for (const auto& path : folded)
    for (const auto& [bump_path, check] : severity_bumps()) {
      if (bump_path != path) continue;
      if (override_.contains("severity") && override_["severity"].contains(check)) continue;
      if (pr::severity_of(base, check) != "suggestion") continue;
      if (!override_["severity"].is_object()) override_["severity"] = Json::object();
      override_["severity"][check] = "warn";
    }
  return override_;
}

Json record_of(const Entry& e, bool with_overrides) {
  Json r = Json::object();
  const Json& rule = e.rule;
  r["value"] = rule.value("value", Json());
  r["value_alt"] = rule.value("value_alt", Json());
  r["qualifier"] = qualifier_of(rule);
  r["stage"] = rule.value("stage", Json("any"));
  r["mark"] = rule.value("mark", Json(""));
  r["derivation"] = rule.value("derivation", Json(""));
  r["snapshot"] = rule.value("snapshot", Json());
  r["unset"] = e.unset;
  r["quote"] = rule.value("quote", Json(""));
  r["src"] = e.src;
  r["rule_scope"] = e.rule_scope;
  r["source_scope"] = e.source_scope;
  r["coverage"] = e.coverage;
  std::string affects;
  if (core::starts_with(e.key, "info.")) affects = "info";
  else if (e.unset) affects = "preflight";
  else if (is_advisory(e)) affects = "advice";
  else affects = folds(e) ? "preflight" : "info";
  r["affects"] = affects;
  const std::string anchor = core::json_str(rule, "anchor");
  r["url"] = e.source.value("url", Json(""));
  r["link"] = source_link(e.source, anchor);
  r["anchor"] = anchor;
  r["kind"] = e.source.value("kind", Json(""));
  const Json page = e.source.value("page", Json());
  r["page"] = pr::is_number(page) ? Json(static_cast<long long>(page.get<double>())) : Json();
  r["retrieved"] = e.source.value("retrieved", Json(""));
  r["archive_url"] = e.source.value("archive_url", Json(""));
  if (with_overrides) r["overrides"] = e.overrides ? record_of(*e.overrides, false) : Json();
  return r;
}

const Json& require_journal(const Json& doc, const std::string& journal_id) {
  if (!doc["journals"].contains(journal_id))
    fail("journal_unknown", "期刊库里没有这本期刊: " + pr::py_literal(journal_id));
  return doc["journals"][journal_id];
}

std::string lower_icu(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

fs::path journals_path() {
  if (auto env = core::env_get("QUORVEL_JOURNALS_FILE")) {
    std::string p = core::trim(*env);
    if (!p.empty()) return fs::path(p);
  }
  return pr::packaged_file(fs::path("profiles") / "journals.json");
}

std::string match_key(const std::string& name) {
  return lower_icu(core::trim(unitext::nfkc(name)));
}

Json validate_catalog(const Json& doc) {
  if (!doc.is_object() || !pr::is_number(doc.value("schema", Json())) || doc["schema"].get<double>() != 1)
    fail("journal_catalog_schema", "期刊库 schema 必须是 1");
  if (!int_valued(doc.value("catalog_rev", Json()), 1)) fail("journal_catalog_schema", "catalog_rev 必须是正整数");
  if (!doc.contains("publishers") || !doc["publishers"].is_object() || !doc.contains("journals") ||
      !doc["journals"].is_object())
    fail("journal_catalog_schema", "期刊库缺 publishers / journals 对象");
  const Json base = pr::load(BASE_PROFILE_ID);
  Validator(doc, base).run();
  for (auto it = doc["journals"].begin(); it != doc["journals"].end(); ++it) {
    Json over = fold(doc, it.key(), base);
    if (over.empty()) continue;
    try {
      pr::validate_spec(pr::merge_journal(base, over), std::string(BASE_PROFILE_ID));
    } catch (const pr::ProfileError& e) {
      fail("journal_merge_invalid", "journal " + it.key() + ": 折叠后的规范不合法: " + e.message());
    }
  }
  return doc;
}

Json load_catalog(const Catalog& catalog) {
  if (catalog) return validate_catalog(*catalog);
  const fs::path path = journals_path();
  auto raw = atomicio::try_read_file(path);
  if (!raw) fail("journal_catalog_schema", "期刊库文件读不到: " + path.string());
  Json doc;
  try {
    if (!core::is_valid_utf8(*raw)) throw core::JsonParseError("not UTF-8 text");
    doc = core::parse_json(*raw);
  } catch (const std::exception& e) {  // refused text, or a number out of range
    fail("journal_catalog_schema", "期刊库文件不是合法 JSON（" + path.string() + "）: " + e.what());
  }
  return validate_catalog(doc);
}

long long catalog_rev(const Catalog& catalog) {
  return static_cast<long long>(load_catalog(catalog)["catalog_rev"].get<double>());
}

Json list_journals(const Catalog& catalog) {
  const Json doc = load_catalog(catalog);
  std::vector<std::string> ids;
  for (auto it = doc["journals"].begin(); it != doc["journals"].end(); ++it) ids.push_back(it.key());
  std::sort(ids.begin(), ids.end());
  Json out = Json::array();
  for (const auto& id : ids) {
    const Json& j = doc["journals"][id];
    const std::string pub = j["publisher"].get<std::string>();
    out.push_back(Json{{"journal_id", id},
                       {"label", j["label"]},
                       {"publisher", pub},
                       {"publisher_label", doc["publishers"][pub]["label"]},
                       {"issn", j.value("issn", Json(""))},
                       {"aliases", j.value("aliases", Json::array())}});
  }
  return out;
}

Json journal_override(const std::string& journal_id, const Catalog& catalog) {
  const Json doc = load_catalog(catalog);
  require_journal(doc, journal_id);
  return fold(doc, journal_id, pr::load(BASE_PROFILE_ID));
}

Json journal_profile(const std::string& journal_id, const Catalog& catalog) {
  return pr::load(BASE_PROFILE_ID, journal_override(journal_id, catalog));
}

Json journal_sources(const std::string& journal_id, const Catalog& catalog) {
  const Json doc = load_catalog(catalog);
  require_journal(doc, journal_id);
  std::map<std::string, Json> byKey;
  for (const auto& e : effective_rules(doc, journal_id)) byKey[e->key] = record_of(*e, true);
  Json out = Json::object();
  for (auto& [k, v] : byKey) out[k] = std::move(v);
  return out;
}

Json journal_ref(const std::string& journal_id, const Catalog& catalog) {
  const Json doc = load_catalog(catalog);
  const Json sources = journal_sources(journal_id, doc);
  std::string latest;
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    const std::string r = core::json_str(it.value(), "retrieved");
    if (r > latest) latest = r;
  }
  return Json{{"id", journal_id}, {"catalog_rev", catalog_rev(doc)}, {"retrieved", latest}};
}

std::tuple<std::string, Json, Json> select_for_agent(const Json& journal_id, const std::optional<Json>& profile_id,
                                                     const std::optional<Json>& journal, const Catalog& catalog) {
  if (!agents_enabled()) fail("journal_catalog_disabled", "期刊标准库对 Agent 的入口尚未开放");
  if (profile_id || journal)
    fail("journal_id_conflict", "journal_id 不能与 profile_id / journal 同时给：要么按期刊 id，要么手写规范 / 覆盖");
  if (!pr::is_nonblank(journal_id)) fail("journal_unknown", "journal_id 必须是非空字符串");
  const Json doc = load_catalog(catalog);
  const std::string id = journal_id.get<std::string>();
  require_journal(doc, id);
  return {BASE_PROFILE_ID, journal_override(id, doc), journal_ref(id, doc)};
}

Json search_journals(const Json& query, const Catalog& catalog) {
  const Json doc = load_catalog(catalog);
  const std::string needle = query.is_string() ? match_key(query.get<std::string>()) : "";
  Json found = Json::array();
  for (const Json& s : list_journals(doc)) {
    bool hit = needle.empty();
    auto test = [&](const Json& name) {
      if (!hit && name.is_string() && match_key(name.get<std::string>()).find(needle) != std::string::npos) hit = true;
    };
    test(s["journal_id"]);
    test(s["label"]);
    test(s["publisher_label"]);
    for (const Json& a : s["aliases"]) test(a);
    if (hit)
      found.push_back(Json{{"id", s["journal_id"]}, {"label", s["label"]}, {"publisher", s["publisher_label"]},
                           {"aliases", s["aliases"]}});
  }
  return Json{{"catalog_rev", catalog_rev(doc)}, {"journals", found}};
}

std::string source_link(const Json& source, const std::string& anchor) {
  const std::string url = core::json_str(source, "url");
  if (!anchor.empty()) return url + anchor;
  const Json page = source.is_object() ? source.value("page", Json()) : Json();
  if (core::json_str(source, "kind") == "pdf" && pr::is_number(page))
    return url + "#page=" + std::to_string(static_cast<long long>(page.get<double>()));
  return url;
}

bool agents_enabled() { return JOURNAL_CATALOG_AGENTS; }

}  // namespace quorvel::journals
