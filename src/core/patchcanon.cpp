#include "core/patchcanon.h"

#include "core/hashing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

namespace quorvel::patchspec {

namespace {

constexpr size_t ENTRY_RENDER_LIMIT = 200;

// Cuts a UTF-8 text to its first `limit` code points, then adds "…".
std::string cut_rendering(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == ENTRY_RENDER_LIMIT) return text.substr(0, i) + "\xE2\x80\xA6";
      ++count;
    }
  }
  return text;
}

std::string render_entry(const Json& entry) {
  try {
    return cut_rendering(core::dump_json(entry));
  } catch (const std::exception&) {
    return "<unprintable>";
  }
}

std::optional<std::string> value_problem(const Json& value, int depth) {
  if (depth > MAX_VALUE_DEPTH) return "value_too_deep";
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::string:
    case Json::value_t::number_integer:
      return std::nullopt;
    case Json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return "int_out_of_range";
      return std::nullopt;
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return "non_finite_float";
      return std::nullopt;
    case Json::value_t::array:
      for (const auto& item : value) {
        if (auto p = value_problem(item, depth + 1)) return p;
      }
      return std::nullopt;
    case Json::value_t::object:
      // Keys are always strings in this value model.
      for (const auto& item : value.items()) {
        if (auto p = value_problem(item.value(), depth + 1)) return p;
      }
      return std::nullopt;
    case Json::value_t::binary:
      return std::string("unsupported_type:binary");
    default:
      return std::string("unsupported_type:discarded");
  }
}

std::optional<std::string> entry_problem(const Json& entry) {
  if (!entry.is_object()) return "not_an_object";
  auto gid = entry.find("gid");
  if (gid == entry.end() || !gid->is_string() || gid->get_ref<const std::string&>().empty()) return "bad_gid";
  auto prop = entry.find("prop");
  if (prop == entry.end() || !prop->is_string() || prop->get_ref<const std::string&>().empty()) return "bad_prop";
  auto value = entry.find("value");
  if (value == entry.end()) return "missing_value";
  auto identity = entry.find("identity");
  if (identity != entry.end() &&
      (!identity->is_string() || identity->get_ref<const std::string&>().empty()))
    return "bad_identity";
  return value_problem(*value, 0);
}

}  // namespace

std::pair<Json, std::vector<DropRecord>> canonicalize_with_diagnostics(const Json& patches) {
  std::vector<DropRecord> drops;
  if (!patches.is_array()) {
    drops.push_back({-1, "patches_not_a_list", render_entry(patches)});
    return {Json::array(), std::move(drops)};
  }
  // std::map over (gid, prop): std::string compares bytes, and UTF-8 byte
  // order is code point order.
  std::map<std::pair<std::string, std::string>, Json> stored;
  long index = 0;
  for (const auto& entry : patches) {
    if (auto problem = entry_problem(entry)) {
      drops.push_back({index, *problem, render_entry(entry)});
    } else {
      Json canon = Json::object();
      canon["gid"] = entry["gid"];
      canon["prop"] = entry["prop"];
      canon["value"] = entry["value"];
      if (entry.contains("identity")) canon["identity"] = entry["identity"];
      stored[{entry["gid"].get<std::string>(), entry["prop"].get<std::string>()}] = std::move(canon);
    }
    ++index;
  }
  Json list = Json::array();
  for (auto& [key, canon] : stored) list.push_back(std::move(canon));
  return {std::move(list), std::move(drops)};
}

Json canonicalize(const Json& patches) { return canonicalize_with_diagnostics(patches).first; }

[[noreturn]] static void refuse_text() {
  throw Error(PATCH_TEXT_INVALID_CODE, "补丁里含有无法编码为 UTF-8 的文本（孤立代理项或非法字节）", 400);
}

std::string canonical_json(const Json& patches) {
  Json list = canonicalize(patches);
  std::string text;
  try {
    text = core::dump_json(list, {core::DumpOptions::Separators::Compact, -1, false, true});
  } catch (const std::invalid_argument&) {
    // Text that is not valid UTF-8 (for example bytes carried through from
    // a file name): refused as bad input, never a crash.
    refuse_text();
  }
  // The writer lets encoded surrogates (U+D800..U+DFFF as ED A0..BF xx)
  // through; they are no UTF-8 and the worker cannot hash them either.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) refuse_text();
  }
  return text;
}

std::string patch_hash(const Json& patches) { return "sha256:" + core::sha256_hex(canonical_json(patches)); }

namespace {

// Two JSON values as values: an object is its set of members, whatever
// order its writer put them in (the worker answers with sorted keys, a
// client may send any order); arrays item by item; scalars as the JSON
// library compares them.
bool same_value(const Json& a, const Json& b, int depth = 0) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size() || depth > static_cast<int>(core::JSON_MAX_DEPTH)) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other, depth + 1)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size() || depth > static_cast<int>(core::JSON_MAX_DEPTH)) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i], depth + 1)) return false;
    return true;
  }
  return a == b;
}

// Whether an answered item names the entry that was sent: the members that
// make an entry what it edits (those its canonical form keeps) are the same
// in both, each present in both or in neither. Any other member is the
// caller's or the worker's own: the worker writes its `reason` over one the
// caller may have sent.
bool same_edit(const Json& sent, const Json& answered) {
  if (!sent.is_object() || !answered.is_object()) return false;
  for (const char* key : {"gid", "prop", "value", "identity"}) {
    auto a = sent.find(key), b = answered.find(key);
    if ((a == sent.end()) != (b == answered.end())) return false;
    if (a != sent.end() && !same_value(*a, *b)) return false;
  }
  return true;
}

}  // namespace

std::pair<Json, std::vector<DropRecord>> split_unapplied(const Json& sent, const Json& unrestored) {
  std::vector<DropRecord> drops;
  if (!sent.is_array()) return {Json::array(), drops};
  std::vector<bool> taken(sent.size(), false);
  size_t from = 0;
  if (unrestored.is_array())
    for (const auto& u : unrestored) {
      if (!u.is_object()) continue;
      const Json& why = u.contains("reason") ? u["reason"] : Json(nullptr);
      // The worker answers in list order: look from the last match on, then
      // from the start.
      std::optional<size_t> at;
      for (size_t pass = 0; pass < 2 && !at; ++pass)
        for (size_t i = pass ? 0 : from; i < sent.size(); ++i)
          if (!taken[i] && same_edit(sent[i], u)) {
            at = i;
            break;
          }
      if (!at) continue;
      taken[*at] = true;
      from = *at + 1;
      drops.push_back(DropRecord{static_cast<long>(*at), why.is_string() ? why.get<std::string>() : "not_applied",
                                 render_entry(sent[*at])});
    }
  std::sort(drops.begin(), drops.end(), [](const DropRecord& a, const DropRecord& b) { return a.index < b.index; });
  Json applied = Json::array();
  for (size_t i = 0; i < sent.size(); ++i)
    if (!taken[i]) applied.push_back(sent[i]);
  return {applied, drops};
}

Json drops_json(const std::vector<DropRecord>& drops) {
  Json out = Json::array();
  for (const auto& d : drops) out.push_back(Json{{"index", d.index}, {"reason", d.reason}, {"entry", d.entry}});
  return out;
}

}  // namespace quorvel::patchspec
