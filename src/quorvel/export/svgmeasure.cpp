/*
 * Reads a parsed SVG tree and reports its physical size, whether its viewBox agrees with that
 * size, and which font families its text names. The measurement works from raw attribute strings
 * through small parsers that answer with an empty string or no value when they can't read their
 * input. A separate walk follows painted content through containers and use references, resolving
 * them with an id index it builds for each call. Elements are addressed by their index in the
 * document, the walk starting at index 0, and no state is kept between calls.
 */
#include "quorvel/export/svgmeasure.h"

#include <cmath>
#include <cstdlib>
#include <functional>

namespace quorvel::svgmeasure {

namespace svg = rendercore::svgasset;

namespace {

constexpr const char* SVG_NS = "http://www.w3.org/2000/svg";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first family of a font-family value, or "".
std::string first_family(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && is_space(value[i])) ++i;
  // A quoted name keeps its inner spaces and commas: `'DejaVu Sans', Arial` gives DejaVu Sans.
  // Without a closing quote the answer is "".
  if (i < value.size() && (value[i] == '\'' || value[i] == '"')) {
    char q = value[i];
    size_t end = value.find(q, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(value.substr(i + 1, end - i - 1));
  }
  size_t end = value.find_first_of(",;'\"", i);
  return std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
}

// The value of a declaration `name:` in a style attribute, up to the next
// semicolon, or none.
std::optional<std::string_view> declaration(std::string_view style, std::string_view name) {
  size_t start = 0;
  while (start < style.size()) {
    size_t end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    std::string_view piece = trim(style.substr(start, end - start));
    start = end + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole name is compared, so asking for `font` does not match a `font-family` declaration.
    if (trim(piece.substr(0, colon)) == name) return trim(piece.substr(colon + 1));
  }
  return std::nullopt;
}

// The family of a font shorthand: the last name in single quotes (as
// matplotlib writes it: a size, then one quoted family), else the last
// whitespace-separated word.
std::string shorthand_family(std::string_view value) {
  size_t close = value.rfind('\'');
  // With the only quote at position 0, `close - 1` would wrap around and the search would find the
  // same quote again.
  if (close != std::string_view::npos && close > 0) {
    size_t open = value.rfind('\'', close - 1);
    if (open != std::string_view::npos) return std::string(value.substr(open + 1, close - open - 1));
  }
  value = trim(value);
  size_t sp = value.find_last_of(" \t\n\r");
  std::string_view last = sp == std::string_view::npos ? value : value.substr(sp + 1);
  size_t comma = last.find(',');
  return std::string(trim(last.substr(0, comma)));
}

// The first source present decides: a font-family attribute that yields "" does not fall back to
// the style. Only the element's own attributes are read, so a family set on a parent group gives
// "" here.
std::string text_family(const svg::Element& e) {
  if (const std::string* f = e.attr("font-family")) return first_family(*f);
  if (const std::string* style = e.attr("style")) {
    if (auto v = declaration(*style, "font-family")) return first_family(*v);
    if (auto v = declaration(*style, "font")) return shorthand_family(*v);
  }
  return "";
}

// At least one digit must follow the prefix: text_12 passes, text_ and text_1a do not.
bool outlined_id(const std::string& id) {
  if (id.size() <= 5 || id.compare(0, 5, "text_") != 0) return false;
  for (size_t i = 5; i < id.size(); ++i)
    if (!is_digit(id[i])) return false;
  return true;
}

// Splits at whitespace and commas and fails as a whole on one bad token. Empty tokens are skipped,
// so an empty string gives an empty list, not a failure; callers must check the count.
std::optional<std::vector<double>> numbers(std::string_view s) {
  std::vector<double> out;
  std::string token;
  auto flush = [&]() -> bool {
    if (token.empty()) return true;
    char* end = nullptr;
    double v = std::strtod(token.c_str(), &end);
    // strtod also accepts hexadecimal, "inf" and "nan", so those are refused here along with
    // trailing characters such as the "px" in "10px".
    bool hex = token.find_first_of("xX") != std::string::npos;
    if (hex || end != token.c_str() + token.size() || !std::isfinite(v)) return false;
    out.push_back(v);
    token.clear();
    return true;
  };
  for (char c : s) {
    if (is_space(c) || c == ',') {
      if (!flush()) return std::nullopt;
    } else {
      token.push_back(c);
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<double> length_mm(std::string_view raw) {
  auto parts = svg::split_length(raw);
  if (!parts) return std::nullopt;
  const auto& [value, unit] = *parts;
  // Units per millimetre, hence the division below: 72pt is 72 / (72 / 25.4) = 25.4 mm, the same
  // as 96px or 1in.
  double per_mm;
  if (unit == "pt") per_mm = 72.0 / 25.4;
  else if (unit.empty() || unit == "px") per_mm = 96.0 / 25.4;
  else if (unit == "in") per_mm = 1.0 / 25.4;
  else if (unit == "mm") per_mm = 1.0;
  else if (unit == "cm") per_mm = 0.1;
  else return std::nullopt;
  double mm = value / per_mm;
  if (!std::isfinite(mm) || !(mm > 0)) return std::nullopt;
  return mm;
}

// Keeps no record of visited elements, so a target named by two uses is visited twice, and a
// reference loop would never end. Definitions and foreign elements (tag "") do reach `visit`, but
// their children do not.
void walk_painted(const svg::Document& doc, const std::function<bool(size_t, const std::string&)>& visit) {
  auto ids = id_index(doc);
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    size_t at = stack.back();
    stack.pop_back();
    const auto& e = doc.elements[at];
    std::string tag = local_tag(e);
    if (tag == "use") {
      if (auto t = href_target(ids, e)) stack.push_back(*t);
    } else if (tag == "svg" || tag == "g" || tag == "symbol") {
      // Pushed in reverse because the stack pops the last one first, which restores document
      // order.
      for (auto it = e.children.rbegin(); it != e.children.rend(); ++it) stack.push_back(*it);
    } else if (!visit(at, tag)) {
      return;
    }
  }
}

std::string local_tag(const svg::Element& e) {
  if (e.ns.empty() || e.ns == SVG_NS) return e.name;
  return "";
}

std::string itertext(const svg::Document& doc, size_t element) {
  const svg::Element& e = doc.elements[element];
  std::string out = e.head;
  // The head is the text before the first child and a tail is what follows a child's end:
  // `a<tspan>b</tspan>c` gives "abc".
  for (size_t c : e.children) {
    out += itertext(doc, c);
    out += doc.elements[c].tail;
  }
  return out;
}

IdIndex id_index(const svg::Document& doc) {
  // For a duplicated id, emplace keeps the first element in document order.
  IdIndex ids;
  for (size_t i = 0; i < doc.elements.size(); ++i)
    if (const std::string* id = doc.elements[i].attr("id")) ids.emplace(*id, i);
  return ids;
}

// Skips external references and a bare "#", and goes on to the next href when an id is unknown, so
// the first one that resolves wins.
std::optional<size_t> href_target(const IdIndex& ids, const svg::Element& e) {
  for (const auto& a : e.attributes) {
    if (a.name != "href" || a.value.size() < 2 || a.value[0] != '#') continue;
    auto it = ids.find(a.value.substr(1));
    if (it != ids.end()) return it->second;
  }
  return std::nullopt;
}

Measure measure(const svg::Document& doc) {
  Measure m;
  const svg::Element& root = doc.root();
  std::optional<double> w, h;
  if (const std::string* v = root.attr("width")) w = length_mm(*v);
  if (const std::string* v = root.attr("height")) h = length_mm(*v);
  if (w && h) m.size_mm = std::array<double, 2>{*w, *h};
  if (const std::string* v = root.attr("viewBox")) {
    auto nums = numbers(*v);
    // A malformed viewBox is false even when the size is unknown; a well-formed one without a size
    // leaves the answer null.
    if (!nums || nums->size() != 4 || !((*nums)[2] > 0) || !((*nums)[3] > 0)) {
      m.viewbox_ok = false;
    } else if (m.size_mm) {
      // Compares aspect ratios, not scale: 72pt by 36pt and a viewBox of "0 0 400 200" both give
      // 2, which passes.
      double vb = (*nums)[2] / (*nums)[3];
      double sz = (*m.size_mm)[0] / (*m.size_mm)[1];
      m.viewbox_ok = std::fabs(vb - sz) < 0.001;
    }
  }
  // SVG-namespace text elements first, then un-namespaced ones.
  std::vector<const svg::Element*> texts;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 1; i < doc.elements.size(); ++i) {
      const svg::Element& e = doc.elements[i];
      if (e.name == "text" && (pass == 0 ? e.ns == SVG_NS : e.ns.empty())) texts.push_back(&e);
    }
  for (const auto* t : texts) {
    std::string f = text_family(*t);
    if (f.empty()) continue;
    bool seen = false;
    // A linear search keeps the families in the order they are first met.
    for (const auto& x : m.fonts) seen = seen || x == f;
    if (!seen) m.fonts.push_back(f);
  }
  m.has_text = !texts.empty();
  if (!m.has_text)
    for (const auto& e : doc.elements)
      if (const std::string* id = e.attr("id"); id && outlined_id(*id)) {
        m.text_outlined = true;
        break;
      }
  return m;
}

}  // namespace quorvel::svgmeasure
