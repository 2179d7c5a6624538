/*
 * Turns issue records into JSON and back, and formats the numbers that go into their texts.
 * to_json builds a value while append_indented writes text straight out; both list the same keys
 * in the same order, so a new field has to go into both, and into from_json to be read again.
 * rounded goes through the text of fixed, so a detail value and the printed number agree.
 */
#include "quorvel/publication/issue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::issue {

Json Issue::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["severity"] = severity;
  out["text"] = text;
  // Params and detail that are not objects are written as {}, so a reader can rely on finding an
  // object there.
  out["message"] = Json{{"key", message.key}, {"params", message.params.is_object() ? message.params : Json::object()}};
  out["object_ids"] = object_ids;
  out["gids"] = gids;
  out["detail"] = detail.is_object() ? detail : Json::object();
  return out;
}

namespace {

const core::DumpOptions INDENTED{core::DumpOptions::Separators::Python, 2, false, false};

void put_texts(core::JsonPartsWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end();
}

// The same replacement by {} as in Issue::to_json; without it the two outputs would differ for a
// non-object value.
void put_object(core::JsonPartsWriter& w, const Json& value) {
  if (value.is_object()) w.value(value);
  else w.value(Json::object());
}

}  // namespace

void Issue::append_indented(std::string& out, int level) const {
  core::JsonPartsWriter w(out, INDENTED, level);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("severity");
  w.string(severity);
  w.key("text");
  w.string(text);
  w.key("message");
  w.begin_object();
  w.key("key");
  w.string(message.key);
  w.key("params");
  put_object(w, message.params);
  w.end();
  w.key("object_ids");
  put_texts(w, object_ids);
  w.key("gids");
  put_texts(w, gids);
  w.key("detail");
  put_object(w, detail);
  w.end();
}

namespace {

// Null reads as an empty list, but one entry that is not a text refuses the whole record; `field`
// names the culprit in the error.
std::vector<std::string> text_list(const Json& v, const char* field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw IssueError(std::string("issue ") + field + " must be a list");
  for (const Json& item : v) {
    if (!item.is_string()) throw IssueError(std::string("issue ") + field + " must hold texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Issue from_json(const Json& value) {
  if (!value.is_object()) throw IssueError("an issue must be an object");
  Issue out;
  const auto id = value.find("id");
  // The id is read first because the error about a missing severity quotes it, as in "issue
  // text-overlap without severity".
  if (id == value.end() || !id->is_string()) throw IssueError("issue without id");
  out.id = id->get<std::string>();
  const auto sev = value.find("severity");
  if (sev == value.end() || !sev->is_string()) throw IssueError("issue " + out.id + " without severity");
  out.severity = sev->get<std::string>();
  out.text = core::json_str(value, "text");
  if (const auto m = value.find("message"); m != value.end() && m->is_object()) {
    out.message.key = core::json_str(*m, "key");
    if (const auto p = m->find("params"); p != m->end() && p->is_object()) out.message.params = *p;
  }
  if (const auto o = value.find("object_ids"); o != value.end()) out.object_ids = text_list(*o, "object_ids");
  if (const auto g = value.find("gids"); g != value.end()) out.gids = text_list(*g, "gids");
  // A detail of another type is dropped and the default {} stays, unlike the lists above, which
  // throw.
  if (const auto d = value.find("detail"); d != value.end() && d->is_object()) out.detail = *d;
  return out;
}

Json to_json(const std::vector<Issue>& issues) {
  Json out = Json::array();
  for (const Issue& i : issues) out.push_back(i.to_json());
  return out;
}

std::vector<Issue> list_from_json(const Json& value) {
  if (!value.is_array()) throw IssueError("issues must be a list");
  std::vector<Issue> out;
  out.reserve(value.size());
  // One refused entry throws out of the loop, so no partial list is returned.
  for (const Json& v : value) out.push_back(from_json(v));
  return out;
}

// printf's conversions round the exact binary value correctly (ties to
// even under the default rounding mode), which is the rounding wanted.
std::string compact(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// std::to_chars with a precision writes what printf writes for it, and
// std::from_chars reads what strtod reads (both correctly rounded, without
// a locale); printf stays for the texts of infinities and NaNs.
std::string fixed(double value, int decimals) {
  // The longest finite double has 309 digits before the point; with sign, point and 17 decimals
  // that makes 328 characters, which fit.
  char buf[400];
  if (std::isfinite(value) && decimals >= 0 && decimals <= 17) {
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
  }
  // Also takes decimals outside 0 to 17; printf treats a negative precision as if none were given.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double rounded(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Rounding in decimal text avoids the error of scaling by a power of ten: 0.125 at two decimals
  // is an exact tie and becomes "0.12", then 0.12.
  const std::string text = fixed(value, decimals);
  double out = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return out;
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace quorvel::issue
