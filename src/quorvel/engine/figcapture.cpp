/*
 * Checks the JSON values that describe a captured figure and rebuilds them in one canonical form.
 * descriptor_from_payload tests the fields in turn, turns backslashes in paths into slashes,
 * derives the asset id through runtime_asset_id and the write-back flags from the source, and then
 * compares these with what the payload claimed. Bad input ends in std::invalid_argument through
 * one helper. Nothing here keeps state between calls.
 */
#include "quorvel/engine/figcapture.h"

#include "core/hashing.h"

#include <stdexcept>

namespace quorvel::figcapture {

namespace {

// Python's repr of a value in messages: texts in single quotes.
std::string quoted(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dump_json(v);
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::string normalize_relative_script(const Json& script) {
  // Text made of whitespace alone is refused too, so norm has at least one character and norm[0]
  // below is valid.
  if (!script.is_string() || blank(script.get<std::string>())) fail("script 必须是非空字符串");
  std::string norm = script.get<std::string>();
  for (char& c : norm)
    if (c == '\\') c = '/';
  // Tested after the separators are turned, so a path that starts with a backslash is caught by
  // the same '/' test, while C:\figs\a.py fails on the colon at index 1.
  if (norm[0] == '/' || (norm.size() > 1 && norm[1] == ':'))
    fail("script 必须是项目相对路径，不能是绝对路径: " + quoted(script));
  return norm;
}

// The script is normalized first, so figs\a.py and figs/a.py with stem fig1 and run_config draft
// share the id runtime:figs/a.py#fig1~draft. Stem and run_config go in unchanged.
std::string runtime_asset_id(const Json& script, const Json& stem, const Json& run_config) {
  std::string norm = normalize_relative_script(script);
  if (!stem.is_string() || stem.get<std::string>().empty()) fail("stem 必须是非空字符串");
  if (!run_config.is_string()) fail("run_config 必须是字符串");
  std::string id = "runtime:" + norm + "#" + stem.get<std::string>();
  if (!run_config.get<std::string>().empty()) id += "~" + run_config.get<std::string>();
  return id;
}

Json descriptor_from_payload(const Json& data) {
  if (!data.is_object()) fail("描述符必须是对象");
  // A missing key takes the fallback and so meets the same check as a wrong value. The contains
  // test is needed because [] on a const object must not be used with an absent key.
  auto get = [&](const char* key, Json fallback) { return data.contains(key) ? data[key] : fallback; };
  Json script = get("script", nullptr);
  std::string norm = normalize_relative_script(script);
  Json entry = get("entry", nullptr), stem = get("stem", nullptr), fp = get("source_fingerprint", nullptr);
  if (!entry.is_string() || entry.get<std::string>().empty()) fail("entry 必须是非空字符串: " + quoted(entry));
  if (!stem.is_string() || stem.get<std::string>().empty()) fail("stem 必须是非空字符串: " + quoted(stem));
  if (!fp.is_string() || fp.get<std::string>().empty()) fail("source_fingerprint 必须是非空字符串");
  Json size = get("size_mm", Json::array());
  if (!size.is_array() || size.size() != 2 || !size[0].is_number() || !size[1].is_number())
    fail("size_mm 必须是 (宽, 高) 两元组: " + core::dump_json(size));
  Json source = get("capture_source", nullptr), profile = get("execution_profile", nullptr);
  if (source != "savefig" && source != "pyplot")
    fail("capture_source 非法: " + quoted(source) + "（可选 ('savefig', 'pyplot')）");
  if (profile != "safe" && profile != "native")
    fail("execution_profile 非法: " + quoted(profile) + "（可选 ('safe', 'native')）");
  Json original = get("original_artifact", nullptr);
  // A missing, non-text or empty value counts as no original artifact and comes out as null.
  bool has_original = original.is_string() && !original.get<std::string>().empty();
  if (source == "pyplot" && has_original)
    fail("pyplot 捕获的 Figure 没有原始产物，original_artifact 必须是 None: " + quoted(original));
  Json artifacts = get("artifacts", Json::array());
  if (!artifacts.is_array()) fail("artifacts 必须是非空字符串列表: " + core::dump_json(artifacts));
  Json arts = Json::array();
  for (const auto& a : artifacts) {
    if (!a.is_string() || a.get<std::string>().empty())
      fail("artifacts 必须是非空字符串列表: " + core::dump_json(artifacts));
    std::string s = a.get<std::string>();
    for (char& c : s)
      if (c == '\\') c = '/';
    // Duplicates are looked for after the separators are turned: out\a.pdf and out/a.pdf leave one
    // entry, at the place of the first.
    if (std::find(arts.begin(), arts.end(), Json(s)) == arts.end()) arts.push_back(s);
  }
  if (source == "pyplot" && !arts.empty())
    fail("pyplot 捕获的 Figure 没有产物文件，artifacts 必须为空: " + core::dump_json(artifacts));
  Json calls = get("savefig_calls", nullptr);
  if (!calls.is_null()) {
    if (!calls.is_array()) fail("savefig_calls 必须是对象列表或 None: " + core::dump_json(calls));
    for (const auto& c : calls)
      if (!c.is_object()) fail("savefig_calls 必须是对象列表或 None: " + core::dump_json(calls));
  }
  // The type is not tested here. runtime_asset_id does that below, before the get<std::string>()
  // near the end relies on it.
  Json run_config = get("run_config", "");
  std::string orig_norm;
  if (has_original) {
    orig_norm = original.get<std::string>();
    for (char& c : orig_norm)
      if (c == '\\') c = '/';
  }
  Json out = Json::object();
  out["asset_id"] = runtime_asset_id(script, stem, run_config);
  out["script"] = norm;
  out["entry"] = entry;
  out["stem"] = stem;
  out["capture_source"] = source;
  out["execution_profile"] = profile;
  out["original_artifact"] = has_original ? Json(orig_norm) : Json(nullptr);
  // Whole numbers become doubles here, so 80 and 80.0 give the same record.
  out["size_mm"] = Json::array({size[0].get<double>(), size[1].get<double>()});
  out["source_fingerprint"] = fp;
  out["can_writeback_artifact"] = source == "savefig" && has_original;
  out["can_writeback_source"] = false;
  out["savefig_calls"] = calls;
  if (!run_config.get<std::string>().empty()) out["run_config"] = run_config;
  if (!arts.empty()) out["artifacts"] = arts;
  // A payload may leave these keys out, but one that carries them must agree. For a pyplot figure
  // can_writeback_artifact is derived as false, so a payload that says true is refused.
  for (const char* key : {"asset_id", "can_writeback_artifact", "can_writeback_source"}) {
    if (data.contains(key) && data[key] != out[key])
      fail(std::string("描述符字段 ") + key + " 与派生值不一致: " + quoted(data[key]) + " != " + quoted(out[key]));
  }
  return out;
}

std::string selected_artifact_key(const Json& context) {
  // No digest can equal this key, since a hex SHA-256 has 64 characters.
  if (context.is_null()) return "";
  // Sorted keys give two contexts the same digest when they differ in key order alone.
  return core::sha256_hex(core::dump_json(context, {core::DumpOptions::Separators::Compact, -1, true, true}));
}

}  // namespace quorvel::figcapture
