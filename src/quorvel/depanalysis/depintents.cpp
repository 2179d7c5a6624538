#include "quorvel/depanalysis/depintents.h"

#include "core/error.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/depanalysis/tomlorder.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/values.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace quorvel::depintents {

namespace {

constexpr const char* LOG = "quorvel.depresolve";

}  // namespace

const std::vector<std::string> INTENT_KINDS = {INTENT_KIND_REQUIREMENT, INTENT_KIND_CONSTRAINT, INTENT_KIND_UNKNOWN,
                                               INTENT_KIND_UNSUPPORTED};
const std::vector<std::string> UNSUPPORTED_REASONS = {
    UNSUPPORTED_DIRECT_URL,         UNSUPPORTED_EDITABLE,         UNSUPPORTED_LOCAL_PATH,
    UNSUPPORTED_OPTION_LINE,        UNSUPPORTED_PER_REQ_OPTION,   UNSUPPORTED_INCLUDE_MISSING,
    UNSUPPORTED_INCLUDE_OUTSIDE,    UNSUPPORTED_INCLUDE_CYCLE,    UNSUPPORTED_INCLUDE_LIMIT,
    UNSUPPORTED_POETRY_CONSTRAINT,  UNSUPPORTED_MANAGER_LOCK,     UNSUPPORTED_TOML_PARSER,
    UNSUPPORTED_TOML_INVALID,       UNSUPPORTED_ENV_VARIABLE,     UNSUPPORTED_UNREADABLE};
const std::vector<std::string> MANAGER_LOCK_NAMES = {"poetry.lock", "pixi.lock", "pixi.toml", "environment.yml",
                                                     "conda-lock.yml"};
const std::vector<std::string> HASH_ALGORITHMS = {"sha256", "sha384", "sha512"};

// ----------------------------------------------------------------- record

bool DependencyIntent::declared() const { return kind == INTENT_KIND_REQUIREMENT || kind == INTENT_KIND_CONSTRAINT; }

Json DependencyIntent::to_payload() const {
  Json j = Json::object();
  j["name"] = name;
  j["specifier"] = specifier;
  j["extras"] = extras;
  j["marker"] = marker;
  j["group"] = group;
  j["source"] = source;
  j["kind"] = kind;
  j["raw"] = raw;
  j["hashes"] = hashes;
  j["reason"] = reason;
  return j;
}

namespace {

std::string py_repr(const std::string& s) { return pyast::repr(pyast::PyObj::str(s)); }

[[noreturn]] void invalid(const std::string& message) { throw quorvel::Error("invalid_argument", message, 400); }

}  // namespace

DependencyIntent make_intent(DependencyIntent f) {
  if (!core::contains(INTENT_KINDS, f.kind))
    invalid("kind 非法: " + py_repr(f.kind) + " (" + core::join(INTENT_KINDS, ", ") + ")");
  if (f.declared() && f.name.empty()) invalid("requirement / constraint 的 intent 必须有 name");
  if (f.kind == INTENT_KIND_UNSUPPORTED && !core::contains(UNSUPPORTED_REASONS, f.reason))
    invalid("unsupported 的 reason 非法: " + py_repr(f.reason));
  if (f.kind != INTENT_KIND_UNSUPPORTED && !f.reason.empty()) invalid("只有 unsupported 才有 reason");
  return f;
}

// ------------------------------------------------------------ one line

namespace {

bool space(std::string_view s, size_t i) {
  size_t len = 0;
  return i < s.size() && core::py_space_at(s, i, &len);
}

bool upper_env_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// "${", upper-case letters, digits or "_", "}".
bool has_env_reference(std::string_view s) {
  for (size_t i = s.find("${"); i != std::string_view::npos; i = s.find("${", i + 1)) {
    size_t j = i + 2;
    while (j < s.size() && upper_env_char(s[j])) ++j;
    if (j > i + 2 && j < s.size() && s[j] == '}') return true;
  }
  return false;
}

// The flag followed by "=" or whitespace.
bool flag_then_separator(std::string_view body, std::string_view flag) {
  if (!core::starts_with(body, flag) || body.size() == flag.size()) return false;
  return body[flag.size()] == '=' || space(body, flag.size());
}

bool editable_line(std::string_view body) {
  return flag_then_separator(body, "-e") || flag_then_separator(body, "--editable");
}

// An include line's kind flag and target, or nothing.
struct Include {
  bool constraint = false;
  std::string target;
};
std::optional<Include> include_line(std::string_view body) {
  for (auto [flag, constraint] : {std::pair<std::string_view, bool>{"-r", false}, {"--requirement", false},
                                  {"-c", true}, {"--constraint", true}}) {
    if (!flag_then_separator(body, flag)) continue;
    std::string_view rest = body.substr(flag.size());
    if (rest.front() == '=') rest.remove_prefix(1);
    rest = core::py_strip(rest);
    if (rest.empty()) return std::nullopt;
    return Include{constraint, std::string(rest)};
  }
  return std::nullopt;
}

bool option_line(std::string_view body) {
  static const std::vector<std::string> options = {
      "-i",           "--index-url",     "--extra-index-url", "--no-index",     "-f",
      "--find-links", "--no-binary",     "--only-binary",     "--prefer-binary", "--require-hashes",
      "--pre",        "--trusted-host",  "--use-feature",     "--no-build-isolation"};
  for (const auto& o : options)
    if (body == o || flag_then_separator(body, o)) return true;
  return false;
}

// A scheme (a letter, then letters, digits, "+", "." or "-"), ":", then
// "//" or text holding "@".
bool is_url(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '.' || s[i] == '-'))
    ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string_view rest = s.substr(i + 1);
  return core::starts_with(rest, "//") || rest.find('@') != std::string_view::npos;
}

bool archive_name(std::string_view s) {
  const std::string lower = core::to_lower_ascii(s);
  for (const char* suffix : {".whl", ".zip", ".tar.gz", ".tgz", ".tar.bz2"})
    if (core::ends_with(lower, suffix)) return true;
  return false;
}

bool path_like(std::string_view s) {
  for (const char* p : {"./", "../", ".\\", "..\\", "/", "~"})
    if (core::starts_with(s, p)) return true;
  if (s == "." || s == "..") return true;
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

bool well_formed_hash(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || !core::contains(HASH_ALGORITHMS, value.substr(0, colon))) return false;
  std::string_view hex = value.substr(colon + 1);
  if (hex.size() < 64 || hex.size() > 128) return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The per-requirement options of a line: whitespace, "--" and a lower-case
// name of letters and "-", "=" or whitespace (or the end), and a value.
struct Option {
  size_t start;
  std::string name, value;
};
std::vector<Option> per_requirement_options(std::string_view body) {
  auto skip_spaces = [&](size_t i) {
    size_t len = 0;
    while (i < body.size() && core::py_space_at(body, i, &len)) i += len;
    return i;
  };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<Option> out;
  for (size_t i = 0; i < body.size();) {
    if (!space(body, i)) {
      ++i;
      continue;
    }
    const size_t j = skip_spaces(i);
    if (body.substr(j, 2) != "--" || j + 2 >= body.size() || !lower(body[j + 2])) {
      i = j;
      continue;
    }
    size_t k = j + 3;
    while (k < body.size() && (lower(body[k]) || body[k] == '-')) ++k;
    size_t v = k;
    if (v < body.size() && body[v] == '=') ++v;
    else if (space(body, v)) v = skip_spaces(v);
    else if (v < body.size()) {
      i = k;
      continue;
    }
    size_t e = v;
    while (e < body.size() && !space(body, e)) ++e;
    out.push_back({i, std::string(body.substr(j + 2, k - j - 2)), std::string(body.substr(v, e - v))});
    i = e;
  }
  return out;
}

DependencyIntent note(const char* reason, const std::string& raw, const std::string& group, const std::string& source,
                      const std::string& name = "") {
  DependencyIntent i;
  i.name = name;
  i.kind = INTENT_KIND_UNSUPPORTED;
  i.reason = reason;
  i.raw = raw;
  i.group = group;
  i.source = source;
  return make_intent(std::move(i));
}

DependencyIntent unknown(const std::string& raw, const std::string& group, const std::string& source) {
  DependencyIntent i;
  i.kind = INTENT_KIND_UNKNOWN;
  i.raw = raw;
  i.group = group;
  i.source = source;
  return make_intent(std::move(i));
}

std::string_view body_of(std::string_view line) { return core::py_strip(line.substr(0, line.find('#'))); }

// pip's logical lines: a line ending in "\" (not a comment) continues on
// the next one, the backslash dropped.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string pending;
  bool open = false;
  for (std::string_view physical : core::py_splitlines(text)) {
    std::string_view line = core::py_rstrip(physical);
    std::string_view lead = core::py_lstrip(line);
    if (!line.empty() && line.back() == '\\' && !(lead.size() && lead.front() == '#')) {
      pending += line.substr(0, line.size() - 1);
      open = true;
      continue;
    }
    pending += line;
    out.push_back(std::move(pending));
    pending.clear();
    open = false;
  }
  if (open) out.push_back(std::move(pending));
  return out;
}

}  // namespace

DependencyIntent intent_from_requirement(const packaging::Requirement& req, const std::string& raw,
                                         const std::string& group, const std::string& source, const std::string& kind,
                                         const std::vector<std::string>& hashes) {
  const std::string name = depresolve::normalize_distribution(req.name);
  if (!req.url.empty()) return note(UNSUPPORTED_DIRECT_URL, raw, group, source, name);
  DependencyIntent i;
  i.name = name;
  i.specifier = req.specifier.str();
  std::set<std::string> extras;
  for (const auto& e : req.extras) extras.insert(depresolve::normalize_distribution(e));
  i.extras.assign(extras.begin(), extras.end());
  i.marker = req.marker ? req.marker->str() : "";
  i.group = group;
  i.source = source;
  i.kind = kind;
  i.raw = raw;
  i.hashes = hashes;
  return make_intent(std::move(i));
}

std::optional<DependencyIntent> parse_intent(std::string_view line, const std::string& group, const std::string& source,
                                             const std::string& kind) {
  const std::string raw(core::py_strip(line));
  const std::string_view body = body_of(line);
  if (body.empty()) return std::nullopt;
  if (has_env_reference(body)) return note(UNSUPPORTED_ENV_VARIABLE, raw, group, source);
  if (editable_line(body)) return note(UNSUPPORTED_EDITABLE, raw, group, source);
  if (include_line(body)) return unknown(raw, group, source);
  if (body.front() == '-') {
    if (option_line(body)) return note(UNSUPPORTED_OPTION_LINE, raw, group, source);
    return unknown(raw, group, source);
  }
  std::vector<std::string> hashes;
  const auto options = per_requirement_options(body);
  for (const auto& o : options) {
    if (o.name != "hash" || !well_formed_hash(o.value)) return note(UNSUPPORTED_PER_REQ_OPTION, raw, group, source);
    hashes.push_back(core::to_lower_ascii(o.value));
  }
  const std::string_view req = hashes.empty() ? body : core::py_strip(body.substr(0, options.front().start));
  if (is_url(req)) return note(UNSUPPORTED_DIRECT_URL, raw, group, source);
  if (archive_name(req) && req.find(" @ ") == std::string_view::npos)
    return note(UNSUPPORTED_LOCAL_PATH, raw, group, source);
  auto parsed = packaging::Requirement::parse(req);
  if (!parsed) {
    if (path_like(req)) return note(UNSUPPORTED_LOCAL_PATH, raw, group, source);
    return unknown(raw, group, source);
  }
  return intent_from_requirement(*parsed, raw, group, source, kind, hashes);
}

std::vector<DependencyIntent> parse_intents_text(std::string_view text, const std::string& group,
                                                 const std::string& source, const std::string& kind) {
  std::vector<DependencyIntent> out;
  for (const auto& line : logical_lines(text))
    if (auto i = parse_intent(line, group, source, kind)) out.push_back(std::move(*i));
  return out;
}

// ------------------------------------------------------------------ TOML

namespace {

// A deterministic text of a TOML value: texts as Python writes them,
// arrays and inline tables in file order.
std::string render(const toml::node& n) {
  if (auto s = n.value_exact<std::string>()) return py_repr(*s);
  if (auto b = n.value_exact<bool>()) return *b ? "true" : "false";
  if (auto a = n.as_array()) {
    std::vector<std::string> items;
    for (const auto& item : *a) items.push_back(render(item));
    return "[" + core::join(items, ", ") + "]";
  }
  if (auto t = n.as_table()) {
    std::vector<std::string> items;
    for (const auto& [k, v] : tomlorder::in_file_order(*t)) items.push_back(k + " = " + render(*v));
    return "{" + core::join(items, ", ") + "}";
  }
  std::ostringstream os;
  if (auto v = n.as_integer()) os << *v;
  else if (auto v = n.as_floating_point()) os << *v;
  else if (auto v = n.as_date()) os << *v;
  else if (auto v = n.as_time()) os << *v;
  else if (auto v = n.as_date_time()) os << *v;
  return os.str();
}

struct TomlParse {
  std::optional<toml::table> doc;
};
TomlParse parse_toml(std::string_view text) {
  try {
    return {toml::parse(text)};
  } catch (const toml::parse_error&) {
    return {};
  }
}

// The entries of an array of declaration lines.
void array_lines(const toml::node* n, const std::string& group, const std::string& source,
                 std::vector<DependencyIntent>& out) {
  if (!n || !n->is_array()) return;
  for (const auto& item : *n->as_array())
    if (auto s = item.value_exact<std::string>())
      if (auto i = parse_intent(*s, group, source)) out.push_back(std::move(*i));
}

// PEP 735: one group's entries, includes expanded in place under the
// outermost group's label.
void expand_group(const toml::table& groups, const std::string& name, const std::string& label,
                  std::vector<std::string>& chain, const std::string& source, std::vector<DependencyIntent>& out) {
  const toml::node* value = groups.get(name);
  if (!value || !value->is_array()) return;
  for (const auto& entry : *value->as_array()) {
    if (auto s = entry.value_exact<std::string>()) {
      if (auto i = parse_intent(*s, label, source)) out.push_back(std::move(*i));
      continue;
    }
    const toml::table* t = entry.as_table();
    const toml::node* inc = t ? t->get("include-group") : nullptr;
    if (!inc) {
      out.push_back(unknown(render(entry), label, source));
      continue;
    }
    const std::string included = inc->value_exact<std::string>().value_or(render(*inc));
    const std::string raw = "{include-group = '" + included + "'}";
    if (included == name || core::contains(chain, included)) {
      out.push_back(note(UNSUPPORTED_INCLUDE_CYCLE, raw, label, source));
    } else if (!groups.contains(included)) {
      out.push_back(note(UNSUPPORTED_INCLUDE_MISSING, raw, label, source));
    } else if (static_cast<int>(chain.size()) >= PEP735_INCLUDE_DEPTH) {
      out.push_back(note(UNSUPPORTED_INCLUDE_LIMIT, raw, label, source));
    } else {
      chain.push_back(name);
      expand_group(groups, included, label, chain, source, out);
      chain.pop_back();
    }
  }
}

void poetry_entry(const std::string& name, const toml::node& value, const std::string& group,
                  const std::string& source, std::vector<DependencyIntent>& out) {
  const std::string raw = name + " = " + render(value);
  const std::string norm = depresolve::normalize_distribution(name);
  auto use = [&](const std::string& line) {
    auto i = parse_intent(line, group, source);
    if (i && i->kind == INTENT_KIND_REQUIREMENT) {
      i->raw = raw;
      out.push_back(std::move(*i));
    } else {
      out.push_back(note(UNSUPPORTED_POETRY_CONSTRAINT, raw, group, source, norm));
    }
  };
  auto text = value.value_exact<std::string>();
  if (!text) {
    out.push_back(note(UNSUPPORTED_POETRY_CONSTRAINT, raw, group, source, norm));
    return;
  }
  const std::string v(core::py_strip(*text));
  if (v.empty() || v == "*") return use(name);
  // A caret or a tilde (not "~=") cannot be said in PEP 440 without loss.
  if (v[0] == '^' || (v[0] == '~' && !core::starts_with(v, "~=")))
    return out.push_back(note(UNSUPPORTED_POETRY_CONSTRAINT, raw, group, source, norm));
  if (std::string_view("<>=!~").find(v[0]) != std::string_view::npos) return use(name + v);
  use(name + "==" + v);
}

}  // namespace

std::vector<DependencyIntent> pyproject_intents(std::string_view text, const std::string& source) {
  const std::string main_group = source + ":" + GROUP_PYPROJECT_MAIN;
  auto parsed = parse_toml(text);
  if (!parsed.doc) return {note(UNSUPPORTED_TOML_INVALID, "<pyproject.toml>", main_group, source)};
  const toml::table& doc = *parsed.doc;
  std::vector<DependencyIntent> out;
  if (const toml::table* project = doc.get_as<toml::table>("project")) {
    array_lines(project->get("dependencies"), main_group, source, out);
    if (const toml::table* optional = project->get_as<toml::table>("optional-dependencies"))
      for (const auto& [extra, node] : tomlorder::in_file_order(*optional))
        array_lines(node, source + ":" + GROUP_PYPROJECT_OPTIONAL + "." + extra, source, out);
  }
  if (const toml::table* groups = doc.get_as<toml::table>("dependency-groups")) {
    for (const auto& [name, node] : tomlorder::in_file_order(*groups)) {
      std::vector<std::string> chain;
      expand_group(*groups, name, source + ":" + GROUP_PYPROJECT_GROUPS + "." + name, chain, source, out);
    }
  }
  const toml::table* tool = doc.get_as<toml::table>("tool");
  const toml::table* poetry = tool ? tool->get_as<toml::table>("poetry") : nullptr;
  if (const toml::table* deps = poetry ? poetry->get_as<toml::table>("dependencies") : nullptr) {
    for (const auto& [name, node] : tomlorder::in_file_order(*deps)) {
      if (core::to_lower_unicode(name) == "python") continue;
      poetry_entry(name, *node, source + ":" + GROUP_PYPROJECT_POETRY, source, out);
    }
  }
  return out;
}

// ------------------------------------------------------------- PEP 723

namespace {

bool block_type_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// "#" alone, or "#", a blank and any text.
bool content_line(std::string_view line) { return line == "#" || core::starts_with(line, "# "); }

struct Block {
  std::string type;
  std::vector<std::string_view> content;
};

// The blocks of the reference form: a line "# /// TYPE", content lines
// (each ending in a newline), and a closing "# ///" line; among the
// closing lines a run of comment lines offers, the last one closes.
std::vector<Block> metadata_blocks(std::string_view text) {
  std::vector<std::string_view> lines;  // every piece but the last ends in a newline
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const size_t last = lines.size() - 1;
  std::vector<Block> out;
  for (size_t i = 0; i < last; ++i) {
    std::string_view open = lines[i];
    if (!core::starts_with(open, "# /// ") || open.size() == 6) continue;
    std::string_view type = open.substr(6);
    if (!std::all_of(type.begin(), type.end(), block_type_char)) continue;
    size_t run = i + 1;
    while (run < last && content_line(lines[run])) ++run;
    size_t close = 0;
    for (size_t j = run; j >= i + 2; --j)
      if (lines[j] == "# ///") {
        close = j;
        break;
      }
    if (!close) continue;
    Block b;
    b.type = std::string(type);
    for (size_t j = i + 1; j < close; ++j) b.content.push_back(lines[j]);
    out.push_back(std::move(b));
    i = close;
  }
  return out;
}

// Text as read in Python's text mode: every line end becomes "\n".
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<DependencyIntent> pep723_intents(std::string_view script_text, const std::string& source) {
  const std::string text = universal_newlines(script_text);
  const std::string group = std::string(GROUP_PEP723) + ":" + source;
  std::vector<Block> scripts;
  for (auto& b : metadata_blocks(text))
    if (b.type == "script") scripts.push_back(std::move(b));
  if (scripts.empty()) return {};
  if (scripts.size() > 1) return {note(UNSUPPORTED_TOML_INVALID, "# /// script (multiple)", group, source)};
  std::string content;
  for (std::string_view line : scripts.front().content) {
    content += core::starts_with(line, "# ") ? line.substr(2) : line.substr(1);
    content += '\n';
  }
  auto parsed = parse_toml(content);
  if (!parsed.doc) return {note(UNSUPPORTED_TOML_INVALID, "# /// script", group, source)};
  std::vector<DependencyIntent> out;
  const toml::node* deps = parsed.doc->get("dependencies");
  if (!deps || !deps->is_array()) return out;
  for (const auto& entry : *deps->as_array()) {
    if (auto s = entry.value_exact<std::string>()) {
      if (auto i = parse_intent(*s, group, source)) out.push_back(std::move(*i));
    } else {
      out.push_back(unknown(render(entry), group, source));
    }
  }
  return out;
}

// ------------------------------------------------------------ installer

std::string requirement_string(const DependencyIntent& intent, bool with_marker) {
  if (!intent.declared())
    invalid("不可序列化为安装需求: kind=" + intent.kind + " raw=" + py_repr(intent.raw));
  if (!depresolve::dist_name_shape(intent.name)) invalid("包名不合形状: " + py_repr(intent.name));
  std::string out = intent.name;
  if (!intent.extras.empty()) out += "[" + core::join(intent.extras, ",") + "]";
  out += intent.specifier;
  if (with_marker && !intent.marker.empty()) out += "; " + intent.marker;
  return out;
}

bool default_group(std::string_view group) {
  if (group.empty()) return false;
  if (core::starts_with(group, std::string(GROUP_PEP723) + ":")) return true;
  if (core::ends_with(group, std::string(":") + GROUP_PYPROJECT_MAIN)) return true;
  if (group.find(':') != std::string_view::npos) return false;
  const size_t slash = group.rfind('/');
  return group.substr(slash == std::string_view::npos ? 0 : slash + 1) == depresolve::REQUIREMENTS_GLOBS.front();
}

// ------------------------------------------------------------- conflicts

Json Conflict::to_payload() const {
  Json j = Json::object();
  j["name"] = name;
  j["specifiers"] = specifiers;
  j["sources"] = sources;
  j["kinds"] = kinds;
  j["reasons"] = reasons;
  return j;
}

namespace {

// The first "==" or "===" clause without "*".
std::optional<std::string> pin_of(const packaging::SpecifierSet& set) {
  for (const auto& c : set.clauses())
    if ((c.op() == "==" || c.op() == "===") && c.version().find('*') == std::string::npos) return c.version();
  return std::nullopt;
}

bool same_version(const std::string& a, const std::string& b) {
  auto va = packaging::Version::parse(a), vb = packaging::Version::parse(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

// Whether the set admits the pinned version; unknown counts as admitted.
bool admits(const packaging::SpecifierSet& set, const std::string& pin) {
  return set.contains(pin, true).value_or(true);
}

// Whether the version satisfies both sets (PEP 440's rules, local versions
// included: "==2.0.0" admits "2.0.0+cu118"); nothing when a set cannot
// tell.
std::optional<bool> satisfies_both(const std::string& version, const packaging::SpecifierSet& a,
                                   const packaging::SpecifierSet& b) {
  auto in_a = a.contains(version, true), in_b = b.contains(version, true);
  if (!in_a || !in_b) return std::nullopt;
  return *in_a && *in_b;
}

// Two pins conflict when neither pinned version satisfies both sets (a
// version that satisfies a pin is that pin's version, or a local version of
// it that the other pin's version matches): "==2.0.0" and "==2.0.0+cu118"
// both admit 2.0.0+cu118.
bool pins_conflict(const std::string& pa, const std::string& pb, const packaging::SpecifierSet& a,
                   const packaging::SpecifierSet& b) {
  auto first = satisfies_both(pa, a, b), second = satisfies_both(pb, a, b);
  if (!first || !second) return !same_version(pa, pb);
  return !*first && !*second;
}

struct Bound {
  packaging::Version version;
  bool exclusive;
};

std::optional<Bound> tightest(const std::vector<const packaging::SpecifierSet*>& sets, bool lower) {
  std::optional<Bound> best;
  for (const auto* set : sets) {
    for (const auto& c : set->clauses()) {
      bool inclusive_op = c.op() == (lower ? ">=" : "<="), exclusive_op = c.op() == (lower ? ">" : "<");
      if (!inclusive_op && !exclusive_op) continue;
      std::string text = c.version();
      while (!text.empty() && (text.back() == '.' || text.back() == '*')) text.pop_back();
      auto v = packaging::Version::parse(text);
      if (!v) continue;
      if (!best) {
        best = Bound{*v, exclusive_op};
        continue;
      }
      int cmp = packaging::Version::compare(*v, best->version);
      if ((lower ? cmp > 0 : cmp < 0) || (cmp == 0 && exclusive_op)) best = Bound{*v, exclusive_op || (cmp == 0 && best->exclusive)};
    }
  }
  return best;
}

}  // namespace

std::vector<Conflict> conflicts(const std::vector<DependencyIntent>& intents) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const DependencyIntent*>> by_name;
  for (const auto& i : intents) {
    if (!i.declared() || i.name.empty()) continue;
    if (!by_name.count(i.name)) order.push_back(i.name);
    by_name[i.name].push_back(&i);
  }
  std::vector<Conflict> out;
  for (const auto& name : order) {
    const auto& group = by_name[name];
    std::set<std::string> specs, kinds;
    for (const auto* i : group) {
      if (!i->specifier.empty()) specs.insert(i->specifier);
      kinds.insert(i->kind);
    }
    if (specs.size() < 2) continue;
    std::vector<std::pair<std::string, packaging::SpecifierSet>> parsed;
    for (const auto& s : specs)
      if (auto set = packaging::SpecifierSet::parse(s)) parsed.emplace_back(s, std::move(*set));
    std::vector<std::string> reasons;
    for (size_t x = 0; x < parsed.size(); ++x) {
      for (size_t y = x + 1; y < parsed.size(); ++y) {
        const auto& [a, sa] = parsed[x];
        const auto& [b, sb] = parsed[y];
        auto pa = pin_of(sa), pb = pin_of(sb);
        if (pa && pb) {
          if (pins_conflict(*pa, *pb, sa, sb)) reasons.push_back(a + " 与 " + b + " 是两个不同的精确版本");
        } else if (pa && !admits(sb, *pa)) {
          reasons.push_back(a + " 钉住的版本不满足 " + b);
        } else if (pb && !admits(sa, *pb)) {
          reasons.push_back(b + " 钉住的版本不满足 " + a);
        } else {
          auto lo = tightest({&sa, &sb}, true), hi = tightest({&sa, &sb}, false);
          if (lo && hi) {
            int cmp = packaging::Version::compare(lo->version, hi->version);
            if (cmp > 0 || (cmp == 0 && (lo->exclusive || hi->exclusive)))
              reasons.push_back(a + " 与 " + b + " 的区间为空");
          }
        }
      }
    }
    if (reasons.empty()) continue;
    Conflict c;
    c.name = name;
    c.specifiers.assign(specs.begin(), specs.end());
    for (const auto* i : group) c.sources.push_back(i->source);
    c.kinds.assign(kinds.begin(), kinds.end());
    c.reasons = std::move(reasons);
    out.push_back(std::move(c));
  }
  return out;
}

// ------------------------------------------------------------------ walk

namespace {

// One call of declared_intents: its project, mode, file count, the files
// read (path, group, kind) and the files it read successfully.
struct Walk {
  fs::path root;  // resolved
  bool no_follow = false;
  int count = 0;
  std::set<std::tuple<std::string, std::string, std::string>> read;
  std::vector<std::string> visited;
  std::vector<DependencyIntent>* out = nullptr;

  fs::path resolved(const fs::path& p) const {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec || r.empty() ? p.lexically_normal() : r;
  }
  bool lexically_under(const fs::path& p) const {
    const std::string r = root.string(), s = p.lexically_normal().string();
    return s != r && core::starts_with(s, r == "/" ? "/" : r + "/");
  }
  // The project-relative POSIX path (the bare name when outside).
  std::string rel(const fs::path& p) const {
    const fs::path q = no_follow ? p.lexically_normal() : resolved(p);
    const std::string r = root.string(), s = q.string();
    if (core::starts_with(s, r == "/" ? "/" : r + "/")) return s.substr(r == "/" ? 1 : r.size() + 1);
    return q.filename().string();
  }
  bool inside(const fs::path& p) const {
    if (no_follow) return lexically_under(p) && !scanbudget::redirected_component(root, p.lexically_normal());
    return envpaths::contained_path(root, p).has_value();
  }
  bool refused(const fs::path& p) const { return no_follow && !inside(p); }
  std::string key(const fs::path& p) const {
    return config::normal_path((no_follow ? p.lexically_normal() : resolved(p)).string());
  }
  bool regular_file(const fs::path& p) const {
    struct stat st;
    int rc = no_follow ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
    return rc == 0 && S_ISREG(st.st_mode);
  }
  depresolve::DeclarationRead read_text(const fs::path& p) const {
    return depresolve::read_declaration(p, no_follow ? std::optional<fs::path>(root) : std::nullopt);
  }
  void emit(DependencyIntent i) { out->push_back(std::move(i)); }
};

void read_requirements_file(Walk& w, const fs::path& path, const std::string& group, const std::string& kind,
                            std::vector<std::string>& chain) {
  const std::string source = w.rel(path);
  if (w.refused(path)) return w.emit(note(UNSUPPORTED_UNREADABLE, source, group, source));
  const std::string key = w.key(path);
  if (!w.read.insert({key, group, kind}).second) return;
  ++w.count;
  auto r = w.read_text(path);
  if (!r.text) return w.emit(note(UNSUPPORTED_UNREADABLE, source, group, source));
  w.visited.push_back(source);
  const std::string text = std::move(*r.text);
  for (const auto& line : logical_lines(text)) {
    auto inc = include_line(body_of(line));
    if (!inc) {
      if (auto i = parse_intent(line, group, source, kind)) w.emit(std::move(*i));
      continue;
    }
    const std::string raw(core::py_strip(line));
    auto refuse = [&](const char* reason) { w.emit(note(reason, raw, group, source)); };
    const std::string included_kind = inc->constraint ? INTENT_KIND_CONSTRAINT : kind;
    if (inc->target.find("${") != std::string::npos || is_url(inc->target)) {
      refuse(inc->target.find("${") != std::string::npos ? UNSUPPORTED_ENV_VARIABLE : UNSUPPORTED_DIRECT_URL);
      continue;
    }
    const fs::path target = fs::path(inc->target).is_absolute() ? fs::path(inc->target)
                                                                : (path.parent_path() / inc->target).lexically_normal();
    if (w.no_follow) {
      if (!w.lexically_under(target)) {
        refuse(UNSUPPORTED_INCLUDE_OUTSIDE);
        continue;
      }
      if (scanbudget::redirected_component(w.root, target)) {
        const std::string t = w.rel(target);
        w.emit(note(UNSUPPORTED_UNREADABLE, t, group, t));
        continue;
      }
    }
    if (!w.inside(target)) {
      refuse(UNSUPPORTED_INCLUDE_OUTSIDE);
      continue;
    }
    const std::string target_key = w.key(target);
    if (target_key == key || core::contains(chain, target_key)) {
      refuse(UNSUPPORTED_INCLUDE_CYCLE);
      continue;
    }
    if (!w.regular_file(target)) {
      refuse(UNSUPPORTED_INCLUDE_MISSING);
      continue;
    }
    if (w.count >= depresolve::MAX_DECL_FILES) {
      refuse(UNSUPPORTED_INCLUDE_LIMIT);
      continue;
    }
    chain.push_back(key);
    read_requirements_file(w, target, group, included_kind, chain);
    chain.pop_back();
  }
}

struct Candidate {
  fs::path path;
  std::string kind;
  bool pyproject = false;
};

void read_folder(Walk& w, const fs::path& dir) {
  std::vector<Candidate> candidates;
  auto refused_note = [&](const fs::path& p) {
    const std::string r = w.rel(p);
    w.emit(note(UNSUPPORTED_UNREADABLE, r, r, r));
  };
  for (const auto& pattern : depresolve::REQUIREMENTS_GLOBS) {
    try {
      if (auto slash = pattern.find('/'); slash != std::string::npos && w.refused(dir / pattern.substr(0, slash))) {
        refused_note(dir / pattern.substr(0, slash));
        continue;
      }
      for (auto& p : depresolve::pattern_matches(dir, pattern))
        candidates.push_back({std::move(p), INTENT_KIND_REQUIREMENT, false});
    } catch (const std::exception&) {
      // A pattern that cannot be listed is skipped.
    }
  }
  for (auto [name, kind, pyproject] : {std::tuple<const char*, const char*, bool>{CONSTRAINTS_NAME, INTENT_KIND_CONSTRAINT, false},
                                       {depresolve::PYPROJECT_NAME, INTENT_KIND_REQUIREMENT, true}}) {
    const fs::path p = dir / name;
    if (w.refused(p)) refused_note(p);
    else if (w.regular_file(p)) candidates.push_back({p, kind, pyproject});
  }
  for (const auto& lock : MANAGER_LOCK_NAMES) {
    const fs::path p = dir / lock;
    if (w.regular_file(p) && !w.refused(p)) {
      const std::string r = w.rel(p);
      w.emit(note(UNSUPPORTED_MANAGER_LOCK, lock, r, r));
    }
  }
  for (const auto& c : candidates) {
    const std::string r = w.rel(c.path);
    if (w.count >= depresolve::MAX_DECL_FILES) {
      w.emit(note(UNSUPPORTED_INCLUDE_LIMIT, r, r, r));
      continue;
    }
    try {
      if (c.pyproject) {
        ++w.count;
        auto text = w.read_text(c.path);
        if (!text.text) {
          w.emit(note(UNSUPPORTED_UNREADABLE, r, r + ":" + GROUP_PYPROJECT_MAIN, r));
          continue;
        }
        w.visited.push_back(r);
        if (!text.text->empty())
          for (auto& i : pyproject_intents(*text.text, r)) w.emit(std::move(i));
      } else {
        std::vector<std::string> chain;
        read_requirements_file(w, c.path, r, c.kind, chain);
      }
    } catch (const std::exception& e) {
      log::debug(LOG, "依赖声明解析失败（忽略）: %s %s", r, e.what());
    }
  }
}

void read_script_block(Walk& w, const std::string& script) {
  const std::string rel = fs::path(script).lexically_normal().generic_string();
  const std::string group = std::string(GROUP_PEP723) + ":" + rel;
  const fs::path path = (w.root / script).lexically_normal();
  try {
    if (w.refused(path)) return w.emit(note(UNSUPPORTED_UNREADABLE, rel, group, rel));
    if (!w.inside(path) || !w.regular_file(path)) return;
    auto r = w.read_text(path);
    if (!r.text) return w.emit(note(UNSUPPORTED_UNREADABLE, rel, group, rel));
    for (auto& i : pep723_intents(*r.text, rel)) w.emit(std::move(i));
  } catch (const std::system_error&) {
    // An operating-system error while testing the script is ignored.
  }
}

}  // namespace

std::vector<DependencyIntent> declared_intents(const fs::path& project, const std::optional<std::string>& script,
                                               bool no_follow, std::vector<std::string>* visited) {
  std::vector<DependencyIntent> out;
  Walk w;
  w.no_follow = no_follow;
  w.out = &out;
  {
    std::error_code ec;
    fs::path abs = fs::absolute(project, ec);
    w.root = ec ? project : w.resolved(abs);
  }
  if (script) read_script_block(w, *script);
  for (const auto& dir : depresolve::decl_dirs(project, script, no_follow)) read_folder(w, dir);
  if (visited) visited->insert(visited->end(), w.visited.begin(), w.visited.end());
  return out;
}

}  // namespace quorvel::depintents
