#include "quorvel/rendercore/svg/svgasset.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/hashing.h"
#include "core/strutil.h"

namespace quorvel::rendercore::svgasset {

namespace fs = std::filesystem;

namespace {

// A fixed set of words, looked up without hashing whole words: the checks
// ask it once for every element, attribute and declaration. Words are
// spread over slots by their length and three of their letters.
class WordSet {
 public:
  WordSet(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) slots_[slot(w)].push_back(w);
  }
  bool count(std::string_view w) const {
    for (std::string_view x : slots_[slot(w)])
      if (x == w) return true;
    return false;
  }

 private:
  static size_t slot(std::string_view w) {
    if (w.empty()) return 0;
    const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(w[i])); };
    return (w.size() * 31 + at(0) * 7 + at(w.size() / 2) * 3 + at(w.size() - 1)) % SLOTS;
  }
  static constexpr size_t SLOTS = 251;
  std::array<std::vector<std::string_view>, SLOTS> slots_;
};

constexpr const char* SVG_NS = "http://www.w3.org/2000/svg";
constexpr const char* XLINK_NS = "http://www.w3.org/1999/xlink";
constexpr const char* XML_NS = "http://www.w3.org/XML/1998/namespace";
const WordSet METADATA_NS = {"http://www.w3.org/1999/02/22-rdf-syntax-ns#",
                                                     "http://purl.org/dc/elements/1.1/",
                                                     "http://creativecommons.org/ns#"};

const WordSet STATIC_ELEMENTS = {
    "svg",     "g",        "defs",     "symbol",   "use",      "title",    "desc",
    "metadata", "style",   "path",     "rect",     "circle",   "ellipse",  "line",
    "polyline", "polygon", "text",     "tspan",    "textPath", "image",    "clipPath",
    "mask",    "marker",   "pattern",  "linearGradient", "radialGradient", "stop"};

const WordSet CSS_PROPERTIES = {
    "alignment-baseline", "baseline-shift",  "clip-path",        "clip-rule",        "color",
    "color-interpolation", "color-rendering", "display",         "dominant-baseline", "fill",
    "fill-opacity",       "fill-rule",       "font",             "font-family",      "font-size",
    "font-size-adjust",   "font-stretch",    "font-style",       "font-variant",     "font-weight",
    "image-rendering",    "letter-spacing",  "marker-end",       "marker-mid",       "marker-start",
    "mask",               "opacity",         "paint-order",      "shape-rendering",  "stop-color",
    "stop-opacity",       "stroke",          "stroke-dasharray", "stroke-dashoffset", "stroke-linecap",
    "stroke-linejoin",    "stroke-miterlimit", "stroke-opacity", "stroke-width",     "text-anchor",
    "text-decoration",    "text-rendering",  "vector-effect",    "visibility",       "white-space",
    "word-spacing"};

// The stock declaration that matplotlib writes, without its line break.
constexpr std::string_view DOCTYPE_HEAD = "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\"";
constexpr std::string_view DOCTYPE_TAIL = "  \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A word character as regular expressions on text see it (non-ASCII letters
// included).
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

bool starts_with_ci(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_ci(a, 0, b); }

size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::string_view trim_view(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Characters (code points) of UTF-8 text.
int64_t char_count(std::string_view s) { return static_cast<int64_t>(core::utf8_code_points(s)); }

bool id_start(char c) { return is_alpha(c) || c == '_'; }
bool id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == ':' || c == '-'; }

bool valid_id(std::string_view s) {
  if (s.empty() || !id_start(s[0])) return false;
  for (char c : s)
    if (!id_char(c)) return false;
  return true;
}

bool is_local_ref(std::string_view s) { return s.size() > 1 && s[0] == '#' && valid_id(s.substr(1)); }

[[noreturn]] void refuse(const char* code) { throw SVGError(code); }

// `word` followed by optional spaces and `next`, not preceded by a word
// character when `whole_word` is set.
bool find_call(std::string_view s, std::string_view word, char next, bool whole_word) {
  // `word` is lower case; most values (path data) hold neither case of its
  // first letter.
  const char first = word[0], first_upper = static_cast<char>(word[0] - 'a' + 'A');
  // The candidates are found with memchr, one case after the other.
  size_t lower_at = s.find(first), upper_at = s.find(first_upper);
  while (true) {
    const size_t i = std::min(lower_at, upper_at);
    if (i == std::string_view::npos || i + word.size() > s.size()) return false;
    if (i == lower_at) lower_at = s.find(first, i + 1);
    else upper_at = s.find(first_upper, i + 1);
    if (!starts_with_ci(s, i, word)) continue;
    if (whole_word && i > 0 && is_word(s[i - 1])) continue;
    size_t j = skip_spaces(s, i + word.size());
    if (j < s.size() && s[j] == next) return true;
  }
}

// The value without its local references url(#id), optionally quoted,
// which are appended to `refs`.
std::string without_local_urls(std::string_view value, std::vector<std::string>& refs) {
  std::string rest;
  rest.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    if (starts_with_ci(value, i, "url")) {
      size_t j = skip_spaces(value, i + 3);
      if (j < value.size() && value[j] == '(') {
        size_t k = skip_spaces(value, j + 1);
        char quote = 0;
        if (k < value.size() && (value[k] == '"' || value[k] == '\'')) quote = value[k++];
        if (k < value.size() && value[k] == '#') {
          size_t a = k + 1, b = a;
          if (b < value.size() && id_start(value[b])) {
            while (b < value.size() && id_char(value[b])) ++b;
            size_t m = b;
            bool ok = true;
            if (quote) {
              if (m < value.size() && value[m] == quote) ++m;
              else ok = false;
            }
            if (ok) {
              m = skip_spaces(value, m);
              if (m < value.size() && value[m] == ')') {
                refs.emplace_back(value.substr(a, b - a));
                i = m + 1;
                continue;
              }
            }
          }
        }
      }
    }
    rest.push_back(value[i++]);
  }
  return rest;
}

// An admitted CSS value; its local url(#id) references are appended.
void admit_css_value(std::string_view value, std::vector<std::string>& refs) {
  // A value without '/', '(' or ':' (most of them: a colour, a width, a
  // keyword) can hold no comment, no call and no scheme: past the
  // forbidden characters there is nothing to find.
  bool may_hold_more = false;
  for (char c : value) {
    if (c == '\\' || c == '@' || c == '{' || c == '}' || c == '<' || c == '>') refuse("svg_unsafe_css");
    may_hold_more = may_hold_more || c == '/' || c == '(' || c == ':';
  }
  if (!may_hold_more) return;
  if (value.find("/*") != std::string_view::npos || value.find("*/") != std::string_view::npos)
    refuse("svg_unsafe_css");
  // Local references url(#id), optionally quoted, are taken out (a value
  // without the letter u holds none and is checked as it stands).
  std::string taken;
  std::string_view rest = value;
  if (value.find_first_of("uU") != std::string_view::npos) {
    taken = without_local_urls(value, refs);
    rest = taken;
  }
  if (find_call(rest, "url", '(', true) || find_call(rest, "expression", '(', true) ||
      find_call(rest, "var", '(', true) || find_call(rest, "javascript", ':', false) ||
      find_call(rest, "vbscript", ':', false))
    refuse("svg_external_resource");
  // Every function left must be a colour function.
  for (size_t p = 0; p < rest.size(); ++p) {
    if (rest[p] != '(') continue;
    size_t q = p;
    while (q > 0 && is_space(rest[q - 1])) --q;
    size_t e = q;
    while (q > 0 && (is_word(rest[q - 1]) || rest[q - 1] == '-')) --q;
    if (q == e) continue;  // a bare parenthesis is no call
    std::string_view name(rest.data() + q, e - q);
    if (!(equals_ci(name, "rgb") || equals_ci(name, "rgba") || equals_ci(name, "hsl") || equals_ci(name, "hsla")))
      refuse("svg_unsafe_css");
  }
}

void admit_declarations(std::string_view text, std::vector<std::string>& refs) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_view(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    size_t i = 0;
    if (!is_alpha(piece[0])) refuse("svg_unsafe_css");
    while (i < piece.size() && (is_alpha(piece[i]) || piece[i] == '-')) ++i;
    // The property in lower case; one longer than the buffer is none of
    // the admitted ones.
    char lowered[32];
    const bool fits = i <= sizeof lowered;
    if (fits)
      for (size_t k = 0; k < i; ++k) lowered[k] = lower(piece[k]);
    const std::string_view prop(lowered, fits ? i : 0);
    i = skip_spaces(piece, i);
    if (i >= piece.size() || piece[i] != ':') refuse("svg_unsafe_css");
    if (!fits || !CSS_PROPERTIES.count(prop)) refuse("svg_unsafe_css");
    admit_css_value(trim_view(piece.substr(i + 1)), refs);
  }
}

void admit_stylesheet(std::string_view text, std::vector<std::string>& refs) {
  size_t i = 0;
  while (true) {
    i = skip_spaces(text, i);
    if (i >= text.size()) return;
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) refuse("svg_unsafe_css");
    std::string_view selectors = trim_view(text.substr(i, open - i));
    if (selectors.empty()) refuse("svg_unsafe_css");
    for (char c : selectors)
      if (!(is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '*' || c == '#' || is_space(c) || c == ',' ||
            c == '>' || c == '-'))
        refuse("svg_unsafe_css");
    size_t s = 0;
    while (s <= selectors.size()) {
      size_t comma = selectors.find(',', s);
      if (comma == std::string_view::npos) comma = selectors.size();
      if (trim_view(selectors.substr(s, comma - s)).empty()) refuse("svg_unsafe_css");
      s = comma + 1;
    }
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) refuse("svg_unsafe_css");
    std::string_view body = text.substr(open + 1, close - open - 1);
    if (body.find('{') != std::string_view::npos) refuse("svg_unsafe_css");
    admit_declarations(body, refs);
    i = close + 1;
  }
}

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
uint32_t be16(const std::string& b, size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint32_t(uint8_t(b[at + 1])); }

struct ImageTotals {
  int64_t bytes = 0, pixels = 0;
};

// An embedded data: image; its decoded size and pixels count against the
// document's totals.
void admit_image(std::string_view value, const SVGBudget& budget, ImageTotals& totals) {
  std::string_view payload;
  bool png = false;
  if (value.substr(0, 22) == "data:image/png;base64,") {
    png = true;
    payload = value.substr(22);
  } else if (value.substr(0, 23) == "data:image/jpeg;base64,") {
    payload = value.substr(23);
  } else {
    refuse("svg_external_resource");
  }
  std::string compact;
  compact.reserve(payload.size());
  for (char c : payload) {
    if (is_space(c)) continue;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '=')) refuse("svg_external_resource");
    compact.push_back(c);
  }
  if (static_cast<int64_t>(compact.size()) > (budget.max_image_bytes + 2) / 3 * 4) refuse("svg_resource_limit");
  auto decoded = core::base64_decode_strict(compact);
  if (!decoded) refuse("svg_invalid_image");
  const std::string& b = *decoded;
  if (static_cast<int64_t>(b.size()) > budget.max_image_bytes) refuse("svg_resource_limit");
  int64_t w = 0, h = 0;
  if (png) {
    static const char SIG[] = "\x89PNG\r\n\x1a\n";
    if (b.size() < 33 || b.compare(0, 8, SIG, 8) != 0 || be32(b, 8) != 13 || b.compare(12, 4, "IHDR") != 0)
      refuse("svg_invalid_image");
    w = be32(b, 16);
    h = be32(b, 20);
  } else {
    if (b.size() < 2 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) refuse("svg_invalid_image");
    size_t i = 2;
    while (i + 4 <= b.size()) {
      if (uint8_t(b[i]) != 0xFF) break;
      size_t m = i + 1;
      while (m < b.size() && uint8_t(b[m]) == 0xFF) ++m;  // fill bytes
      if (m + 3 > b.size()) break;
      uint8_t marker = uint8_t(b[m]);
      if (marker == 0xD9 || marker == 0xDA) break;
      uint32_t len = be16(b, m + 1);
      if (len < 2 || m + 1 + len > b.size()) break;
      size_t ff = m - 1;  // the marker's own FF byte
      if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && len >= 8) {
        h = be16(b, ff + 5);
        w = be16(b, ff + 7);
        break;
      }
      i = m + 1 + len;
    }
  }
  if (w <= 0 || h <= 0) refuse("svg_invalid_image");
  if (w * h > budget.max_image_pixels) refuse("svg_resource_limit");
  totals.bytes += static_cast<int64_t>(b.size());
  totals.pixels += w * h;
  if (totals.bytes > budget.max_image_bytes || totals.pixels > budget.max_image_pixels) refuse("svg_resource_limit");
}

// ------------------------------------------------------------ checks of one element
// The tree check and the one-pass check make the same checks, in the same
// order, through these.

struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Ids met so far, with the element that holds each.
using IdMap = std::unordered_map<std::string, size_t, IdHash, std::equal_to<>>;

// The element's own name; `meta`: it lies inside SVG metadata.
void admit_name(std::string_view ns, std::string_view name, bool svgish, bool meta) {
  if (!svgish) {
    if (!(meta && METADATA_NS.count(ns))) refuse("svg_foreign_namespace");
  } else if (!STATIC_ELEMENTS.count(name)) {
    refuse("svg_unsafe_element");
  }
}

// A style element: its type (null when it has none), whether it has child
// elements, its own text.
void admit_style(const std::string_view* type, bool has_children, std::string_view text,
                 std::vector<std::string>& refs) {
  if ((type && *type != "text/css") || has_children) refuse("svg_unsafe_css");
  admit_stylesheet(text, refs);
}

// One attribute of element `index` (named `element`); its local references
// are appended to `refs`, an id joins `ids`, an href sets `has_href`.
void admit_attribute(std::string_view ns, std::string_view name, std::string_view value, bool svgish,
                     std::string_view element, bool meta, size_t index, IdMap& ids, std::vector<std::string>& refs,
                     const SVGBudget& budget, ImageTotals& totals, bool& has_href) {
  if ((name.size() >= 2 && lower(name[0]) == 'o' && lower(name[1]) == 'n') || (ns == XML_NS && name == "base"))
    refuse("svg_unsafe_attribute");
  if (!(ns.empty() || ns == XML_NS || ns == XLINK_NS || (meta && METADATA_NS.count(ns))))
    refuse("svg_foreign_namespace");
  if (ns == XML_NS && name != "lang" && name != "space") refuse("svg_unsafe_attribute");
  if (name == "id") {
    if (!ns.empty() || !valid_id(value) || ids.find(value) != ids.end()) refuse("svg_invalid_id");
    ids.emplace(std::string(value), index);
  } else if (name == "href") {
    has_href = true;
    if (is_local_ref(value)) refs.emplace_back(value.substr(1));
    else if (svgish && element == "image") admit_image(value, budget, totals);
    else refuse("svg_external_resource");
  } else if (name == "style") {
    admit_declarations(value, refs);
  } else {
    if (equals_ci(name, "src") || equals_ci(name, "base")) refuse("svg_external_resource");
    bool css = CSS_PROPERTIES.count(name) > 0;
    if (!css && !meta) css = value.find('\\') != std::string_view::npos || find_call(value, "url", '(', false);
    if (css) admit_css_value(value, refs);
  }
}

// After an element's attributes: an element that draws another must name it.
void admit_href_need(bool svgish, std::string_view element, bool has_href) {
  if (svgish && !has_href && (element == "image" || element == "use" || element == "textPath"))
    refuse("svg_missing_reference");
}

// The reference edges of `count` elements: each (element, id) in `refs`
// to the element holding the id.
std::vector<std::vector<size_t>> resolve_refs(size_t count, const std::vector<std::pair<size_t, std::string>>& refs,
                                              const IdMap& ids) {
  std::vector<std::vector<size_t>> edges(count);
  for (const auto& [from, id] : refs) {
    auto it = ids.find(id);
    if (it == ids.end()) refuse("svg_missing_reference");
    edges[from].push_back(it->second);
  }
  return edges;
}

// No walk along child and reference edges loops, nor expands past the
// budget. edge_at(node, k, target): the node's k-th edge (its children in
// order, then its references), false past the last.
template <class EdgeAt>
void admit_expansion(size_t count, EdgeAt&& edge_at, const SVGBudget& budget) {
  std::vector<char> state(count, 0);  // 0 new, 1 on the path, 2 finished
  std::vector<int64_t> size(count, 0);
  struct Frame {
    size_t node;
    size_t edge;
    int64_t sum;
  };
  std::vector<Frame> path;
  for (size_t start = 0; start < count; ++start) {
    if (state[start]) continue;
    state[start] = 1;
    path.push_back({start, 0, 1});
    while (!path.empty()) {
      Frame& f = path.back();
      size_t target;
      if (edge_at(f.node, f.edge, target)) {
        ++f.edge;
        if (state[target] == 1) refuse("svg_reference_cycle");
        if (state[target] == 2) {
          f.sum += size[target];
          if (f.sum > budget.max_expanded_elements) refuse("svg_resource_limit");
          continue;
        }
        state[target] = 1;
        path.push_back({target, 0, 1});
        continue;
      }
      size[f.node] = f.sum;
      state[f.node] = 2;
      int64_t done = f.sum;
      path.pop_back();
      if (!path.empty()) {
        path.back().sum += done;
        if (path.back().sum > budget.max_expanded_elements) refuse("svg_resource_limit");
      }
    }
  }
}

// ------------------------------------------------------------ tree builder

// The most elements the tree builder makes room for before it parses.
constexpr size_t ELEMENTS_RESERVED_MAX = 4096;
// A thread's parser is kept for its next document after one of at most
// this many bytes.
constexpr size_t KEPT_PARSER_MAX_BYTES = 1 << 20;

struct Builder {
  const SVGBudget* budget;
  XML_Parser parser = nullptr;
  std::vector<Element> elements;
  std::vector<size_t> stack;
  int64_t attribute_chars = 0, text_chars = 0;
  const char* failure = nullptr;

  void fail(const char* code) {
    if (!failure) failure = code;
    XML_StopParser(parser, XML_FALSE);
  }

  static void split_name(const char* raw, std::string& ns, std::string& local) {
    const char* sep = std::strchr(raw, '\x01');
    if (sep) {
      ns.assign(raw, sep);
      local.assign(sep + 1);
    } else {
      ns.clear();
      local.assign(raw);
    }
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(data);
    if (b->failure) return;
    if (static_cast<int64_t>(b->stack.size()) + 1 > b->budget->max_depth ||
        static_cast<int64_t>(b->elements.size()) + 1 > b->budget->max_elements)
      return b->fail("svg_resource_limit");
    Element e;
    split_name(name, e.ns, e.name);
    size_t given = 0;
    while (atts[given]) given += 2;
    e.attributes.reserve(std::min<size_t>(given / 2, static_cast<size_t>(std::max<int64_t>(0, b->budget->max_attributes))));
    int64_t count = 0;
    for (const XML_Char** a = atts; *a; a += 2) {
      if (++count > b->budget->max_attributes) return b->fail("svg_resource_limit");
      Attribute at;
      split_name(a[0], at.ns, at.name);
      at.value = a[1];
      int64_t expanded = char_count(at.name) + (at.ns.empty() ? 0 : char_count(at.ns) + 2);
      b->attribute_chars += expanded + char_count(at.value);
      if (b->attribute_chars > b->budget->max_attribute_chars) return b->fail("svg_resource_limit");
      e.attributes.push_back(std::move(at));
    }
    size_t index = b->elements.size();
    if (!b->stack.empty()) b->elements[b->stack.back()].children.push_back(index);
    b->elements.push_back(std::move(e));
    b->stack.push_back(index);
  }

  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (!b->failure && !b->stack.empty()) b->stack.pop_back();
  }

  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (b->failure) return;
    std::string_view chunk(s, static_cast<size_t>(len));
    b->text_chars += char_count(chunk);
    if (b->text_chars > b->budget->max_text_chars) return b->fail("svg_resource_limit");
    if (b->stack.empty()) return;
    Element& parent = b->elements[b->stack.back()];
    parent.text.append(chunk);
    if (parent.children.empty()) parent.head.append(chunk);
    else b->elements[parent.children.back()].tail.append(chunk);
  }

};

// Refuses processing instructions and declarations through the reader's
// fail(code), which stops the parser, and never reads external entities.
template <class Reader>
void forbid_declarations(XML_Parser p) {
  XML_SetProcessingInstructionHandler(p, [](void* data, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->fail("svg_processing_instruction_forbidden");
  });
  XML_SetStartDoctypeDeclHandler(p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(data)->fail("svg_dtd_forbidden");
  });
  XML_SetEntityDeclHandler(p, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->fail("svg_dtd_forbidden");
  });
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

// A DOCTYPE or ENTITY declaration anywhere, comments included. Without
// `final` a word that ends exactly at the end of the text is left for the
// next call (the caller keeps the tail).
void check_dtd(std::string_view text, bool final) {
  for (size_t i = text.find("<!"); i != std::string_view::npos; i = text.find("<!", i + 2)) {
    size_t j = skip_spaces(text, i + 2);
    for (std::string_view word : {std::string_view("doctype"), std::string_view("entity")}) {
      if (!starts_with_ci(text, j, word)) continue;
      if (j + word.size() >= text.size()) {
        if (final) refuse("svg_dtd_forbidden");
      } else if (!is_word(text[j + word.size()])) {
        refuse("svg_dtd_forbidden");
      }
    }
  }
}

// An XML declaration at the start that names an encoding other than UTF-8.
void check_declaration(std::string_view text) {
  size_t s = skip_spaces(text, 0);
  if (text.compare(s, 5, "<?xml") != 0) return;
  size_t end = text.find("?>", s);
  std::string_view decl = text.substr(s, end == std::string_view::npos ? std::string_view::npos : end - s);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return;
  size_t i = skip_spaces(decl, at + 8);
  if (i >= decl.size() || decl[i] != '=') return;
  i = skip_spaces(decl, i + 1);
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return;
  char q = decl[i];
  size_t close = decl.find(q, i + 1);
  if (close == std::string_view::npos) return;
  std::string name;
  for (char c : decl.substr(i + 1, close - i - 1))
    if (c != '-') name.push_back(lower(c));
  if (name != "utf8") refuse("svg_encoding_unsupported");
}

// The checks on the text before it is parsed (encoding, NUL, declarations),
// fed chunk by chunk so that a file never has to be held whole; a chunk
// boundary changes nothing in the verdict.
class Prescan {
 public:
  void feed(std::string_view chunk) {
    if (first_) {
      first_ = false;
      if (chunk.substr(0, 3) == "\xEF\xBB\xBF") chunk.remove_prefix(3);
    }
    // UTF-8 across chunks: an incomplete sequence at the end waits for the
    // next chunk. Copies are made only where a chunk boundary needs them.
    std::string joined;
    std::string_view data = chunk;
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(chunk);
      data = joined;
    }
    size_t cut = data.size();
    for (size_t back = 1; back <= 4 && back <= data.size(); ++back) {
      auto c = static_cast<unsigned char>(data[data.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (len > back) cut = data.size() - back;
      break;
    }
    std::string_view whole = data.substr(0, cut);
    if (!core::is_valid_utf8(whole) || whole.find('\0') != std::string_view::npos) refuse("svg_encoding_unsupported");
    std::string next_carry(data.substr(cut));
    // Declarations anywhere: a tail that may start one continues into the
    // next chunk.
    std::string with_tail;
    std::string_view scan = whole;
    if (!tail_.empty()) {
      with_tail = tail_;
      with_tail.append(whole);
      scan = with_tail;
    }
    // A declaration is held back until the whole text is known to be
    // UTF-8: an encoding fault anywhere comes first.
    try {
      check_dtd(scan, false);
    } catch (const SVGError&) {
      dtd_ = true;
    }
    // That is a "<!" followed to the end by white space and at most seven
    // letters, found from the end (no search through the whole chunk).
    std::string next_tail;
    size_t e = scan.size(), letters = 0;
    while (e > 0 && is_alpha(scan[e - 1])) --e, ++letters;
    while (e > 0 && is_space(scan[e - 1])) --e;
    if (letters <= 7 && e >= 2 && scan[e - 2] == '<' && scan[e - 1] == '!') next_tail = std::string(scan.substr(e - 2));
    if (next_tail.empty() && !scan.empty() && scan.back() == '<') next_tail = "<";
    // The XML declaration at the start; held across chunks only while it
    // is not yet decided.
    if (!head_done_) {
      if (!head_.empty()) head_.append(whole);
      std::string_view head = head_.empty() ? whole : std::string_view(head_);
      size_t s = skip_spaces(head, 0);
      if (head.size() >= s + 5 && (head.compare(s, 5, "<?xml") != 0 || head.find("?>", s) != std::string_view::npos)) {
        head_done_ = true;
        try {
          check_declaration(head);
        } catch (const SVGError&) {
          foreign_encoding_ = true;
        }
        head_.clear();
      } else if (head_.empty()) {
        head_ = std::string(whole);
      }
    }
    carry_ = std::move(next_carry);
    tail_ = std::move(next_tail);
  }

  void finish() {
    if (!carry_.empty()) refuse("svg_encoding_unsupported");
    if (!dtd_) {
      try {
        check_dtd(tail_, true);
      } catch (const SVGError&) {
        dtd_ = true;
      }
    }
    if (dtd_) refuse("svg_dtd_forbidden");
    if (foreign_encoding_) refuse("svg_encoding_unsupported");
    if (!head_done_) check_declaration(head_);
  }

 private:
  bool first_ = true, head_done_ = false, dtd_ = false, foreign_encoding_ = false;
  std::string carry_, tail_, head_;
};

// A document that can be read twice, chunk by chunk.
class Source {
 public:
  virtual ~Source() = default;
  virtual void rewind() = 0;
  // The next chunk, empty at the end.
  virtual std::string_view next() = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  void rewind() override { done_ = false; }
  std::string_view next() override {
    if (done_) return {};
    done_ = true;
    return text_;
  }

 private:
  std::string_view text_;
  bool done_ = false;
};

class FileSource : public Source {
 public:
  FileSource(const fs::path& path, int64_t max_bytes, size_t chunk)
      : in_(path, std::ios::binary), max_(max_bytes), chunk_(chunk), buf_(std::max<size_t>(chunk, 3), '\0') {
    // No path in the message: it may end in a manifest's notes.
    if (!in_) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open the SVG file");
  }
  void rewind() override {
    in_.clear();
    in_.seekg(0);
    total_ = 0;
  }
  std::string_view next() override {
    // The first chunk holds a whole byte-order mark.
    size_t want = total_ == 0 ? buf_.size() : chunk_;
    in_.read(buf_.data(), static_cast<std::streamsize>(want));
    if (in_.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read the SVG file");
    auto n = static_cast<size_t>(in_.gcount());
    total_ += static_cast<int64_t>(n);
    if (total_ > max_) refuse("svg_resource_limit");
    return std::string_view(buf_.data(), n);
  }

 private:
  std::ifstream in_;
  int64_t max_, total_ = 0;
  size_t chunk_;
  std::string buf_;
};

// This thread's parser, reset for the next document: a parser's first
// document costs it half again as much as a reset one's (its buffers and
// name tables are grown afresh). A reset parser keeps what it grew, so one
// that read a large document is let go when its holder ends.
// A new or reset parser would draw the salt of its name tables from the
// system at its first byte (one system call per document); it is given
// this thread's instead, drawn once from the same source. Where that
// cannot be drawn the parser draws its own, as it always did.
class ThreadParser {
 public:
  ThreadParser() : kept_(kept()) {
    if (kept_.p && !XML_ParserReset(kept_.p, "UTF-8")) {
      XML_ParserFree(kept_.p);
      kept_.p = nullptr;
    }
    if (!kept_.p) kept_.p = XML_ParserCreateNS("UTF-8", '\x01');
    if (!kept_.p) throw std::bad_alloc();
    if (const unsigned long salt = thread_salt()) XML_SetHashSalt(kept_.p, salt);
  }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ~ThreadParser() {
    if (bytes_ > KEPT_PARSER_MAX_BYTES && kept_.p) {
      XML_ParserFree(kept_.p);
      kept_.p = nullptr;
    }
  }
  XML_Parser get() const { return kept_.p; }
  // Bytes given to the parser so far.
  void count(size_t bytes) { bytes_ += bytes; }

 private:
  struct Kept {
    XML_Parser p = nullptr;
    ~Kept() {
      if (p) XML_ParserFree(p);
    }
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }
  // Nonzero, or zero when the system gave no random bytes (zero asks the
  // parser to draw its own).
  static unsigned long thread_salt() {
    thread_local const unsigned long salt = [] {
      unsigned long v = 0;
      if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) return 0UL;
      return v ? v : 1UL;
    }();
    return salt;
  }
  Kept& kept_;
  size_t bytes_ = 0;
};

std::shared_ptr<const Document> validate(std::vector<Element> elements, const SVGBudget& budget);
std::shared_ptr<const Document> parse_checked(Source& src, const SVGBudget& budget, size_t opens);

// The last document parsed, kept with its bytes for one more parse of the
// same bytes under the same budget (an export's SVG is checked by its writer
// and then read again by the inspection): that parse takes it instead of
// parsing. The bytes are compared as they are read, so no digest is made.
// Only small documents are kept, and only until they are taken or replaced.
constexpr int64_t REUSE_MAX_BYTES = 8 << 20;
std::mutex g_reuse_mu;
struct Reuse {
  std::shared_ptr<const std::string> bytes;
  SVGBudget budget;
  std::shared_ptr<const Document> doc;
} g_reuse;

std::shared_ptr<const Document> parse_source(Source& src, const SVGBudget& budget, std::string_view whole = {}) {
  std::shared_ptr<const std::string> kept;
  {
    std::lock_guard<std::mutex> g(g_reuse_mu);
    if (g_reuse.doc && g_reuse.budget == budget) kept = g_reuse.bytes;
  }
  Prescan pre;
  size_t opens = 0;  // every element starts with a '<': room for that many is kept at once (up to a bound)
  auto scan = [&](std::string_view text) {
    pre.feed(text);
    // Only as many as the builder would make room for are counted.
    for (const char* at = text.data(); opens < ELEMENTS_RESERVED_MAX;) {
      at = static_cast<const char*>(std::memchr(at, '<', static_cast<size_t>(text.data() + text.size() - at)));
      if (!at) break;
      ++opens;
      ++at;
    }
  };
  int64_t bytes = 0;
  // While the bytes are those of the kept document they need no pre-scan
  // (they passed it); at the first difference the pre-scan catches up on
  // them (a chunk boundary changes nothing in its verdict).
  bool same = kept != nullptr;
  std::string read;  // the bytes of a file source, while they may be kept
  const bool from_memory = whole.data() != nullptr;
  for (auto chunk = src.next(); !chunk.empty(); chunk = src.next()) {
    const auto at = static_cast<size_t>(bytes);
    if (same && (at + chunk.size() > kept->size() || std::memcmp(kept->data() + at, chunk.data(), chunk.size()) != 0)) {
      same = false;
      if (at > 0) scan(std::string_view(kept->data(), at));
      if (!from_memory) read.assign(kept->data(), at);
    }
    if (!same) scan(chunk);
    bytes += static_cast<int64_t>(chunk.size());
    if (!same && !from_memory && bytes <= REUSE_MAX_BYTES) read.append(chunk);
  }
  src.rewind();
  if (same && static_cast<size_t>(bytes) == kept->size()) {
    std::lock_guard<std::mutex> g(g_reuse_mu);
    if (g_reuse.doc && g_reuse.bytes == kept && g_reuse.budget == budget) {
      Reuse taken = std::move(g_reuse);
      g_reuse = Reuse{};
      return taken.doc;
    }
  }
  if (same) {  // a prefix of the kept bytes, or they were taken meanwhile
    if (bytes > 0) scan(std::string_view(kept->data(), static_cast<size_t>(bytes)));
    if (!from_memory) read.assign(kept->data(), static_cast<size_t>(bytes));
  }
  pre.finish();
  auto doc = parse_checked(src, budget, opens);
  if (bytes <= REUSE_MAX_BYTES) {
    auto copy = from_memory ? std::make_shared<const std::string>(whole) : std::make_shared<const std::string>(std::move(read));
    std::lock_guard<std::mutex> g(g_reuse_mu);
    g_reuse = Reuse{std::move(copy), budget, doc};
  }
  return doc;
}

std::shared_ptr<const Document> parse_checked(Source& src, const SVGBudget& budget, size_t opens) {

  Builder b;
  b.budget = &budget;
  b.elements.reserve(std::min<size_t>({opens, ELEMENTS_RESERVED_MAX, static_cast<size_t>(std::max<int64_t>(0, budget.max_elements))}));
  ThreadParser parser;
  b.parser = parser.get();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &Builder::on_start, &Builder::on_end);
  XML_SetCharacterDataHandler(b.parser, &Builder::on_text);
  forbid_declarations<Builder>(b.parser);
  bool first = true;
  for (auto chunk = src.next();; chunk = src.next()) {
    bool last = chunk.empty();
    if (first && chunk.substr(0, 3) == "\xEF\xBB\xBF") chunk.remove_prefix(3);
    first = false;
    parser.count(chunk.size());
    auto status = XML_Parse(b.parser, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
    if (b.failure) refuse(b.failure);
    if (status != XML_STATUS_OK) refuse("svg_unparseable");
    if (last) break;
  }
  if (b.elements.empty()) refuse("svg_unparseable");
  return validate(std::move(b.elements), budget);
}

}  // namespace

const std::string* Element::attr(std::string_view local) const {
  for (const auto& a : attributes)
    if (a.ns.empty() && a.name == local) return &a.value;
  return nullptr;
}

UnsupportedSVG::UnsupportedSVG(const std::string& reason)
    : quorvel::Error("svg_asset_unsupported", reason, 422, core::Json{{"reason", reason}}), reason_(reason) {}

std::shared_ptr<const Document> parse_svg(std::string_view bytes, const SVGBudget& budget) {
  if (static_cast<int64_t>(bytes.size()) > budget.max_bytes) refuse("svg_resource_limit");
  MemorySource src(bytes);
  return parse_source(src, budget, bytes.data() ? bytes : std::string_view("", 0));
}

std::shared_ptr<const Document> parse_svg_file(const fs::path& path, const SVGBudget& budget, size_t chunk_bytes) {
  FileSource src(path, budget.max_bytes, std::max<size_t>(1, chunk_bytes));
  return parse_source(src, budget);
}

namespace {

std::shared_ptr<const Document> validate(std::vector<Element> elements, const SVGBudget& budget) {
  auto doc = std::make_shared<Document>();
  doc->elements = std::move(elements);
  auto& els = doc->elements;
  const Element& root = els.front();
  if (root.name != "svg" || !(root.ns.empty() || root.ns == SVG_NS)) refuse("svg_invalid_root");

  // Elements are stored in document order, parents before their children.
  std::vector<char> in_meta(els.size(), 0);
  IdMap ids;
  std::vector<std::pair<size_t, std::string>> refs;
  ImageTotals totals;
  for (size_t i = 0; i < els.size(); ++i) {
    const Element& e = els[i];
    bool svgish = e.ns.empty() || e.ns == SVG_NS;
    if (svgish && e.name == "metadata") in_meta[i] = 1;
    if (in_meta[i])
      for (size_t c : e.children) in_meta[c] = 1;
    bool meta = in_meta[i];
    admit_name(e.ns, e.name, svgish, meta);
    std::vector<std::string> found;
    if (svgish && e.name == "style") {
      const std::string* type = e.attr("type");
      const std::string_view type_view = type ? std::string_view(*type) : std::string_view();
      admit_style(type ? &type_view : nullptr, !e.children.empty(), e.text, found);
    }
    bool has_href = false;
    for (const auto& a : e.attributes)
      admit_attribute(a.ns, a.name, a.value, svgish, e.name, meta, i, ids, found, budget, totals, has_href);
    admit_href_need(svgish, e.name, has_href);
    for (auto& f : found) refs.emplace_back(i, std::move(f));
  }

  // Every reference resolves; no reference walk loops, nor expands past the
  // budget.
  const std::vector<std::vector<size_t>> ref_edges = resolve_refs(els.size(), refs, ids);
  admit_expansion(
      els.size(),
      [&](size_t node, size_t k, size_t& target) {
        const auto& ch = els[node].children;
        if (k < ch.size()) {
          target = ch[k];
          return true;
        }
        k -= ch.size();
        if (k < ref_edges[node].size()) {
          target = ref_edges[node][k];
          return true;
        }
        return false;
      },
      budget);
  return doc;
}

}  // namespace

namespace {

// Where matplotlib's stock DOCTYPE declaration stands (only that one, only
// right after the prolog): [first, last) of the bytes to drop.
std::optional<std::pair<size_t, size_t>> stock_doctype(std::string_view bytes) {
  size_t i = 0;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  i = skip_spaces(bytes, i);
  if (bytes.compare(i, 5, "<?xml") == 0) {
    size_t end = bytes.find("?>", i);
    if (end != std::string_view::npos && bytes.substr(i + 2, end - i - 2).find('?') == std::string_view::npos) {
      i = skip_spaces(bytes, end + 2);
    }
  }
  if (bytes.compare(i, DOCTYPE_HEAD.size(), DOCTYPE_HEAD) != 0) return std::nullopt;
  size_t j = i + DOCTYPE_HEAD.size();
  if (bytes.compare(j, 2, "\r\n") == 0) j += 2;
  else if (bytes.compare(j, 1, "\n") == 0) j += 1;
  else return std::nullopt;
  if (bytes.compare(j, DOCTYPE_TAIL.size(), DOCTYPE_TAIL) != 0) return std::nullopt;
  return std::make_pair(i, j + DOCTYPE_TAIL.size());
}

}  // namespace

std::string strip_matplotlib_doctype(std::string_view bytes) {
  const auto at = stock_doctype(bytes);
  if (!at) return std::string(bytes);
  std::string out(bytes.substr(0, at->first));
  out.append(bytes.substr(at->second));
  return out;
}

namespace {

// A length in points, or NaN when it is not one.
double parse_length(std::string_view raw) {
  const double nan = std::nan("");
  auto parts = split_length(raw);
  if (!parts) return nan;
  const auto& [value, unit] = *parts;
  double factor;
  if (unit.empty() || unit == "px") factor = 0.75;
  else if (unit == "pt") factor = 1;
  else if (unit == "pc") factor = 12;
  else if (unit == "mm") factor = 72.0 / 25.4;
  else if (unit == "cm") factor = 72.0 / 2.54;
  else if (unit == "in") factor = 72;
  else if (unit == "q") factor = 72.0 / 101.6;
  else return nan;
  return value * factor;
}

bool good_side(double v) { return std::isfinite(v) && v > 0 && v <= MAX_SIDE_PT; }

}  // namespace

std::optional<std::pair<double, std::string>> split_length(std::string_view raw) {
  std::string_view s = trim_view(raw);
  size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  size_t num_start = i;
  bool digits = false;
  while (i < s.size() && is_digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    bool frac = false;
    while (i < s.size() && is_digit(s[i])) ++i, frac = true;
    digits = digits || frac;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k > j) i = k;
  }
  double value = std::strtod(std::string(s.substr(num_start, i - num_start)).c_str(), nullptr);
  i = skip_spaces(s, i);
  size_t u = i;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '%')) ++i;
  if (skip_spaces(s, i) != s.size()) return std::nullopt;
  return std::make_pair(value, std::string(s.substr(u, i - u)));
}

std::string read_bounded(const fs::path& path, int64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  struct stat st {};
  const int64_t limit = max_bytes + 1;
  const int64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : limit;
  std::string data(static_cast<size_t>(std::min<int64_t>(size + 1, limit)), '\0');
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (static_cast<int64_t>(data.size()) >= limit) break;
      data.resize(static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(data.size()) * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path.string());
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  return data;
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out.push_back(c);
        break;
      case '\n':
        if (attribute) out += "&#10;";
        else out.push_back(c);
        break;
      case '\t':
        if (attribute) out += "&#9;";
        else out.push_back(c);
        break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
}

namespace {

// The measured size in points of a root with these attributes (null where
// it has none); throws UnsupportedSVG svg_dimensions.
std::pair<double, double> size_of(const std::string* width, const std::string* height, const std::string* view_box) {
  std::optional<double> w, h;
  if (const std::string* v = width) {
    double x = parse_length(*v);
    if (!good_side(x)) throw UnsupportedSVG("svg_dimensions");
    w = x;
  }
  if (const std::string* v = height) {
    double x = parse_length(*v);
    if (!good_side(x)) throw UnsupportedSVG("svg_dimensions");
    h = x;
  }
  std::optional<std::pair<double, double>> box;
  if (const std::string* v = view_box) {
    std::vector<double> nums;
    std::string token;
    auto flush = [&] {
      if (token.empty()) return;
      char* end = nullptr;
      double x = std::strtod(token.c_str(), &end);
      bool hex = token.find_first_of("xX") != std::string::npos;
      if (hex || end != token.c_str() + token.size() || !std::isfinite(x)) throw UnsupportedSVG("svg_dimensions");
      nums.push_back(x);
      token.clear();
    };
    for (char c : *v) {
      if (is_space(c) || c == ',') flush();
      else token.push_back(c);
    }
    flush();
    if (nums.size() != 4 || !(nums[2] > 0) || !(nums[3] > 0)) throw UnsupportedSVG("svg_dimensions");
    box = std::make_pair(nums[2], nums[3]);
  }
  if (box) {
    if (!w && !h) {
      w = box->first * 0.75;
      h = box->second * 0.75;
    } else if (!h) {
      h = *w * box->second / box->first;
    } else if (!w) {
      w = *h * box->first / box->second;
    }
  }
  if (!w || !h || !good_side(*w) || !good_side(*h)) throw UnsupportedSVG("svg_dimensions");
  return {*w, *h};
}

}  // namespace

std::pair<double, double> size_pt(const Element& root) {
  return size_of(root.attr("width"), root.attr("height"), root.attr("viewBox"));
}

namespace {

// ------------------------------------------------------------ one-pass check

// The tree check (parse_checked, validate, size_pt) worked out in one pass
// over the parser's callbacks, without building the tree: the budgets are
// counted as the tree builder counts them, each element is checked when it
// starts (a style element when it ends, once its text is known), and only
// what the reference walk and the size need is kept (each element's parent,
// the ids, the references, the root's size attributes). The first refusal
// of a check is remembered, not raised: a budget, a forbidden declaration
// or a parse error later in the document still comes first, as it does
// when the whole tree is built before it is checked.
class OnePass {
 public:
  explicit OnePass(const SVGBudget& budget) : budget_(budget) {}
  // Stops the parse with a refusal that no later one overrides.
  void fail(const char* code) {
    if (!failure_) failure_ = code;
    XML_StopParser(parser_, XML_FALSE);
  }

  std::pair<double, double> run(std::string_view text) {
    ThreadParser parser;
    XML_Parser p = parser.get();
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &OnePass::on_start, &OnePass::on_end);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The character data of a document is never longer in characters than
    // the document is in bytes (no entity is declared, a reference is
    // longer than its character): within that budget only a style
    // element's text is needed, and the parser reports text only inside one.
    text_counted_ = static_cast<int64_t>(text.size()) > budget_.max_text_chars;
    XML_SetCharacterDataHandler(p, text_counted_ ? &OnePass::on_text : nullptr);
    forbid_declarations<OnePass>(p);
    // The text, then the end: as the tree builder is fed.
    for (std::string_view chunk : {text, std::string_view()}) {
      const bool last = chunk.empty();
      parser.count(chunk.size());
      auto status = XML_Parse(p, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
      if (failure_) refuse(failure_);
      if (status != XML_STATUS_OK) refuse("svg_unparseable");
      if (last) break;
    }
    if (parents_.empty()) refuse("svg_unparseable");
    if (!refusal_.empty()) refuse(refusal_.c_str());
    check_references();
    return size_of(root_width_ ? &*root_width_ : nullptr, root_height_ ? &*root_height_ : nullptr,
                   root_view_box_ ? &*root_view_box_ : nullptr);
  }

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  struct Open {
    size_t index;
    bool meta, style;
  };
  // An open style element that passed its other checks so far.
  struct Style {
    size_t index = 0;
    bool has_children = false;
    std::string text;
    std::vector<std::string> attribute_refs;  // its attributes' references, after its sheet's
  };

  const SVGBudget& budget_;
  XML_Parser parser_ = nullptr;
  const char* failure_ = nullptr;  // a budget or a forbidden construct: the parse stops
  // The first check that refused, by element and step; later elements are
  // no longer checked.
  std::string refusal_;
  size_t refusal_at_ = 0;
  int refusal_step_ = 0;
  struct Attr {
    std::string_view ns, name, value;
  };
  std::vector<Attr> attrs_;  // the element's, while it starts
  std::vector<Open> stack_;
  std::vector<Style> styles_;
  std::vector<size_t> parents_;  // by element, in document order
  int64_t attribute_chars_ = 0, text_chars_ = 0;
  // Whether the text budget can be reached, so that all text is counted;
  // if not, text is reported only while a style element is open.
  bool text_counted_ = true;
  size_t open_styles_ = 0;
  IdMap ids_;
  std::vector<std::pair<size_t, std::string>> refs_;
  std::vector<std::string> found_;
  ImageTotals totals_;
  std::optional<std::string> root_width_, root_height_, root_view_box_;

  bool checked(size_t index) const { return refusal_.empty() || index <= refusal_at_; }

  // Steps within an element: 0 the root's name, 1 the name, 2 a style
  // element's type and sheet, 3 the attributes, 4 the reference it needs.
  void refused(const std::string& code, size_t index, int step) {
    if (refusal_.empty() || index < refusal_at_ || (index == refusal_at_ && step < refusal_step_)) {
      refusal_ = code;
      refusal_at_ = index;
      refusal_step_ = step;
    }
  }

  static std::pair<std::string_view, std::string_view> split_name(const char* raw) {
    std::string_view all(raw);
    const size_t sep = all.find('\x01');
    if (sep == std::string_view::npos) return {std::string_view(), all};
    return {all.substr(0, sep), all.substr(sep + 1)};
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<OnePass*>(data)->start(name, atts);
  }
  static void XMLCALL on_end(void* data, const XML_Char*) { static_cast<OnePass*>(data)->end(); }
  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    static_cast<OnePass*>(data)->text(std::string_view(s, static_cast<size_t>(len)));
  }

  void start(const XML_Char* raw, const XML_Char** atts) {
    // Counted as the tree builder counts them: the number of attributes
    // first, then their characters, one attribute after the other.
    if (failure_) return;
    if (static_cast<int64_t>(stack_.size()) + 1 > budget_.max_depth ||
        static_cast<int64_t>(parents_.size()) + 1 > budget_.max_elements)
      return fail("svg_resource_limit");
    attrs_.clear();
    for (const XML_Char** a = atts; *a; a += 2) {
      if (static_cast<int64_t>(attrs_.size()) + 1 > budget_.max_attributes) return fail("svg_resource_limit");
      const auto [ns, local] = split_name(a[0]);
      const std::string_view value(a[1]);
      const int64_t expanded = char_count(local) + (ns.empty() ? 0 : char_count(ns) + 2);
      attribute_chars_ += expanded + char_count(value);
      if (attribute_chars_ > budget_.max_attribute_chars) return fail("svg_resource_limit");
      attrs_.push_back({ns, local, value});
    }
    const size_t index = parents_.size();
    parents_.push_back(stack_.empty() ? NONE : stack_.back().index);
    const auto [ns, name] = split_name(raw);
    const bool svgish = ns.empty() || ns == SVG_NS;
    const bool meta = (!stack_.empty() && stack_.back().meta) || (svgish && name == "metadata");
    const bool style = svgish && name == "style";
    if (!stack_.empty() && stack_.back().style && !styles_.empty() && styles_.back().index == stack_.back().index)
      styles_.back().has_children = true;
    stack_.push_back({index, meta, style});
    if (style && open_styles_++ == 0 && !text_counted_) XML_SetCharacterDataHandler(parser_, &OnePass::on_text);
    if (index == 0)
      for (const Attr& a : attrs_) {
        if (!a.ns.empty()) continue;
        if (a.name == "width") root_width_ = a.value;
        else if (a.name == "height") root_height_ = a.value;
        else if (a.name == "viewBox") root_view_box_ = a.value;
      }
    if (!checked(index)) return;
    if (index == 0 && !(name == "svg" && svgish)) return refused("svg_invalid_root", 0, 0);
    int step = 1;
    try {
      admit_name(ns, name, svgish, meta);
      found_.clear();
      Style* sheet = nullptr;
      if (style) {
        step = 2;
        Style s;
        s.index = index;
        for (const Attr& a : attrs_)
          if (a.ns.empty() && a.name == "type") admit_style(&a.value, false, std::string_view(), found_);
        styles_.push_back(std::move(s));
        sheet = &styles_.back();
      }
      step = 3;
      bool has_href = false;
      std::vector<std::string>& refs = sheet ? sheet->attribute_refs : found_;
      for (const Attr& a : attrs_)
        admit_attribute(a.ns, a.name, a.value, svgish, name, meta, index, ids_, refs, budget_, totals_, has_href);
      step = 4;
      admit_href_need(svgish, name, has_href);
      for (auto& f : found_) refs_.emplace_back(index, std::move(f));
    } catch (const SVGError& e) {
      refused(e.code(), index, step);
    }
  }

  void end() {
    if (failure_ || stack_.empty()) return;
    const Open o = stack_.back();
    stack_.pop_back();
    if (o.style && --open_styles_ == 0 && !text_counted_) XML_SetCharacterDataHandler(parser_, nullptr);
    if (!o.style || styles_.empty() || styles_.back().index != o.index) return;
    Style s = std::move(styles_.back());
    styles_.pop_back();
    if (!checked(o.index)) return;
    found_.clear();
    try {
      // Its type passed when it started.
      admit_style(nullptr, s.has_children, s.text, found_);
    } catch (const SVGError& e) {
      return refused(e.code(), o.index, 2);
    }
    for (auto& f : found_) refs_.emplace_back(o.index, std::move(f));
    for (auto& f : s.attribute_refs) refs_.emplace_back(o.index, std::move(f));
  }

  void text(std::string_view chunk) {
    if (failure_) return;
    text_chars_ += char_count(chunk);
    if (text_chars_ > budget_.max_text_chars) return fail("svg_resource_limit");
    if (!stack_.empty() && stack_.back().style && !styles_.empty() && styles_.back().index == stack_.back().index)
      styles_.back().text.append(chunk);
  }

  // Every reference resolves; no walk along children and references loops
  // or expands past the budget (the tree check's walk, over the parents).
  void check_references() {
    const size_t n = parents_.size();
    std::vector<size_t> first(n + 1, 0), children(n > 0 ? n - 1 : 0);
    for (size_t i = 1; i < n; ++i) ++first[parents_[i] + 1];
    for (size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (size_t i = 1; i < n; ++i) children[fill[parents_[i]]++] = i;
    const std::vector<std::vector<size_t>> ref_edges = resolve_refs(n, refs_, ids_);
    admit_expansion(
        n,
        [&](size_t node, size_t k, size_t& target) {
          const size_t kids = first[node + 1] - first[node];
          if (k < kids) {
            target = children[first[node] + k];
            return true;
          }
          k -= kids;
          if (k < ref_edges[node].size()) {
            target = ref_edges[node][k];
            return true;
          }
          return false;
        },
        budget_);
  }
};

}  // namespace

core::Json Asset::facts() const { return core::Json{{"kind", "svg"}, {"w_pt", w_pt}, {"h_pt", h_pt}}; }

Asset read(const fs::path& path) {
  const SVGBudget budget;
  std::string data = read_bounded(path, budget.max_bytes);
  Asset a;
  a.bytes = strip_matplotlib_doctype(data);
  std::shared_ptr<const Document> doc;
  try {
    if (static_cast<int64_t>(a.bytes.size()) > budget.max_bytes) refuse("svg_resource_limit");
    MemorySource src(a.bytes);
    doc = parse_source(src, budget, a.bytes.data() ? std::string_view(a.bytes) : std::string_view("", 0));
  } catch (const SVGError& e) {
    throw UnsupportedSVG(e.code());
  }
  auto [w, h] = size_pt(doc->root());
  a.w_pt = w;
  a.h_pt = h;
  return a;
}

std::pair<double, double> measure_svg(std::string_view bytes, const SVGBudget& budget) {
  if (static_cast<int64_t>(bytes.size()) > budget.max_bytes) refuse("svg_resource_limit");
  Prescan pre;
  if (!bytes.empty()) pre.feed(bytes);
  pre.finish();
  return OnePass(budget).run(bytes);
}

core::Json measure(const fs::path& path) {
  const SVGBudget budget;
  std::string data = read_bounded(path, budget.max_bytes);
  if (const auto at = stock_doctype(data)) data.erase(at->first, at->second - at->first);
  std::pair<double, double> size;
  try {
    size = measure_svg(data, budget);
  } catch (const SVGError& e) {
    throw UnsupportedSVG(e.code());
  }
  Asset measured;
  std::tie(measured.w_pt, measured.h_pt) = size;
  return measured.facts();
}

namespace {

// Every "#name" whose name is a renamed id takes the new name.
std::string rename_refs(std::string_view s, const std::unordered_map<std::string, std::string>& renamed) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '#' && i + 1 < s.size() && id_start(s[i + 1])) {
      size_t j = i + 2;
      while (j < s.size() && (id_char(s[j]) || is_word(s[j]))) ++j;
      auto it = renamed.find(std::string(s.substr(i + 1, j - i - 1)));
      if (it != renamed.end()) {
        out.push_back('#');
        out += it->second;
        i = j;
        continue;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool is_svg_metadata(const Element& e) { return e.ns == SVG_NS && e.name == "metadata"; }

void collect_ids(const Document& doc, size_t at, std::unordered_map<std::string, std::string>& renamed) {
  const Element& e = doc.elements[at];
  if (is_svg_metadata(e)) return;
  for (const auto& a : e.attributes)
    if (a.ns.empty() && a.name == "id" && !renamed.count(a.value))
      renamed.emplace(a.value, "i" + std::to_string(renamed.size()));
  for (size_t c : e.children) collect_ids(doc, c, renamed);
}

void serialise(const Document& doc, size_t at, const std::unordered_map<std::string, std::string>& renamed,
               std::string& out) {
  const Element& e = doc.elements[at];
  std::string qname = e.ns.empty() ? e.name : "{" + e.ns + "}" + e.name;
  out.push_back('<');
  out += qname;
  for (const auto& a : e.attributes) {
    out.push_back(' ');
    if (!a.ns.empty()) out += "{" + a.ns + "}";
    out += a.name;
    out += "=\"";
    if (a.ns.empty() && a.name == "id") append_escaped(out, renamed.at(a.value), true);
    else append_escaped(out, rename_refs(a.value, renamed), true);
    out.push_back('"');
  }
  out.push_back('>');
  append_escaped(out, rename_refs(e.head, renamed), false);
  for (size_t c : e.children) {
    const Element& child = doc.elements[c];
    if (!is_svg_metadata(child)) serialise(doc, c, renamed, out);
  }
  out += "</" + qname + ">";
  if (at != 0) append_escaped(out, rename_refs(e.tail, renamed), false);
}

}  // namespace

std::string canonical_digest(std::string_view bytes, const SVGBudget& budget) {
  std::string stripped = strip_matplotlib_doctype(bytes);
  auto doc = parse_svg(stripped, budget);
  std::unordered_map<std::string, std::string> renamed;
  collect_ids(*doc, 0, renamed);
  std::string out;
  out.reserve(stripped.size());
  serialise(*doc, 0, renamed, out);
  return core::sha256_hex(out);
}

}  // namespace quorvel::rendercore::svgasset
