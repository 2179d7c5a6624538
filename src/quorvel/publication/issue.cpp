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
  out["message"] = Json{{"key", message.key}, {"params", message.params.is_object() ? message.params : Json::object()}};
  out["object_ids"] = object_ids;
  out["gids"] = gids;
  out["detail"] = detail.is_object() ? detail : Json::object();
  return out;
}

namespace {

// A text as JSON, as core::append_json_quote writes it: one that needs no
// escape (the gids, keys and numbers of findings) goes out in one piece.
void quote(std::string& out, std::string_view text) {
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\' || u >= 0x7F) {
      core::append_json_quote(out, text);
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void append_member(std::string& out, const char* key, int level) {
  newline(out, level);
  out += '"';
  out += key;
  out += "\": ";
}

void append_texts(std::string& out, const std::vector<std::string>& texts, int level) {
  if (texts.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k) out += ',';
    newline(out, level + 1);
    quote(out, texts[k]);
  }
  newline(out, level);
  out += ']';
}

// A value as core::dump_indent(value, 2) writes it, `level` levels in.
void append_value(std::string& out, const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        newline(out, level + 1);
        quote(out, k);
        out += ": ";
        append_value(out, v, level + 1);
      }
      newline(out, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        newline(out, level + 1);
        append_value(out, v, level + 1);
      }
      newline(out, level);
      out += ']';
      return;
    }
    case Json::value_t::string: quote(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: out += core::python_float_repr(value.get<double>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    default: out += core::dump_indent(value, 2); return;  // integers, and what no JSON text has
  }
}

// A small object, written as core::dump_indent writes it and moved `level`
// levels in.
void append_object(std::string& out, const Json& value, int level) {
  if (!value.is_object() || value.empty()) {
    out += "{}";
    return;
  }
  append_value(out, value, level);
}

}  // namespace

void Issue::append_indented(std::string& out, int level) const {
  out += '{';
  append_member(out, "id", level + 1);
  quote(out, id);
  out += ',';
  append_member(out, "severity", level + 1);
  quote(out, severity);
  out += ',';
  append_member(out, "text", level + 1);
  quote(out, text);
  out += ',';
  append_member(out, "message", level + 1);
  out += '{';
  append_member(out, "key", level + 2);
  quote(out, message.key);
  out += ',';
  append_member(out, "params", level + 2);
  append_object(out, message.params, level + 2);
  newline(out, level + 1);
  out += "},";
  append_member(out, "object_ids", level + 1);
  append_texts(out, object_ids, level + 1);
  out += ',';
  append_member(out, "gids", level + 1);
  append_texts(out, gids, level + 1);
  out += ',';
  append_member(out, "detail", level + 1);
  append_object(out, detail, level + 1);
  newline(out, level);
  out += '}';
}

namespace {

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
  char buf[400];
  if (std::isfinite(value) && decimals >= 0 && decimals <= 17) {
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

double rounded(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fixed(value, decimals);
  double out = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return out;
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace quorvel::issue
