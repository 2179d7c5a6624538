/*
 * Turns the JSON document of publication rules into checked profiles and answers questions about a
 * profile. A load goes from profiles_path to read_document, picks one entry, runs validate on it
 * and, when a journal override is given, merges that in and validates the result again.
 * validate_spec enters the same validation with a profile the caller supplies, while the listing
 * functions read the document without validating its entries. Nothing is kept between calls, so an
 * edit of the file shows at the next one. derive_page_columns, severity_of and stamp work only on
 * the profile passed in.
 */
#include "quorvel/publication/profiles.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quorvel::profiles {

namespace fs = std::filesystem;

namespace {

// A value as Python's str() shows it in a message: texts as they are.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_literal(v);
}

[[noreturn]] void fail(const std::string& message) { throw ProfileError(message); }

// Gives nullptr for a non-object and for an absent key, but a key that holds JSON null yields a
// real pointer, so callers that accept null test is_null as well. The pointer refers into obj,
// which must stay alive and unchanged while it is used.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void validate_page_columns(const std::string& pid, const Json& cols) {
  if (!cols.is_array()) fail("profile " + pid + " 的 page_columns 必须是数组");
  std::set<std::string> seen;
  for (size_t i = 0; i < cols.size(); ++i) {
    const Json& c = cols[i];
    const std::string at = "profile " + pid + " 的 page_columns[" + std::to_string(i) + "]";
    if (!c.is_object()) fail(at + " 必须是对象");
    const Json* id = member(c, "id");
    // The order of the tests matters: is_nonblank proves the value is a string before get reads it
    // as one. Ids are compared untrimmed, so "a" and "a " are two ids; the columns a, a fail at
    // index 1.
    if (!id || !is_nonblank(*id) || seen.count(id->get<std::string>()))
      fail(at + ".id 必须是非空且不重复的字符串");
    seen.insert(id->get<std::string>());
    const Json* label = member(c, "label");
    if (!label || !label->is_object() || !member(*label, "zh") || !is_nonblank((*label)["zh"]) ||
        !member(*label, "en") || !is_nonblank((*label)["en"]))
      fail(at + ".label 必须是 {zh, en} 两个非空字符串");
    const Json* w = member(c, "width_mm");
    if (!w || !is_number(*w) || w->get<double>() < PAGE_MM_MIN || w->get<double>() > PAGE_MM_MAX)
      fail(at + ".width_mm 必须在 10–1000 mm 内");
    // An absent qualifier passes, since derive_page_columns fills in "exact" for it, but an
    // explicit null is refused.
    const Json* q = member(c, "qualifier");
    if (q && !(q->is_string() && member_of(QUALIFIERS, q->get<std::string>()))) fail(at + ".qualifier 不在闭集里");
  }
}

// Each entry is checked in the order check and role, value_pt, journal, quote, so an unknown role
// is reported even when value_pt is missing too. Two entries with the same role are accepted.
void validate_advisories(const std::string& pid, const Json& advs) {
  if (!advs.is_array()) fail("profile " + pid + " 的 advisories 必须是数组");
  for (size_t i = 0; i < advs.size(); ++i) {
    const Json& a = advs[i];
    const std::string at = "profile " + pid + " 的 advisories[" + std::to_string(i) + "]";
    if (!a.is_object()) fail(at + " 必须是对象");
    const Json* check = member(a, "check");
    const Json* role = member(a, "role");
    if (!check || !check->is_string() || !member_of(ADVISORY_CHECKS, check->get<std::string>()) || !role ||
        !role->is_string() || !member_of(ADVISORY_ROLES, role->get<std::string>()))
      fail(at + ".check / role 不在闭集里");
    const Json* v = member(a, "value_pt");
    if (!v || !is_number(*v) || v->get<double>() <= 0) fail(at + ".value_pt 必须是正数");
    const Json* journal = member(a, "journal");
    if (!journal || !is_nonblank(*journal)) fail(at + ".journal 必须是非空字符串");
    const Json* quote = member(a, "quote");
    if (!quote || !is_nonblank(*quote)) fail(at + ".quote 必须是非空字符串");
  }
}

// The one validation of a profile under an id; the first failed step
// raises, so a profile with several faults always reports the same one.
void validate(const Json& p, const std::string& pid) {
  // All missing keys are gathered into one message. This step comes first because p is const and
  // the p[...] lookups below need their keys to exist.
  std::vector<std::string> missing;
  for (const char* k : REQUIRED_KEYS)
    if (!p.contains(k)) missing.push_back(k);
  if (!missing.empty()) fail("profile " + pid + " 缺少字段: " + core::join(missing, ", "));
  if (!(p["profile_id"].is_string() && p["profile_id"].get<std::string>() == pid))
    fail("profile 的键与 profile_id 不一致: " + pid + " != " + text_of(p["profile_id"]));
  for (const char* k : {"widths_mm", "font_family", "cjk_fallback", "axis_policy", "legend_policy", "palette_policy",
                        "severity", "preferred_formats"})
    if (!p[k].is_object()) fail("profile " + pid + " 的 " + k + " 必须是对象");
  for (const char* k : {"default_font_size_pt", "min_effective_font_size_pt", "absolute_min_font_size_pt",
                        "min_raster_dpi"})
    if (!is_number(p[k])) fail("profile " + pid + " 的 " + k + " 必须是数字");
  for (const char* k : {"allowed_aspect_ratios", "line_widths_pt"})
    if (!p[k].is_array()) fail("profile " + pid + " 的 " + k + " 必须是数组");
  for (const Json& w : p["line_widths_pt"])
    if (!is_number(w)) fail("profile " + pid + " 的 line_widths_pt 必须全是数字");
  const Json& pf = p["preferred_formats"];
  // Absent and null both mean "not stated". An empty array passes, because all_of holds on an
  // empty range.
  for (const char* k : {"vector", "raster", "export_default"}) {
    const Json* v = member(pf, k);
    if (!v || v->is_null()) continue;
    bool ok = v->is_array() && std::all_of(v->begin(), v->end(), [](const Json& s) { return s.is_string(); });
    if (!ok) fail("profile " + pid + " 的 preferred_formats." + k + " 必须是字符串数组");
  }
  if (const Json* d = member(pf, "export_dpi_default"); d && !d->is_null() && !is_number(*d))
    fail("profile " + pid + " 的 preferred_formats.export_dpi_default 必须是数字");
  // Only the values are checked; a check id that no one knows is accepted as a key.
  for (auto it = p["severity"].begin(); it != p["severity"].end(); ++it)
    if (!(it.value().is_string() && member_of(SEVERITIES, it.value().get<std::string>())))
      fail("profile " + pid + " 的 severity[" + it.key() + "] 不是合法等级: " + py_literal(it.value()));
  if (const Json* c = member(p, "page_columns"); c && !c->is_null()) validate_page_columns(pid, *c);
  if (const Json* a = member(p, "advisories"); a && !a->is_null()) validate_advisories(pid, *a);
  // Other members of widths_mm, such as a tolerance, are not looked at here. Absent or null means
  // the profile has no such width, and derive_page_columns then yields no column for it.
  for (const char* k : {"single", "double"}) {
    const Json* w = member(p["widths_mm"], k);
    if (!w || w->is_null()) continue;
    if (!is_number(*w) || w->get<double>() <= 0) fail("profile " + pid + " 的 widths_mm." + k + " 必须是正数或 null");
  }
}

}  // namespace

fs::path packaged_file(const fs::path& rel) {
  std::error_code ec;
  const fs::path exe = fs::path(core::self_executable());
  // Walks upwards from the executable: for /opt/q/bin/engine it tries /opt/q/bin/resources,
  // /opt/q/resources, /opt/resources and /resources. With the error_code overload, a folder that
  // can't be inspected counts as a miss instead of throwing.
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "resources" / rel, ec)) return dir / "resources" / rel;
    // The parent of the root is the root itself, so without this the loop would never end; a
    // relative path ends by becoming empty.
    if (dir == dir.parent_path()) break;
  }
  // This path need not exist. It is returned so that read_document can name a concrete file in its
  // error.
  return exe.parent_path() / "resources" / rel;
}

bool is_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  // JSON text has no NaN or infinity, but a Json built in memory can hold them, and a NaN would
  // slip past the range tests, since its comparisons are false.
  return v.is_number_float() && std::isfinite(v.get<double>());
}

bool is_nonblank(const Json& v) { return v.is_string() && !core::trim(v.get<std::string>()).empty(); }

std::string py_literal(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::python_float_repr_any(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's". With both kinds present the single quotes stay and the inner ones are escaped.
    const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    return out + q;
  }
  return core::dump_json(v);
}

fs::path profiles_path() {
  if (auto env = core::env_get("QUORVEL_PROFILES_FILE")) {
    std::string p = core::trim(*env);
    if (!p.empty()) return fs::path(p);
  }
  return packaged_file(fs::path("profiles") / "publication.json");
}

Json read_document() {
  const fs::path path = profiles_path();
  auto raw = atomicio::try_read_file(path);
  if (!raw) fail("出版规范文件读不到: " + path.string());
  Json doc;
  try {
    // Thrown inside the try so that bad encoding ends in the same "not valid JSON" message as a
    // syntax error.
    if (!core::is_valid_utf8(*raw)) throw core::JsonParseError("not UTF-8 text");
    doc = core::parse_json(*raw);
  } catch (const std::exception& e) {  // refused text, or a number out of range
    fail("出版规范文件不是合法 JSON（" + path.string() + "）: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("profiles") || !doc["profiles"].is_object())
    fail("出版规范文件缺少 profiles 对象: " + path.string());
  return doc;
}

Json load(const std::string& profile_id, const Json& journal) {
  Json doc = read_document();
  // A document without default_profile gives null here, which fails the string test below and
  // appears as None in the message.
  Json id = profile_id.empty() ? doc.value("default_profile", Json()) : Json(profile_id);
  if (!id.is_string() || !doc["profiles"].contains(id.get<std::string>())) {
    std::vector<std::string> ids;
    for (auto it = doc["profiles"].begin(); it != doc["profiles"].end(); ++it) ids.push_back(it.key());
    std::sort(ids.begin(), ids.end());
    fail("没有这个出版规范: " + py_literal(id) + "（可用: " + core::join(ids, ", ") + "）");
  }
  const std::string pid = id.get<std::string>();
  Json profile = doc["profiles"][pid];
  if (!profile.is_object()) fail("profile " + pid + " 必须是对象");
  // The base is validated before the merge, so a fault in it is reported even if the override
  // would have covered it.
  validate(profile, pid);
  if (!core::truthy(journal)) return profile;
  if (!journal.is_object()) fail("journal 覆盖必须是对象");
  Json merged = merge_journal(profile, journal);
  // The override may carry these keys itself, and merge_journal would have let it win, so identity
  // is written back after the merge. derived_from and journal are likewise set last.
  merged["profile_id"] = profile["profile_id"];
  merged["version"] = profile["version"];
  merged["derived_from"] = pid;
  merged["journal"] = journal;
  // An override can break a sound base, for instance with a column width of 5, so the merged
  // profile goes through the same checks.
  validate(merged, pid);
  return merged;
}

// With both a pid and an id in the profile, the two must agree or validate fails. An id that is
// missing, empty or not a string is replaced in a copy, by pid or else by "custom".
Json validate_spec(const Json& profile, const std::optional<std::string>& pid) {
  if (!profile.is_object()) fail("规范必须是对象");
  const Json* own = member(profile, "profile_id");
  const bool has_own = own && own->is_string() && !own->get<std::string>().empty();
  const std::string id = pid ? *pid : (has_own ? own->get<std::string>() : std::string("custom"));
  if (!has_own) {
    Json copy = profile;
    copy["profile_id"] = id;
    validate(copy, id);
    return copy;
  }
  validate(profile, id);
  return profile;
}

Json merge_journal(const Json& base, const Json& journal) {
  Json out = base;
  if (!journal.is_object()) return out;
  for (auto it = journal.begin(); it != journal.end(); ++it) {
    const std::string& key = it.key();
    // A deep key given as a non-object falls through to plain replacement, which the validation in
    // load then refuses. An override {"double": 180} changes 183 to 180 and leaves single at 89; a
    // null member is stored as null and removes nothing.
    if (member_of(DEEP_KEYS, key) && it.value().is_object() && out.contains(key) && out[key].is_object()) {
      for (auto sub = it.value().begin(); sub != it.value().end(); ++sub) out[key][sub.key()] = sub.value();
    } else {
      out[key] = it.value();
    }
  }
  return out;
}

Json list_profiles() {
  Json doc = read_document();
  const Json def = doc.value("default_profile", Json());
  Json first = Json::array(), rest = Json::array();
  for (auto it = doc["profiles"].begin(); it != doc["profiles"].end(); ++it) {
    const Json& p = it.value();
    // Only an explicit false hides a profile. Entries that are not objects are still listed, with
    // their key as label, and it is load that reports them.
    if (p.is_object() && p.contains("listed") && p["listed"] == Json(false)) continue;
    Json s = Json::object();
    s["profile_id"] = it.key();
    s["version"] = p.is_object() && p.contains("version") ? p["version"] : Json("");
    s["label"] = p.is_object() && p.contains("label") ? p["label"] : Json(it.key());
    s["source"] = p.is_object() && p.contains("source") ? p["source"] : Json("");
    (def.is_string() && def.get<std::string>() == it.key() ? first : rest).push_back(std::move(s));
  }
  // If the default is unlisted or absent, first is still empty here and the list simply starts
  // with the others.
  for (auto& s : rest) first.push_back(std::move(s));
  return first;
}

std::vector<std::string> all_profile_ids() {
  Json doc = read_document();
  std::vector<std::string> ids;
  for (auto it = doc["profiles"].begin(); it != doc["profiles"].end(); ++it) ids.push_back(it.key());
  return ids;
}

std::string default_profile_id() {
  Json doc = read_document();
  const Json def = doc.value("default_profile", Json());
  if (!def.is_string() || !doc["profiles"].contains(def.get<std::string>()))
    fail("default_profile 指向不存在的 profile: " + py_literal(def));
  return def.get<std::string>();
}

Json derive_page_columns(const Json& profile) {
  Json out = Json::array();
  const Json* cols = member(profile, "page_columns");
  // The profile's own columns win as a whole, and widths_mm is not consulted then.
  if (cols && cols->is_array() && !cols->empty()) {
    for (const Json& c : *cols) {
      // The profile may come unvalidated, so a stray entry is skipped rather than raising an
      // error.
      if (!c.is_object()) continue;
      Json col = c;
      if (!col.contains("qualifier")) col["qualifier"] = "exact";
      out.push_back(std::move(col));
    }
    return out;
  }
  const Json* widths = member(profile, "widths_mm");
  struct Derived {
    const char* id;
    const char* zh;
    const char* en;
  };
  for (const Derived& d : {Derived{"single", "单栏", "Single column"}, Derived{"double", "双栏", "Double column"}}) {
    const Json* w = widths ? member(*widths, d.id) : nullptr;
    if (!w || !is_number(*w)) continue;
    out.push_back(Json{{"id", d.id}, {"label", Json{{"zh", d.zh}, {"en", d.en}}}, {"width_mm", *w}, {"qualifier", "exact"}});
  }
  return out;
}

// Does not rely on prior validation: a missing table, an unrated check and a value outside the
// closed set, such as "fatal", all give the default.
std::string severity_of(const Json& profile, const std::string& check_id) {
  const Json* table = member(profile, "severity");
  if (table) {
    const Json* v = member(*table, check_id.c_str());
    if (v && v->is_string() && member_of(SEVERITIES, v->get<std::string>())) return v->get<std::string>();
  }
  return DEFAULT_SEVERITY;
}

Json stamp(const Json& profile) {
  Json s = Json::object();
  s["profile_id"] = profile.value("profile_id", Json());
  s["profile_version"] = profile.value("version", Json());
  s["label"] = profile.value("label", Json(""));
  // A profile loaded without an override, or with an empty one, has no journal, so its stamp
  // carries neither of these two keys.
  if (core::truthy(profile.value("journal", Json()))) {
    s["journal"] = profile["journal"];
    s["derived_from"] = profile.value("derived_from", Json());
  }
  if (core::truthy(profile.value("journal_ref", Json()))) s["journal_ref"] = profile["journal_ref"];
  return s;
}

}  // namespace quorvel::profiles
