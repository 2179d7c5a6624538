#include "quorvel/publication/manifestread.h"

namespace quorvel::manifestread {

namespace {
const Json& null_json() {
  static const Json n = nullptr;
  return n;
}
}  // namespace

const Json& get(const Json& obj, const char* key) {
  if (!obj.is_object()) return null_json();
  const auto it = obj.find(key);
  return it == obj.end() ? null_json() : *it;
}

const Json& field(const Json& element, const char* prop) {
  const Json& ed = get(element, "editable");
  if (!ed.is_array()) return null_json();
  for (const Json& e : ed) {
    if (!e.is_object()) continue;
    const auto p = e.find("prop");
    if (p != e.end() && p->is_string() && p->get_ref<const std::string&>() == prop) return get(e, "value");
  }
  return null_json();
}

std::optional<double> num(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::string drawn_family(const Json& element) {
  const Json& asked = field(element, "fontfamily");
  const Json& first = asked.is_array() && !asked.empty() ? asked.front() : asked;
  if (!first.is_string() || first.get_ref<const std::string&>().empty()) return {};
  const Json& face = get(element, "face");
  if (face.is_string() && !face.get_ref<const std::string&>().empty()) return face.get<std::string>();
  return first.get<std::string>();
}

}  // namespace quorvel::manifestread
