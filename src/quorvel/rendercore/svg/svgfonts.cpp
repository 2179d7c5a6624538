/*
 * Adds generic fallback fonts to SVG text that names one of a fixed set of families. The entry
 * point walks the markup tag by tag and copies everything else through; within a tag it rewrites
 * the style value first, then the font-family attribute on that result. Both routes find names
 * through the same longest-first matcher and build the replacement from the two tables near the
 * end. A name already followed by a comma is left alone, so a second run over the output changes
 * nothing more.
 */
#include "quorvel/rendercore/svg/svgfonts.h"

#include <algorithm>
#include <optional>

namespace quorvel::rendercore::svgfonts {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Approved names, longest first, so that a longer name wins over its prefix.
const std::vector<std::pair<std::string, std::string>>& names_longest_first() {
  static const auto v = [] {
    // This is a copy, so sorting leaves the order of the approved table itself untouched.
    auto names = approved_families();
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return names;
  }();
  return v;
}

struct NameMatch {
  size_t end;        // just past the name (and its closing quote)
  std::string name;
  // Selects the chain in fallback_chains().
  std::string key;
};

// An approved name at `i`, in single quotes (quoted) or bare.
std::optional<NameMatch> name_at(std::string_view s, size_t i, bool quoted) {
  if (quoted) {
    if (i >= s.size() || s[i] != '\'') return std::nullopt;
    ++i;
  }
  for (const auto& [name, key] : names_longest_first()) {
    if (s.substr(i, name.size()) != name) continue;
    size_t end = i + name.size();
    if (quoted) {
      // The closing quote must follow directly: 'Liberation Sans Narrow' fails here.
      if (end >= s.size() || s[end] != '\'') continue;
      ++end;
    }
    return NameMatch{end, name, key};
  }
  return std::nullopt;
}

bool followed_by_comma(std::string_view s, size_t i) {
  i = skip_ws(s, i);
  return i < s.size() && s[i] == ',';
}

// Rewrites one double-quoted style value.
std::string rewrite_style(std::string_view v) {
  // a. font shorthand: `font`, ws, `:`, then as few characters other than
  // `;` as possible up to an approved name in single quotes.
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    // A font-family declaration also starts with these four letters but drops out below, because
    // '-' rather than ':' follows.
    if (v.substr(i, 4) == "font") {
      size_t k = skip_ws(v, i + 4);
      if (k < v.size() && v[k] == ':') {
        size_t j = k + 1;
        std::optional<NameMatch> hit;
        size_t at = 0;
        // Stopping at ';' keeps the search inside this declaration.
        for (; j < v.size() && v[j] != ';'; ++j) {
          if (v[j] != '\'') continue;
          auto m = name_at(v, j, true);
          // A name with a comma after it is passed over and the scan goes on, so in "font: 12px
          // 'Liberation Sans', 'Noto Sans SC'" only the last name gets a chain.
          if (m && !followed_by_comma(v, m->end)) {
            hit = m;
            at = j;
            break;
          }
        }
        if (hit) {
          out.append(v.substr(i, at - i));
          out += family_list(hit->name, hit->key);
          i = hit->end;
          continue;
        }
      }
    }
    out.push_back(v[i++]);
  }
  // b. font-family declarations, on the result of a.
  std::string_view w = out;
  // From here on out must not be modified, because w views its buffer.
  std::string res;
  i = 0;
  while (i < w.size()) {
    if (w.substr(i, 11) == "font-family") {
      size_t k = skip_ws(w, i + 11);
      if (k < w.size() && w[k] == ':') {
        size_t start = skip_ws(w, k + 1);
        for (bool quoted : {true, false}) {
          auto m = name_at(w, start, quoted);
          if (!m || followed_by_comma(w, m->end)) continue;
          size_t after = skip_ws(w, m->end);
          // Rejects a bare name that is only the start of a longer one: for Liberation Sans Narrow
          // the match ends after Sans and the next character is N.
          if (after < w.size() && w[after] != ';' && w[after] != '\'') continue;
          // Keeps the property name and its spacing; the name, with any quotes, is replaced by the
          // list.
          res.append(w.substr(i, start - i));
          res += family_list(m->name, m->key);
          i = m->end;
          // Leaves both the quoted/bare loop and the single-character copy below.
          goto next;
        }
      }
    }
    res.push_back(w[i++]);
  next:;
  }
  return res;
}

// The value of a font-family attribute when it is exactly one approved
// name, quoted or bare, with white space around it.
std::optional<std::string> rewrite_family_attr(std::string_view v) {
  size_t a = skip_ws(v, 0);
  for (bool quoted : {true, false}) {
    auto m = name_at(v, a, quoted);
    // Anything left after the name, such as ", Arial", gives nullopt and the value stays as it
    // was. On a match the surrounding white space is dropped.
    if (m && skip_ws(v, m->end) == v.size()) return family_list(m->name, m->key);
  }
  return std::nullopt;
}

// Rewrites the double-quoted values of one attribute name inside a tag.
template <typename F>
std::string rewrite_attr(std::string_view tag, std::string_view attr, F&& fn) {
  std::string out;
  size_t i = 0;
  while (i < tag.size()) {
    // The white space required in front keeps data-style from matching style. Since i <
    // tag.size(), i + 1 is still a valid substr position.
    if (is_ws(tag[i]) && tag.substr(i + 1, attr.size()) == attr) {
      size_t k = skip_ws(tag, i + 1 + attr.size());
      if (k < tag.size() && tag[k] == '=') {
        size_t q = skip_ws(tag, k + 1);
        if (q < tag.size() && tag[q] == '"') {
          size_t close = tag.find('"', q + 1);
          if (close != std::string_view::npos) {
            out.append(tag.substr(i, q + 1 - i));
            std::string_view value = tag.substr(q + 1, close - q - 1);
            std::optional<std::string> nv = fn(value);
            // An empty result from fn means the original value is kept.
            out += nv ? *nv : std::string(value);
            out.push_back('"');
            i = close + 1;
            continue;
          }
        }
      }
    }
    out.push_back(tag[i++]);
  }
  return out;
}

}  // namespace

// Entries are pasted verbatim into double-quoted attributes, so names with spaces carry single
// quotes here and no entry may contain a double quote.
const std::vector<std::pair<std::string, std::vector<std::string>>>& fallback_chains() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> m = {
      {"serif", {"'Times New Roman'", "Times", "serif"}},
      {"sans-serif", {"Arial", "Helvetica", "sans-serif"}},
      {"monospace", {"'Courier New'", "Courier", "monospace"}},
      {"cjk", {"'Microsoft YaHei'", "'PingFang SC'", "'Noto Sans CJK SC'", "sans-serif"}},
      {"cjk-serif", {"'Songti SC'", "SimSun", "'Noto Serif CJK SC'", "serif"}},
  };
  return m;
}

// The second element of each pair must be a key of fallback_chains().
const std::vector<std::pair<std::string, std::string>>& approved_families() {
  static const std::vector<std::pair<std::string, std::string>> m = {
      {"Liberation Serif", "serif"},  {"Liberation Sans", "sans-serif"},    {"Liberation Mono", "monospace"},
      {"Noto Sans SC", "cjk"},        {"Noto Sans SC Bold", "cjk"},         {"Noto Serif SC", "cjk-serif"},
      {"Noto Serif SC Bold", "cjk-serif"}};
  return m;
}

std::string css_family(std::string_view name) {
  std::string out = "'";
  for (char c : name)
    if (c != '\\' && c != '\'') out.push_back(c);
  out.push_back('\'');
  return out;
}

// For Liberation Sans and sans-serif this gives 'Liberation Sans', Arial, Helvetica, sans-serif.
// An unknown key yields just the quoted name.
std::string family_list(std::string_view name, std::string_view generic_key) {
  std::string out = css_family(name);
  for (const auto& [key, chain] : fallback_chains()) {
    if (key != generic_key) continue;
    for (const auto& entry : chain) out += ", " + entry;
  }
  return out;
}

std::string extend_matplotlib_families(std::string_view svg) {
  std::string out;
  out.reserve(svg.size() + svg.size() / 16);
  size_t i = 0;
  while (i < svg.size()) {
    size_t lt = svg.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(svg.substr(i));
      break;
    }
    out.append(svg.substr(i, lt - i));
    size_t q = lt + 1;
    while (q < svg.size() && svg[q] != '>' && svg[q] != '<') ++q;
    // With no '>' before the next '<' or the end of input, the piece is copied as text and
    // scanning resumes at that '<'.
    if (q >= svg.size() || svg[q] == '<') {
      out.append(svg.substr(lt, q - lt));
      i = q;
      continue;
    }
    std::string_view tag = svg.substr(lt, q + 1 - lt);
    if (tag.size() > 1 && (tag[1] == '!' || tag[1] == '?' || tag[1] == '/')) {
      out.append(tag);
    } else {
      std::string t = rewrite_attr(tag, "style", [](std::string_view v) -> std::optional<std::string> {
        return rewrite_style(v);
      });
      out += rewrite_attr(t, "font-family", rewrite_family_attr);
    }
    i = q + 1;
  }
  return out;
}

}  // namespace quorvel::rendercore::svgfonts
