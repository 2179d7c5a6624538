/*
 * Builds an index of the Python distributions installed in an environment from files alone,
 * without running an interpreter, and judges which distribution provides a module. Site layers
 * come from site_packages, which searches the disk, or from reported_layers, which takes paths
 * handed in. Builder turns each layer into Dist records and a list of importable names, and
 * Index::finish then maps modules to records. Index::lookup groups those into candidates and works
 * out shadowing, and resolve_module turns them into one verdict. A shared Budget collects issues
 * and limits the scan; gaps clear the completeness flags, so that something unread is not reported
 * as not installed.
 */
#include "quorvel/depanalysis/distmeta.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/unicode.h"
#include "quorvel/pyast/values.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorvel::distmeta {

using scanbudget::Budget;

const std::vector<std::string> PROVENANCES = {PROVENANCE_INDEX,         PROVENANCE_EDITABLE, PROVENANCE_LOCAL_PATH,
                                              PROVENANCE_LOCAL_ARCHIVE, PROVENANCE_VCS,      PROVENANCE_URL,
                                              PROVENANCE_CONDA};
// Index::lookup compares with PROVENANCE_INDEX directly and does not consult this list, so
// changing the list alone does not change a candidate's `reproducible` flag.
const std::vector<std::string> REPRODUCIBLE_PROVENANCES = {PROVENANCE_INDEX};
const std::vector<std::string> EVIDENCE_CODES = {EVIDENCE_TOP_LEVEL,  EVIDENCE_RECORD,
                                                 EVIDENCE_FINDER,     EVIDENCE_CONDA_FILES,
                                                 EVIDENCE_NAME_ONLY,  EVIDENCE_PRESENT_NO_METADATA,
                                                 EVIDENCE_MULTIPLE};
const std::vector<std::string> STATUSES = {STATUS_CONFIRMED,    STATUS_AMBIGUOUS, STATUS_EDITABLE,
                                           STATUS_SOURCE_NOT_REPRODUCIBLE, STATUS_CONDA, STATUS_UNVERIFIED,
                                           STATUS_VERSION_CONFLICT,        STATUS_NOT_INSTALLED, STATUS_NOT_CHECKED};
const std::vector<std::string> COMPAT_CODES = {
    COMPAT_SHADOWED,           COMPAT_DECLARED_MATCHES_INSTALLED, COMPAT_ORDER_UNRESOLVED,
    COMPAT_LAYERS_DISAGREE,    COMPAT_MULTIPLE_VERSIONS,          COMPAT_METADATA_INCOMPLETE,
    COMPAT_DECLARED_DIFFERS,   COMPAT_CURATED_DIFFERS,            COMPAT_CONSTRAINT_UNCHECKED,
    COMPAT_CONSTRAINT_SATISFIED, COMPAT_VERSION_CONFLICT,         COMPAT_PATHS_NOT_FOLLOWED,
    COMPAT_CONDA_NOT_PIP,      COMPAT_SCAN_INCOMPLETE,            COMPAT_DECLARED_MATCHES_CANDIDATE};

// Used wherever the caller passes no budget of its own: 400,000 entries, 4 MiB per file, 192 MiB
// of text in total and 15 seconds.
scanbudget::Limits default_limits() {
  scanbudget::Limits l;
  l.max_entries = 400000;
  l.max_file_bytes = 4194304;
  l.max_source_bytes = 201326592;
  l.max_seconds = 15.0;
  return l;
}

namespace {

constexpr const char* SCOPE_ENV = "env";
constexpr const char* SCOPE_DIR = "dir";
constexpr const char* SCOPE_FILE = "file";

// Adds an issue of partial severity and touches no completeness flag; a caller that wants the
// index marked incomplete has to do that as well. `path` is a ledger path relative to the
// environment or a fixed label, not an absolute path.
void note(Budget& b, const char* code, const char* scope, const std::string& path) {
  b.note(code, scanbudget::SEVERITY_PARTIAL, scope, path);
}

// ------------------------------------------------------------ safe forms

std::optional<std::string> safe_name(std::string_view raw) {
  // Surrounding blanks are dropped first, then the name has to fit whole. More than 100
  // characters, or a shape that is no distribution name, gives nothing instead of a shortened
  // name.
  std::string_view s = core::py_strip(raw);
  if (s.empty() || s.size() > 100 || !depresolve::dist_name_shape(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> safe_version(std::string_view raw) {
  // Same approach as safe_name with a limit of 64 characters; callers store a refused version as
  // an empty string.
  std::string_view s = core::py_strip(raw);
  if (s.empty() || s.size() > 64 || !depresolve::version_shape(s)) return std::nullopt;
  return std::string(s);
}

bool identifier(std::string_view s) { return depresolve::valid_import_name(s); }

// Empty parts are left out, so an empty prefix with "conda-meta" and "x.json" gives
// "conda-meta/x.json" without a leading slash.
std::string join_ledger(const std::string& prefix, const std::vector<std::string>& parts) {
  std::vector<std::string> all;
  if (!prefix.empty()) all.push_back(prefix);
  for (const auto& p : parts)
    if (!p.empty()) all.push_back(p);
  return core::join(all, "/");
}

// A stem "name-version" split at its last "-".
std::pair<std::string, std::string> split_stem(std::string_view stem) {
  // "numpy-1.26.4" gives "numpy" and "1.26.4"; a stem without a dash is all name, with an empty
  // version.
  size_t dash = stem.rfind('-');
  if (dash == std::string_view::npos) return {std::string(stem), ""};
  return {std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

// A distribution record; `metadata_ok` false when the name came from a
// file or folder name.
Dist new_record(const std::string& name, const std::string& version, const char* kind, const char* ecosystem,
                const char* provenance, int root, const std::string& entry, bool metadata_ok) {
  Dist d;
  d.name = name;
  // Records are grouped and compared by this normalised key, while `name` keeps the spelling found
  // on disk for display and selection.
  d.key = depresolve::normalize_distribution(name);
  d.version = version;
  d.kind = kind;
  d.ecosystem = ecosystem;
  d.provenance = provenance;
  d.root = root;
  d.entry = entry;
  d.metadata_ok = metadata_ok;
  return d;
}

// ------------------------------------------------------------ file names

using Suffixes = std::optional<std::vector<std::string>>;

// The module of an extension module file name, or "".
std::string extension_module(std::string_view file, const Suffixes& suffixes) {
  // With the interpreter's suffixes known, the longest match is cut off. For
  // "foo.cpython-311-x86_64-linux-gnu.so" and the suffixes ".so" and the full tag, the short one
  // would leave "foo.cpython-311-x86_64-linux-gnu", which is no identifier; the long one leaves
  // "foo".
  if (suffixes) {
    std::string_view best;
    for (const auto& s : *suffixes)
      if (!s.empty() && s.size() > best.size() && core::ends_with(file, s)) best = s;
    if (best.empty()) return "";
    std::string_view rest = file.substr(0, file.size() - best.size());
    return identifier(rest) ? std::string(rest) : "";
  }
  // Without a suffix list any dotted tags are accepted between the module name and ".so" or
  // ".pyd", so files built for another interpreter count too.
  static const RE2 re("([A-Za-z_][A-Za-z0-9_]*)(?:\\.[A-Za-z0-9_-]+)*\\.(?:so|pyd)");
  std::string module;
  if (!RE2::FullMatch(re2::StringPiece(file.data(), file.size()), re, &module)) return "";
  return module;
}

bool init_file(std::string_view file, const Suffixes& suffixes) {
  if (file == "__init__.py" || file == "__init__.pyc") return true;
  // A package may be initialised by an extension module, so a file such as "__init__.so" also
  // makes the folder a regular package.
  return extension_module(file, suffixes) == "__init__";
}

// The module a single path part names: "<identifier>.py" or an extension
// module file; "" otherwise.
std::string file_module(std::string_view part, const Suffixes& suffixes) {
  if (core::ends_with(part, ".py") && identifier(part.substr(0, part.size() - 3)))
    return std::string(part.substr(0, part.size() - 3));
  return extension_module(part, suffixes);
}

// Absent means that nothing is there. Refused covers a link, something that is no folder, and a
// path that could not be examined. layers_under and conda_records treat only Refused as a gap,
// while reported_layers counts both.
enum class DirState { Real, Absent, Refused };

DirState real_dir(const fs::path& p) {
  struct stat st;
  // lstat describes the link itself, so a link to a folder ends up Refused and not Real. ENOTDIR
  // means that a parent is a plain file, so the folder cannot exist and counts as Absent.
  if (::lstat(p.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? DirState::Absent : DirState::Refused;
  if (!S_ISDIR(st.st_mode) || scanbudget::is_redirect(st)) return DirState::Refused;
  return DirState::Real;
}

std::string normal(const fs::path& p) { return config::normal_path(p.string()); }

// ------------------------------------------------------------ RECORD

// The first fields of the rows of a CSV text in the standard dialect
// (comma, double-quote quoting, a record ends at \n, \r\n or \r); an empty
// row gives nullopt. False when a field is longer than 131,072 characters
// or there are more than `max_rows` rows (empty ones included).
bool csv_first_fields(std::string_view text, long max_rows, std::vector<std::optional<std::string>>& out) {
  // One state per position in a row. QuoteInQuoted is the state after a quote inside a quoted
  // field, where the next character decides: a second quote is a literal one, while a comma or
  // line end closes the field. The row "\"a,b.py\",x,1" therefore yields "a,b.py".
  enum class St { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  constexpr size_t FIELD_LIMIT = 131072;
  St st = St::StartRecord;
  std::string field;
  size_t fields = 0;
  std::optional<std::string> first;
  long rows = 0;
  auto end_field = [&] {
    // Only the first field is kept; later ones are just counted, so that end_record can tell an
    // empty row from one whose first field is empty.
    if (fields++ == 0) first = field;
    field.clear();
  };
  auto end_record = [&] {
    out.push_back(fields ? first : std::nullopt);
    fields = 0;
    first.reset();
    // Exactly `max_rows` rows pass, and the next one stops the parse.
    return ++rows <= max_rows;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    const bool nl = c == '\n' || c == '\r';
    std::string_view newline = text.substr(i, 1);
    // Takes "\r\n" as one line end by also stepping over the "\n", which would otherwise start an
    // additional empty row. Inside quotes both characters are kept in the field.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') newline = text.substr(i++, 2);
    if (st == St::InQuoted) {
      if (c == '"') st = St::QuoteInQuoted;
      else if (nl) field += newline;
      else field += c;
    } else if (nl) {
      // A line end at the start of a record is an empty row and adds no field; after a comma it
      // closes one more, empty, field.
      if (st != St::StartRecord) end_field();
      if (!end_record()) return false;
      st = St::StartRecord;
    } else if (c == ',') {
      end_field();
      st = St::StartField;
    } else if (c == '"' && st == St::QuoteInQuoted) {
      field += '"';
      st = St::InQuoted;
    } else if (c == '"' && (st == St::StartRecord || st == St::StartField)) {
      st = St::InQuoted;
    } else {
      // Also reached by text after a closing quote, so "\"a\"b" reads as "ab", and by a quote in
      // the middle of an unquoted field, which is kept literally.
      field += c;
      st = St::InField;
    }
    if (field.size() > FIELD_LIMIT) return false;
  }
  // The last row needs no line end. A text that stops inside quotes still yields the field
  // gathered so far.
  if (st != St::StartRecord) {
    end_field();
    if (!end_record()) return false;
  }
  return true;
}

// ------------------------------------------------------------ finders

// The top-level names of an editable finder's MAPPING literal, or nothing
// when it cannot be read without running the module.
std::optional<std::set<std::string>> finder_mapping(std::string_view text) {
  // The finder is parsed as source and never executed. No result means unreadable, which the
  // caller reports, whereas an empty MAPPING gives an empty set.
  auto parsed = pyast::parse_text(text);
  if (!parsed.ok()) return std::nullopt;
  using pyast::Kind;
  // Only top-level statements are looked at, and the first one that assigns MAPPING decides, even
  // when its value cannot be used.
  for (const pyast::Node* stmt : parsed.tree->root->list(pyast::Module_f::body)) {
    const pyast::Node* value = nullptr;
    if (stmt->kind == Kind::Assign) {
      bool named = false;
      // With several targets, as in "A = MAPPING = {...}", one matching name is enough.
      for (const pyast::Node* t : stmt->list(pyast::Assign_f::targets))
        if (t->kind == Kind::Name && t->ident(pyast::Name_f::id) == "MAPPING") named = true;
      if (!named) continue;
      value = stmt->node(pyast::Assign_f::value);
    } else if (stmt->kind == Kind::AnnAssign) {
      const pyast::Node* t = stmt->node(pyast::AnnAssign_f::target);
      // An annotation without a value, such as "MAPPING: dict", assigns nothing, so the search
      // goes on.
      if (t->kind != Kind::Name || t->ident(pyast::Name_f::id) != "MAPPING" || !stmt->node(pyast::AnnAssign_f::value))
        continue;
      value = stmt->node(pyast::AnnAssign_f::value);
    } else {
      continue;
    }
    // Anything but a literal dict, such as a call or a name, gives nothing instead of a partial
    // set of modules.
    auto v = pyast::literal_eval(value);
    if (!v || v->type != pyast::PyObj::Type::Dict) return std::nullopt;
    std::set<std::string> out;
    for (const auto& k : v->items) {
      std::string key = pyast::str(k);
      // A key like "pkg.sub" counts for its top-level name "pkg", since modules are indexed by
      // first component.
      std::string head = key.substr(0, key.find('.'));
      if (pyast::is_identifier(head)) out.insert(head);
    }
    return out;
  }
  return std::nullopt;
}

// "import __editable___<...>_finder; __editable___<...>_finder.install()"
std::optional<std::string> finder_line(std::string_view line) {
  // `i` is the position in the line and the helpers below move it forward. Blanks are allowed
  // between tokens, but the tokens themselves must appear in this order and nothing else may stand
  // on the line.
  size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto word = [&]() -> std::string_view {
    size_t s = i;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    return line.substr(s, i - s);
  };
  auto literal = [&](std::string_view t) {
    if (line.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  };
  if (!literal("import")) return std::nullopt;
  // At least one blank has to follow "import"; without this test "import__editable___x_finder"
  // would pass.
  const size_t before = i;
  blanks();
  if (i == before) return std::nullopt;
  std::string_view name = word();
  constexpr std::string_view head = "__editable___", tail = "_finder";
  // The length test keeps prefix and suffix from sharing an underscore: "__editable___finder" has
  // 19 characters, starts with the one and ends with the other, yet names no distribution in
  // between.
  if (name.size() < head.size() + tail.size() || !core::starts_with(name, head) || !core::ends_with(name, tail))
    return std::nullopt;
  blanks();
  if (!literal(";")) return std::nullopt;
  blanks();
  // The module that is installed has to be the one just imported.
  if (word() != name) return std::nullopt;
  blanks();
  if (!literal(".")) return std::nullopt;
  blanks();
  if (word() != "install") return std::nullopt;
  blanks();
  if (!literal("(")) return std::nullopt;
  blanks();
  if (!literal(")")) return std::nullopt;
  blanks();
  // A trailing semicolon is optional, so the result is ignored; the next test then demands that
  // the whole line was used up.
  literal(";");
  if (i != line.size()) return std::nullopt;
  return std::string(name);
}

// --------------------------------------------------- namespace .pth lines

const char* const NSPKG_TEMPLATES[] = {
    "import sys, types, os;has_mfs = sys.version_info > (3, 5);p = os.path.join(sys._getframe(1).f_locals['sitedir'], "
    "*@PTH@);importlib = has_mfs and __import__('importlib.util');has_mfs and __import__('importlib.machinery');m = "
    "has_mfs and sys.modules.setdefault(@PKG@, "
    "importlib.util.module_from_spec(importlib.machinery.PathFinder.find_spec(@PKG@, [os.path.dirname(p)])));m = m or "
    "sys.modules.setdefault(@PKG@, types.ModuleType(@PKG@));mp = (m or []) and "
    "m.__dict__.setdefault('__path__',[]);(p not in mp) and mp.append(p)",
    "import sys, types, os;p = os.path.join(sys._getframe(1).f_locals['sitedir'], *@PTH@);importlib = "
    "__import__('importlib.util');__import__('importlib.machinery');m = sys.modules.setdefault(@PKG@, "
    "importlib.util.module_from_spec(importlib.machinery.PathFinder.find_spec(@PKG@, [os.path.dirname(p)])));m = m or "
    "sys.modules.setdefault(@PKG@, types.ModuleType(@PKG@));mp = (m or []) and "
    "m.__dict__.setdefault('__path__',[]);(p not in mp) and mp.append(p)",
};

// pth_files skips a line equal to one of these, character for character after stripping, and does
// not add it to uncovered_paths. A different quote or space makes the line count.
const std::string HARMLESS_LINES[] = {
    "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; enabled and "
    "__import__('_distutils_hack').add_shim();",
    "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'stdlib') == 'local'; enabled and "
    "__import__('_distutils_hack').add_shim();",
    "import _virtualenv",
};

// Reads a line from left to right for namespace_line. A method that fails leaves `pos` where it
// was, so alternatives can be tried one after another. It keeps a view, so the line has to outlive
// the reader.
class LineReader {
 public:
  LineReader(std::string_view s) : s_(s) {}
  size_t pos = 0;
  bool literal(std::string_view t) {
    if (s_.substr(pos, t.size()) != t) return false;
    pos += t.size();
    return true;
  }
  // A quoted text whose content `ok` accepts.
  std::optional<std::string> quoted(bool dotted) {
    if (pos >= s_.size() || (s_[pos] != '\'' && s_[pos] != '"')) return std::nullopt;
    char q = s_[pos];
    // The first matching quote ends the literal. An escaped quote would leave a backslash in the
    // content, and the identifier test below refuses that.
    size_t close = s_.find(q, pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string v(s_.substr(pos + 1, close - pos - 1));
    for (const auto& part : core::split(v, '.'))
      if (!pyast::is_identifier(part)) return std::nullopt;
    // `dotted` allows a full package name such as 'zope.interface'; path parts and child names
    // have to be a single identifier.
    if (!dotted && v.find('.') != std::string::npos) return std::nullopt;
    pos = close + 1;
    return v;
  }
  bool at_end() const { return pos == s_.size(); }

 private:
  std::string_view s_;
};

// One of the two lines setuptools writes for a namespace package, whose
// path parts name the package (a dotted one sets itself on its parent).
bool namespace_line(std::string_view line) {
  for (const char* tmpl : NSPKG_TEMPLATES) {
    // Each template starts again at the beginning of the line, with its own parts and package.
    LineReader r(line);
    std::string_view t = tmpl;
    std::vector<std::string> parts;
    std::optional<std::string> pkg;
    bool ok = true;
    while (ok && !t.empty()) {
      // The template text up to the next "@" has to match literally, then one placeholder is read.
      // Both placeholders are five characters long, and "@" occurs nowhere else in the templates.
      size_t at = t.find('@');
      std::string_view lit = t.substr(0, at);
      if (!r.literal(lit)) {
        ok = false;
        break;
      }
      // No further placeholder: the rest of the template has just been matched.
      if (at == std::string_view::npos) break;
      t.remove_prefix(at);
      if (core::starts_with(t, "@PTH@")) {
        t.remove_prefix(5);
        // The "*" before the tuple belongs to the template text, so reading starts at "(" and
        // collects parts from a form such as ('zope', 'interface').
        if (!r.literal("(")) {
          ok = false;
          break;
        }
        for (;;) {
          auto q = r.quoted(false);
          if (!q) {
            ok = false;
            break;
          }
          parts.push_back(*q);
          if (r.literal(")")) break;
          // Python writes a tuple of one element with a trailing comma, as in ('zope',).
          if (r.literal(",)")) break;
          if (!r.literal(", ")) {
            ok = false;
            break;
          }
        }
      } else {
        t.remove_prefix(5);  // @PKG@
        auto q = r.quoted(true);
        // The package name occurs several times in a template and has to be the same each time.
        if (!q || (pkg && *pkg != *q)) {
          ok = false;
          break;
        }
        pkg = q;
      }
    }
    if (!ok || !pkg) continue;
    std::optional<std::pair<std::string, std::string>> clause;
    if (!r.at_end()) {
      // Text left after the template may only be the clause that sets a dotted package on its
      // parent, ending the line; otherwise the next template is tried.
      if (!r.literal(";m and setattr(sys.modules[")) continue;
      auto parent = r.quoted(true);
      if (!parent || !r.literal("], ")) continue;
      auto child = r.quoted(false);
      if (!child || !r.literal(", m)") || !r.at_end()) continue;
      clause = std::make_pair(*parent, *child);
    }
    // The names have to agree with one another. For 'zope.interface' the parts are zope and
    // interface, and the clause must set 'interface' on 'zope'; for plain 'zope' there must be no
    // clause.
    if (core::join(parts, ".") != *pkg) return false;
    const size_t dot = pkg->rfind('.');
    if (dot == std::string::npos) return !clause;
    return clause && clause->first == pkg->substr(0, dot) && clause->second == pkg->substr(dot + 1);
  }
  return false;
}

// ------------------------------------------------------------ the builder

enum class ReadKind { Text, Absent, Refused };
// `text` is filled only for Text. Absent is an ordinary result without an issue; for Refused the
// index has already been marked incomplete, so callers need not do it again.
struct ReadResult {
  ReadKind kind = ReadKind::Absent;
  std::string text;
};

// Entry names of one layer by kind, sorted, with links left out. Importable names are not held
// here but go straight into the index.
struct Listing {
  std::vector<std::string> dist_info, egg_info, egg_links, pths;
};

// Fills one Index in one pass. It keeps references to the options and the budget, which must
// outlive it, and run() moves the index out, so a Builder serves for a single run.
class Builder {
 public:
  Builder(const std::vector<SiteRoot>& roots, const BuildOptions& o, Budget& budget)
      : o_(o), budget_(budget), suffixes_(o.ext_suffixes) {
    ix_.roots = roots;
    // One name map per layer, addressed by SiteRoot::order. The order of a root therefore has to
    // equal its position in `roots`, as site_packages and reported_layers number them.
    ix_.names.resize(roots.size());
    for (const auto& c : o.covered) covered_.insert(normal(c));
  }

  Index run() {
    // A budget that is used up before the start means that no list of names can be relied on.
    if (budget_.stopped()) refuse_names();
    for (const auto& root : ix_.roots) {
      // Within a layer the metadata folders and egg links come before the .pth files, because
      // pth_files looks for a record of the same distribution to mark as editable.
      const Listing l = list_layer(root);
      for (const auto& e : l.dist_info) metadata_entry(root, e, true);
      for (const auto& e : l.egg_info) metadata_entry(root, e, false);
      for (const auto& e : l.egg_links) egg_link(root, e);
      pth_files(root, l);
    }
    // Runs after the layers are done, when it is known which modules have top_level.txt as their
    // only evidence.
    probe_top_level_shapes();
    if (o_.prefix) conda_records(*o_.prefix);
    // Needs the conda records too, since their modules count as claims.
    unclaimed_shapes();
    if (budget_.stopped()) refuse_names();
    ix_.issues = budget_.issues();
    ix_.finish();
    // The index is finished before it is moved out, so lookup works on the result at once.
    return std::move(ix_);
  }

 private:
  // Marks that some detail was not read. refuse_names goes further and says that the lists of
  // importable names may have gaps. Neither flag is set back to true by the builder.
  void refuse() { ix_.complete = false; }
  void refuse_names() {
    ix_.complete = false;
    ix_.names_complete = false;
  }

  // Reads one file below `base` for the builder. The checks run from cheap to costly: existence,
  // link, type, placeholder, size, then budget. Not existing is the one outcome without a text
  // that leaves the completeness flags alone.
  ReadResult guarded(const fs::path& base, const std::string& ledger_prefix, const std::vector<std::string>& parts,
                     long long cap) {
    const std::string ledger = join_ledger(ledger_prefix, parts);
    fs::path p = base;
    for (const auto& part : parts) p /= part;
    ReadResult r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return r;
      return refused(scanbudget::ISSUE_UNREADABLE_FILE, ledger);
    }
    if (scanbudget::is_redirect(st)) return refused(scanbudget::ISSUE_SYMLINK_DIR, ledger);
    if (!S_ISREG(st.st_mode)) return refused(scanbudget::ISSUE_UNREADABLE_FILE, ledger);
    if (scanbudget::is_placeholder(st)) return refused(scanbudget::ISSUE_PLACEHOLDER, ledger);
    if (st.st_size > cap) return refused(scanbudget::ISSUE_TOO_LARGE, ledger);
    // With the budget stopped nothing more is read, and no issue of its own is added here.
    if (budget_.stop_reason()) {
      refuse_names();
      r.kind = ReadKind::Refused;
      return r;
    }
    // Charged after the size test, so a file over its limit does not use up the allowance for the
    // rest.
    if (auto code = budget_.charge_source(st.st_size)) return refused(code->c_str(), ledger);
    try {
      scanbudget::ReadOptions ro;
      // The link and size rules are applied again by the read itself, since the file may change
      // between the lstat above and the open.
      ro.no_follow = true;
      ro.max_bytes = cap;
      r.text = scanbudget::read_regular_text(base, parts, ro);
      r.kind = ReadKind::Text;
    } catch (const std::system_error&) {
      return refused(scanbudget::ISSUE_UNREADABLE_FILE, ledger);
    }
    return r;
  }
  ReadResult refused(const char* code, const std::string& ledger) {
    note(budget_, code, SCOPE_FILE, ledger);
    refuse();
    ReadResult r;
    r.kind = ReadKind::Refused;
    return r;
  }

  // Lists a layer once, sorting metadata entries into the Listing and importable names into the
  // index. Each entry is charged to the budget.
  Listing list_layer(const SiteRoot& root) {
    Listing out;
    auto& names = ix_.names[static_cast<size_t>(root.order)];
    DIR* d = ::opendir(root.path.c_str());
    if (!d) {
      note(budget_, scanbudget::ISSUE_UNREADABLE_DIR, SCOPE_DIR, root.rel);
      refuse_names();
      return out;
    }
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") entries.push_back(std::move(n));
    }
    // The descriptor belongs to `d`, so the directory is closed only after the loop that uses it.
    const int fd = ::dirfd(d);
    for (const auto& name : entries) {
      // Entries after this point are unknown, so the name lists are marked as incomplete too.
      if (!budget_.charge_entry()) {
        refuse_names();
        break;
      }
      const std::string ledger = root.rel + "/" + name;
      struct stat st;
      // Examined relative to the open directory and without following links, so the entry looked
      // at is the one in the folder that was listed.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        note(budget_, scanbudget::ISSUE_UNREADABLE_FILE, SCOPE_FILE, ledger);
        refuse_names();
        continue;
      }
      // A link is not followed, and what it would provide is unknown. It therefore counts as a gap
      // in the names and not as an entry to skip quietly.
      const bool link = scanbudget::is_redirect(st);
      auto refuse_link = [&] {
        note(budget_, scanbudget::ISSUE_SYMLINK_DIR, SCOPE_FILE, ledger);
        refuse_names();
      };
      if (core::ends_with(name, ".dist-info") || core::ends_with(name, ".egg-info")) {
        if (link) refuse_link();
        else (core::ends_with(name, ".dist-info") ? out.dist_info : out.egg_info).push_back(name);
      } else if (core::ends_with(name, ".egg-link")) {
        if (link) refuse_link();
        else out.egg_links.push_back(name);
      } else if (core::ends_with(name, ".pth")) {
        if (link) {
          // A linked .pth file matters only in a layer whose .pth files are processed; elsewhere
          // it is passed over without an issue.
          if (root.pth) refuse_link();
        } else {
          out.pths.push_back(name);
        }
      } else if (name == "__pycache__" || core::ends_with(name, ".data")) {
        // "__pycache__" is a valid identifier and would otherwise be listed as an importable
        // folder.
        continue;
      } else if (link) {
        refuse_link();
      } else if (S_ISDIR(st.st_mode)) {
        // Only the fact that a folder exists is kept; whether it is a regular package or a
        // namespace portion is settled by probe_shape when needed.
        if (identifier(name)) names[name].insert("dir");
      } else if (S_ISREG(st.st_mode)) {
        if (core::ends_with(name, ".py") && identifier(std::string_view(name).substr(0, name.size() - 3)))
          names[name.substr(0, name.size() - 3)].insert("py");
        else if (auto m = extension_module(name, suffixes_); !m.empty())
          names[m].insert("ext");
      }
    }
    ::closedir(d);
    // readdir promises no order, and record order decides which record comes first in a group, so
    // sorting keeps results repeatable.
    for (auto* v : {&out.dist_info, &out.egg_info, &out.egg_links, &out.pths}) std::sort(v->begin(), v->end());
    return out;
  }

  void metadata_entry(const SiteRoot& root, const std::string& entry, bool dist_info) {
    const std::string suffix = dist_info ? ".dist-info" : ".egg-info";
    const auto [stem_name, stem_version] = split_stem(std::string_view(entry).substr(0, entry.size() - suffix.size()));
    std::optional<std::string> name, version;
    // An ".egg-info" may also be a plain file. Looking for PKG-INFO below it then fails with
    // ENOTDIR, which counts as absent, and the record takes its name from the file name.
    ReadResult meta = guarded(root.path, root.rel, {entry, dist_info ? "METADATA" : "PKG-INFO"}, MAX_METADATA_BYTES);
    if (meta.kind == ReadKind::Text) {
      for (std::string_view line : core::py_splitlines(meta.text)) {
        // The headers end at the first blank line. The description after it is free text and may
        // hold lines that look like headers.
        if (core::py_strip(line).empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = core::to_lower_unicode(core::py_strip(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        // The first acceptable value is kept; one that safe_name refuses leaves the field open for
        // a later header.
        if (key == "name" && !name) name = safe_name(value);
        else if (key == "version" && !version) version = safe_version(value);
      }
    }
    const bool metadata_ok = name.has_value();
    // Without a usable Name header the entry's own name is split: "foo_bar-1.2.dist-info" gives
    // "foo_bar" and "1.2". A version already read from the headers is kept. When the header names
    // the distribution but gives no version, the version stays empty.
    if (!name) {
      name = safe_name(stem_name);
      if (!version) version = safe_version(stem_version);
    }
    if (!name) {
      note(budget_, scanbudget::ISSUE_PARSE_FAILED, SCOPE_FILE, root.rel + "/" + entry);
      return;
    }
    Dist d = new_record(*name, version.value_or(""), dist_info ? RECORD_DIST_INFO : RECORD_EGG_INFO, ECOSYSTEM_PYPI,
                        PROVENANCE_INDEX, root.order, entry, metadata_ok);
    ReadResult top = guarded(root.path, root.rel, {entry, "top_level.txt"}, MAX_SMALL_BYTES);
    if (top.kind == ReadKind::Text)
      for (std::string_view line : core::py_splitlines(top.text)) {
        std::string t(core::py_strip(line));
        // A line may be a path with either separator; only its first component is a top-level
        // module.
        std::replace(t.begin(), t.end(), '\\', '/');
        std::string head = t.substr(0, t.find('/'));
        if (identifier(head)) d.modules[head].insert(EVIDENCE_TOP_LEVEL);
      }
    // RECORD, direct_url.json and INSTALLER are looked for only in .dist-info folders, so an
    // .egg-info record stays at index provenance unless pth_files finds it editable.
    if (dist_info) {
      record_files(root, entry, d);
      ReadResult direct = guarded(root.path, root.rel, {entry, "direct_url.json"}, MAX_SMALL_BYTES);
      // A direct_url.json that exists but cannot be read still shows that the distribution did not
      // come by name from an index, so it must not keep the index provenance.
      if (direct.kind == ReadKind::Refused) d.provenance = PROVENANCE_URL;
      else if (direct.kind == ReadKind::Text) d.provenance = direct_url_provenance(direct.text);
      ReadResult installer = guarded(root.path, root.rel, {entry, "INSTALLER"}, MAX_INSTALLER_BYTES);
      // INSTALLER is weaker than direct_url.json: it changes the provenance only if nothing else
      // has.
      if (installer.kind == ReadKind::Text && core::to_lower_unicode(core::py_strip(installer.text)) == "conda" &&
          d.provenance == PROVENANCE_INDEX)
        d.provenance = PROVENANCE_CONDA;
    }
    ix_.dists.push_back(std::move(d));
  }

  static std::string direct_url_provenance(const std::string& text) {
    // The shape of the object tells the origin: vcs_info, then dir_info, then archive_info.
    // Anything unreadable or unknown is taken as a plain URL, never as the index.
    auto j = core::try_parse_json(text);
    if (!j || !j->is_object()) return PROVENANCE_URL;
    if (j->contains("vcs_info")) return PROVENANCE_VCS;
    if (j->contains("dir_info") && (*j)["dir_info"].is_object()) {
      const Json& di = (*j)["dir_info"];
      // Only a JSON true counts; {"dir_info": {}} or the text "true" gives a local path.
      return di.contains("editable") && di["editable"].is_boolean() && di["editable"].get<bool>() ? PROVENANCE_EDITABLE
                                                                                                 : PROVENANCE_LOCAL_PATH;
    }
    if (j->contains("archive_info")) {
      // An archive is local when its url starts with "file:"; otherwise it was fetched from
      // elsewhere.
      const bool file = j->contains("url") && (*j)["url"].is_string() &&
                        core::starts_with((*j)["url"].get<std::string>(), "file:");
      return file ? PROVENANCE_LOCAL_ARCHIVE : PROVENANCE_URL;
    }
    return PROVENANCE_URL;
  }

  void record_files(const SiteRoot& root, const std::string& entry, Dist& d) {
    ReadResult rec = guarded(root.path, root.rel, {entry, "RECORD"}, MAX_RECORD_BYTES);
    if (rec.kind != ReadKind::Text) return;
    std::vector<std::optional<std::string>> rows;
    // All or nothing: if the parse stops early, the rows already gathered are not used, so a
    // partial RECORD gives no evidence.
    if (!csv_first_fields(rec.text, MAX_RECORD_ROWS, rows)) {
      note(budget_, scanbudget::ISSUE_PARSE_FAILED, SCOPE_FILE, root.rel + "/" + entry + "/RECORD");
      refuse();
      return;
    }
    for (const auto& row : rows) {
      if (!row) continue;
      std::string f = *row;
      std::replace(f.begin(), f.end(), '\\', '/');
      // The first component decides. "numpy/__init__.py" claims numpy, "six.py" claims six, and
      // "../../../bin/tool" starts with "..", which is no identifier, so it claims nothing.
      const auto parts = core::split(f, '/');
      const std::string& head = parts[0];
      if (head == "__pycache__")
        continue;
      bool skipped = false;
      // The distribution's own metadata folders and .pth files are listed in RECORD as well but
      // are not modules.
      for (const char* s : {".dist-info", ".data", ".egg-info", ".pth"})
        if (core::ends_with(head, s)) skipped = true;
      if (skipped) continue;
      if (parts.size() > 1) {
        if (!identifier(head)) continue;
        d.modules[head].insert(EVIDENCE_RECORD);
        // Only an __init__.py directly in the top folder marks the package as regular; without
        // one, shape_of reports this claim as a namespace portion.
        if (parts[1] == "__init__.py") d.regular.insert(head);
      } else if (auto m = file_module(head, suffixes_); !m.empty()) {
        d.modules[m].insert(EVIDENCE_RECORD);
        d.regular.insert(m);
      }
    }
  }

  void egg_link(const SiteRoot& root, const std::string& entry) {
    // The 9 is the length of ".egg-link". The content of the link is not read, so the record has
    // neither version nor modules and can be matched by name alone.
    auto name = safe_name(std::string_view(entry).substr(0, entry.size() - 9));
    if (!name) return;
    ix_.dists.push_back(
        new_record(*name, "", RECORD_EGG_LINK, ECOSYSTEM_PYPI, PROVENANCE_EDITABLE, root.order, entry, false));
  }

  void pth_files(const SiteRoot& root, const Listing& l) {
    // Where .pth files are not processed for a layer, their lines have no effect on imports and
    // are not counted.
    if (!root.pth) return;
    // Holds positions and not pointers, because the push_back below may move the records. If two
    // records of the layer share a key, the later one is taken.
    std::map<std::string, size_t> by_key;
    for (size_t k = 0; k < ix_.dists.size(); ++k) {
      const Dist& d = ix_.dists[k];
      if (d.root == root.order && d.ecosystem == ECOSYSTEM_PYPI && d.kind != RECORD_PTH) by_key[d.key] = k;
    }
    for (const auto& pth : l.pths) {
      ReadResult r = guarded(root.path, root.rel, {pth}, MAX_SMALL_BYTES);
      if (r.kind != ReadKind::Text) continue;
      const bool editable = core::starts_with(pth, "__editable__.");
      std::vector<std::string> finders;
      for (std::string_view raw : core::py_splitlines(r.text)) {
        std::string_view line = core::py_strip(raw);
        if (line.empty() || line.front() == '#') continue;
        // Finder lines are recognised only in files whose name starts with "__editable__."; in
        // others the same line counts as an uncovered entry.
        if (editable)
          if (auto f = finder_line(line)) {
            if (!core::contains(finders, *f)) finders.push_back(*f);
            continue;
          }
        if (namespace_line(line)) continue;
        if (std::find(std::begin(HARMLESS_LINES), std::end(HARMLESS_LINES), line) != std::end(HARMLESS_LINES)) continue;
        // What is left is either code or a path. A path is taken relative to the layer, or as it
        // stands if absolute, and is covered when it is one of the paths already known to the
        // caller.
        if (!core::starts_with(line, "import ") && !core::starts_with(line, "import\t") &&
            covered_.count(normal(root.path / std::string(line))))
          continue;
        // Counts lines whose effect on imports is unknown. Any such line later turns a verdict
        // based on files into an unverified one.
        ++ix_.uncovered_paths;
      }
      if (!editable) continue;
      std::set<std::string> modules;
      for (const auto& f : finders) {
        // The finder named in the line is a module file beside the .pth file, so its name plus
        // ".py" is read.
        ReadResult fr = guarded(root.path, root.rel, {f + ".py"}, MAX_FINDER_BYTES);
        if (fr.kind != ReadKind::Text) continue;
        auto mapping = finder_mapping(fr.text);
        if (!mapping) {
          note(budget_, scanbudget::ISSUE_PARSE_FAILED, SCOPE_FILE, root.rel + "/" + f + ".py");
          refuse();
          continue;
        }
        modules.insert(mapping->begin(), mapping->end());
      }
      const std::string stem = pth.substr(13, pth.size() - 13 - 4);
      // For "__editable__.my_pkg-1.0.pth" the stem is "my_pkg-1.0", which splits into "my_pkg" and
      // "1.0".
      const auto [stem_name, stem_version] = split_stem(stem);
      Dist* target = nullptr;
      if (auto it = by_key.find(depresolve::normalize_distribution(stem_name)); it != by_key.end()) {
        target = &ix_.dists[it->second];
        // An editable install usually has a .dist-info folder too. That record is kept and marked
        // as editable, so the distribution is not counted twice.
        target->provenance = PROVENANCE_EDITABLE;
      } else if (auto name = safe_name(stem_name)) {
        ix_.dists.push_back(new_record(*name, safe_version(stem_version).value_or(""), RECORD_PTH, ECOSYSTEM_PYPI,
                                       PROVENANCE_EDITABLE, root.order, pth, false));
        target = &ix_.dists.back();
      }
      // `target` points into the record list, which is not extended between taking the pointer and
      // this use.
      if (target)
        for (const auto& m : modules) target->modules[m].insert(EVIDENCE_FINDER);
    }
  }

  // The shape of a name in a layer, from its listing and, for a directory
  // alone, the directory's entries.
  std::string probe_shape(int layer, const std::string& name) {
    // Works from cheap to costly: a module file in the listing settles the matter, and only a lone
    // folder is opened. Unknown is returned whenever the folder cannot be read to a conclusion.
    const auto& names = ix_.names[static_cast<size_t>(layer)];
    auto it = names.find(name);
    if (it == names.end()) return SHAPE_UNKNOWN;
    if (it->second.count("py") || it->second.count("ext")) return SHAPE_REGULAR;
    const fs::path dir = ix_.roots[static_cast<size_t>(layer)].path / name;
    if (real_dir(dir) != DirState::Real) return SHAPE_UNKNOWN;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return SHAPE_UNKNOWN;
    // A folder is a namespace portion until an init file is found, so this answer requires that
    // all entries were seen.
    std::string shape = SHAPE_NAMESPACE;
    size_t seen = 0;
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Stopping early gives unknown and not namespace, because an init file may be among the
      // entries not yet read.
      if (++seen > MAX_PROBE_ENTRIES || !budget_.charge_entry()) {
        shape = SHAPE_UNKNOWN;
        break;
      }
      if (init_file(n, suffixes_)) {
        shape = SHAPE_REGULAR;
        break;
      }
    }
    ::closedir(d);
    return shape;
  }

  void probe_top_level_shapes() {
    for (auto& d : ix_.dists)
      for (const auto& [name, codes] : d.modules)
        if (codes.size() == 1 && codes.count(EVIDENCE_TOP_LEVEL)) d.disk_shape[name] = probe_shape(d.root, name);
  }

  void conda_records(const fs::path& prefix) {
    const fs::path meta = prefix / "conda-meta";
    switch (real_dir(meta)) {
      case DirState::Absent:
        // No conda-meta folder is the normal case outside conda and no gap.
        return;
      case DirState::Refused:
        note(budget_, scanbudget::ISSUE_SYMLINK_DIR, SCOPE_DIR, "conda-meta");
        refuse();
        return;
      case DirState::Real:
        break;
    }
    DIR* d = ::opendir(meta.c_str());
    if (!d) {
      note(budget_, scanbudget::ISSUE_UNREADABLE_DIR, SCOPE_DIR, "conda-meta");
      refuse();
      return;
    }
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (core::ends_with(n, ".json")) files.push_back(std::move(n));
    }
    ::closedir(d);
    // Sorted before the cut, so the same files are read each time when there are more than the
    // limit.
    std::sort(files.begin(), files.end());
    if (files.size() > MAX_CONDA_META_FILES) {
      note(budget_, scanbudget::ISSUE_TOO_LARGE, SCOPE_DIR, "conda-meta");
      refuse();
      files.resize(MAX_CONDA_META_FILES);
    }
    // Conda lists files relative to the prefix, such as "lib/python3.11/site-packages/six.py", so
    // they are matched by the layer's relative path. Base layers have no such path and are left
    // out.
    std::vector<std::pair<int, std::string>> layers;  // order, "rel/"
    for (const auto& r : ix_.roots)
      if (r.layer == LAYER_ENV && r.rel != LAYER_BASE) layers.emplace_back(r.order, r.rel + "/");
    for (const auto& file : files) {
      if (!budget_.charge_entry()) {
        refuse_names();
        break;
      }
      const std::string ledger = "conda-meta/" + file;
      ReadResult r = guarded(prefix, "", {"conda-meta", file}, MAX_CONDA_META_BYTES);
      if (r.kind != ReadKind::Text) continue;
      auto j = core::try_parse_json(r.text);
      std::optional<std::string> name;
      if (j && j->is_object() && j->contains("name") && (*j)["name"].is_string())
        name = safe_name((*j)["name"].get<std::string>());
      // The test of `name` comes first for a reason: a name exists only if `j` parsed as an
      // object, so the accesses after it are valid.
      if (!name || !j->contains("files") || !(*j)["files"].is_array()) {
        note(budget_, scanbudget::ISSUE_PARSE_FAILED, SCOPE_FILE, ledger);
        refuse();
        continue;
      }
      std::optional<std::string> version;
      if (j->contains("version") && (*j)["version"].is_string()) version = safe_version((*j)["version"].get<std::string>());
      // A package gets one record per layer, made when its first module there is found. A package
      // with no Python module in these layers, such as a C library, gets none.
      std::map<int, size_t> made;  // layer -> record
      for (const auto& f : (*j)["files"]) {
        if (!f.is_string()) continue;
        std::string path = f.get<std::string>();
        std::replace(path.begin(), path.end(), '\\', '/');
        auto layer = std::find_if(layers.begin(), layers.end(),
                                  [&](const auto& l) { return core::starts_with(path, l.second); });
        if (layer == layers.end()) continue;
        const auto parts = core::split(path.substr(layer->second.size()), '/');
        std::string module;
        // "numpy/core/x.py" gives numpy and "six.py" gives six. A metadata folder such as
        // "numpy-1.26.dist-info" is no identifier and gives nothing.
        if (parts.size() > 1) {
          if (identifier(parts[0]) && parts[0] != "__pycache__") module = parts[0];
        } else {
          module = file_module(parts[0], suffixes_);
        }
        if (module.empty()) continue;
        auto it = made.find(layer->first);
        if (it == made.end()) {
          ix_.dists.push_back(new_record(*name, version.value_or(""), RECORD_CONDA_META, ECOSYSTEM_CONDA,
                                         PROVENANCE_CONDA, layer->first, ledger, true));
          // The position is kept instead of a reference, since later records may move the list.
          it = made.emplace(layer->first, ix_.dists.size() - 1).first;
        }
        ix_.dists[it->second].modules[module].insert(EVIDENCE_CONDA_FILES);
      }
    }
  }

  // Names a layer lists without claiming them while another layer claims
  // them get their shape measured there.
  void unclaimed_shapes() {
    const size_t n = ix_.roots.size();
    // Two ways to claim a name: by a listed module, or, for a record without modules, by its
    // normalised name. The second set holds distribution keys, so `claims` normalises the name
    // before asking it.
    std::vector<std::set<std::string>> claimed(n), name_only(n);
    for (const auto& d : ix_.dists) {
      const size_t layer = static_cast<size_t>(d.root);
      if (layer >= n) continue;
      if (d.modules.empty()) name_only[layer].insert(d.key);
      for (const auto& m : d.modules) claimed[layer].insert(m.first);
    }
    auto claims = [&](size_t layer, const std::string& name) {
      return claimed[layer].count(name) || name_only[layer].count(depresolve::normalize_distribution(name));
    };
    for (size_t layer = 0; layer < n; ++layer) {
      for (const auto& [name, kinds] : ix_.names[layer]) {
        if (claims(layer, name)) continue;
        bool elsewhere = false;
        for (size_t other = 0; other < n && !elsewhere; ++other)
          if (other != layer && claims(other, name)) elsewhere = true;
        // Probing costs budget, so it is limited to names that some other layer claims. For a name
        // claimed nowhere, lookup finds no candidate and would not use the shape.
        if (elsewhere) ix_.unclaimed_shapes[{static_cast<int>(layer), name}] = probe_shape(static_cast<int>(layer), name);
      }
    }
  }

  const BuildOptions& o_;
  Budget& budget_;
  Suffixes suffixes_;
  // Held in the form that normal() gives, because the lines of .pth files are compared after the
  // same normalisation.
  std::set<std::string> covered_;
  Index ix_;
};

// --------------------------------------------------------- layers

struct PyvenvCfg {
  bool present = false;
  std::map<std::string, std::string> values;
};

// A base folder's site layers: Lib/site-packages, lib/python3.X[t]/site-packages.
void layers_under(const fs::path& base, const std::optional<std::string>& hint, std::vector<std::pair<std::string, fs::path>>& out,
                  bool& refused) {
  // Adds a layer unless its normalised path is already in the list, so one folder is not indexed
  // twice under two spellings.
  auto add = [&](const std::string& rel) {
    const fs::path p = base / rel;
    for (const auto& [r, q] : out)
      if (normal(q) == normal(p)) return;
    out.emplace_back(rel, p);
  };
  // "Lib/site-packages" is the layout on Windows; the lower-case "lib" with a version folder is
  // the one on other systems. Both are tried on every platform.
  DirState lib_upper = real_dir(base / "Lib");
  if (lib_upper == DirState::Refused) refused = true;
  if (lib_upper == DirState::Real) {
    DirState sp = real_dir(base / "Lib" / "site-packages");
    if (sp == DirState::Refused) refused = true;
    if (sp == DirState::Real) add("Lib/site-packages");
  }
  DirState lib = real_dir(base / "lib");
  if (lib == DirState::Refused) refused = true;
  if (lib != DirState::Real) return;
  DIR* d = ::opendir((base / "lib").c_str());
  if (!d) {
    refused = true;
    return;
  }
  // Matches names such as "python3.11" and, with the trailing t of free-threaded builds,
  // "python3.13t".
  static const RE2 pattern("python3\\.[0-9]{1,2}t?");
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d))
    if (RE2::FullMatch(e->d_name, pattern)) entries.push_back(e->d_name);
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  if (hint) {
    // With the hint "3.13" only "python3.13" and "python3.13t" stay; leftovers of other versions
    // are ignored.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::string& e) { return e != "python" + *hint && e != "python" + *hint + "t"; }),
                  entries.end());
  } else if (entries.size() > 1) {
    // Several versions and no hint: no choice can be justified, so none is taken and the result is
    // marked as having a gap. A single folder is accepted without a hint.
    refused = true;
    return;
  }
  for (const auto& e : entries) {
    DirState ed = real_dir(base / "lib" / e);
    if (ed == DirState::Refused) refused = true;
    if (ed != DirState::Real) continue;
    DirState sp = real_dir(base / "lib" / e / "site-packages");
    // A version folder without site-packages is passed over silently; only one that cannot be
    // entered counts as a gap.
    if (sp == DirState::Refused) refused = true;
    if (sp == DirState::Real) add("lib/" + e + "/site-packages");
  }
}

}  // namespace

std::vector<SiteRoot> site_packages(const fs::path& prefix_in, const std::optional<fs::path>& project_root,
                                    bool include_base, Budget* budget_in, bool* missed) {
  // Owns a default budget for this call when the caller gave none; issues noted in it are gone on
  // return, while `missed` still reports the gap.
  std::unique_ptr<Budget> own;
  Budget* budget = budget_in;
  if (!budget) {
    own = std::make_unique<Budget>(default_limits());
    budget = own.get();
  }
  bool miss = false;
  // Each return goes through here, so `missed` is set on early exits as well.
  auto done = [&](std::vector<SiteRoot> roots) {
    if (missed) *missed = miss;
    return roots;
  };
  std::error_code ec;
  const fs::path prefix = fs::absolute(prefix_in, ec).lexically_normal();
  if (project_root)
    if (auto comp = scanbudget::redirected_component(*project_root, prefix)) {
      note(*budget, scanbudget::ISSUE_SYMLINK_DIR, SCOPE_ENV, *comp);
      miss = true;
      return done({});
    }
  PyvenvCfg cfg;
  {
    struct stat st;
    // Only a file that is clearly not there is skipped. Any other lstat failure goes on to the
    // read, which then fails and records the issue.
    if (::lstat((prefix / "pyvenv.cfg").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      try {
        scanbudget::ReadOptions ro;
        ro.no_follow = true;
        ro.max_bytes = MAX_SMALL_BYTES;
        const std::string text = scanbudget::read_regular_text(prefix, {"pyvenv.cfg"}, ro);
        cfg.present = true;
        for (std::string_view line : core::py_splitlines(text)) {
          std::string_view lead = core::py_lstrip(line);
          if (lead.empty() || lead.front() == '#' || lead.front() == ';') continue;
          size_t eq = line.find('=');
          if (eq == std::string_view::npos) continue;
          // Keys are lower-cased and both sides stripped; a repeated key keeps its last value.
          cfg.values[core::to_lower_unicode(core::py_strip(line.substr(0, eq)))] = std::string(core::py_strip(line.substr(eq + 1)));
        }
      } catch (const std::system_error&) {
        note(*budget, scanbudget::ISSUE_UNREADABLE_FILE, SCOPE_ENV, "pyvenv.cfg");
        miss = true;
      }
    }
  }
  std::optional<std::string> hint;
  {
    // virtualenv writes "version_info" and venv writes "version"; the first is preferred. With
    // neither present the value is empty and no hint results.
    std::string v = cfg.values.count("version_info") ? cfg.values["version_info"] : cfg.values["version"];
    static const RE2 re("([0-9]{1,2}\\.[0-9]{1,3})(?:[^0-9].*)?", RE2::Options());
    std::string mm;
    // Keeps major and minor only: "3.11.4.final.0" and "3.11.4" both give "3.11", the form found
    // in the names of the version folders.
    if (RE2::FullMatch(v, re, &mm)) hint = mm;
  }
  std::vector<std::pair<std::string, fs::path>> found;
  bool refused = false;
  layers_under(prefix, hint, found, refused);
  if (refused) miss = true;
  std::vector<SiteRoot> roots;
  // The order is the size of the list before the insertion, so it equals the root's position, on
  // which the builder's name lists depend.
  for (const auto& [rel, path] : found) roots.push_back({path, rel, LAYER_ENV, static_cast<int>(roots.size()), true});
  if (include_base && core::to_lower_ascii(cfg.values["include-system-site-packages"]) == "true") {
    const std::string home = cfg.values["home"];
    std::vector<std::pair<std::string, fs::path>> base;
    if (!home.empty() && fs::path(home).is_absolute()) {
      // `home` is the folder of the base interpreter. For "/usr/bin" the parent "/usr" is tried
      // first; on Windows the interpreter lies in the base folder itself, which is why `home` is
      // the second choice. The search ends at the first that yields a layer.
      for (const fs::path& b : {fs::path(home).lexically_normal().parent_path(), fs::path(home).lexically_normal()}) {
        bool base_refused = false;
        layers_under(b, hint, base, base_refused);
        if (base_refused) miss = true;
        if (!base.empty()) break;
      }
    }
    // The configuration says that base packages are visible, so finding none is a gap and not an
    // empty layer.
    if (base.empty()) {
      note(*budget, scanbudget::ISSUE_UNREADABLE_DIR, SCOPE_ENV, LAYER_BASE);
      miss = true;
    }
    // Base layers follow those of the environment, as on the import path. Their `rel` is a fixed
    // label instead of a path.
    for (const auto& [rel, path] : base) roots.push_back({path, LAYER_BASE, LAYER_BASE, static_cast<int>(roots.size()), true});
  }
  return done(std::move(roots));
}

namespace {

// Layers from the paths a target interpreter reported.
std::vector<SiteRoot> reported_layers(const fs::path& prefix_in, const EnvironmentOptions& o, Budget& budget, bool& miss) {
  // Applied to each list separately, so each may contribute up to MAX_SITE_PATHS entries. Dropping
  // the rest counts as a gap.
  auto cut = [&](std::vector<fs::path> v) {
    if (v.size() > MAX_SITE_PATHS) {
      v.resize(MAX_SITE_PATHS);
      note(budget, scanbudget::ISSUE_UNREADABLE_DIR, SCOPE_ENV, LAYER_BASE);
      miss = true;
    }
    return v;
  };
  std::vector<fs::path> joined = cut(o.site_paths);
  for (auto& p : cut(o.extra_paths)) joined.push_back(std::move(p));
  if (!o.layer_order.empty()) {
    auto pos = [&](const fs::path& p) {
      for (size_t k = 0; k < o.layer_order.size(); ++k)
        if (o.layer_order[k].string() == p.string()) return k;
      // Paths that the given order does not name go last; the stable sort keeps them in the order
      // in which they came.
      return o.layer_order.size();
    };
    std::stable_sort(joined.begin(), joined.end(), [&](const fs::path& a, const fs::path& b) { return pos(a) < pos(b); });
  }
  std::error_code ec;
  const std::string prefix = normal(fs::absolute(prefix_in, ec));
  std::set<std::string> pth;
  if (o.pth_paths)
    for (const auto& p : *o.pth_paths) pth.insert(normal(p));
  std::vector<SiteRoot> out;
  for (const auto& raw : joined) {
    const std::string p = normal(raw);
    std::string rel;
    // The slash is part of the comparison, so "/env2/lib" is not taken to lie under "/env". A
    // prefix of "/" already ends in one. An empty `rel` means outside the prefix, and such a path
    // becomes a base layer.
    if (core::starts_with(p, prefix == "/" ? "/" : prefix + "/")) rel = p.substr(prefix == "/" ? 1 : prefix.size() + 1);
    // These paths were reported by the caller, so one that does not exist is a gap too. Each
    // `continue` moves on to the next path of the loop around the switch.
    switch (real_dir(p)) {
      case DirState::Absent:
        note(budget, scanbudget::ISSUE_UNREADABLE_DIR, SCOPE_ENV, rel.empty() ? LAYER_BASE : rel);
        miss = true;
        continue;
      case DirState::Refused:
        note(budget, scanbudget::ISSUE_SYMLINK_DIR, SCOPE_ENV, rel.empty() ? LAYER_BASE : rel);
        miss = true;
        continue;
      case DirState::Real:
        break;
    }
    SiteRoot r;
    r.path = p;
    r.rel = rel.empty() ? LAYER_BASE : rel;
    r.layer = rel.empty() ? LAYER_BASE : LAYER_ENV;
    // Counted over the layers kept, not over the input, so skipped paths leave no holes in the
    // numbering.
    r.order = static_cast<int>(out.size());
    // Without a list of .pth folders each layer is treated as processing them; with one, only the
    // layers it names.
    r.pth = !o.pth_paths || pth.count(p) > 0;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Index build_index(const std::vector<SiteRoot>& roots, const BuildOptions& options) {
  // Lives until the builder has finished, since the builder only refers to the budget.
  std::unique_ptr<Budget> own;
  Budget* budget = options.budget;
  if (!budget) {
    own = std::make_unique<Budget>(default_limits());
    budget = own.get();
  }
  return Builder(roots, options, *budget).run();
}

Index index_environment(const fs::path& prefix, const EnvironmentOptions& o) {
  std::unique_ptr<Budget> own;
  Budget* budget = o.budget;
  if (!budget) {
    own = std::make_unique<Budget>(default_limits());
    budget = own.get();
  }
  bool miss = false;
  std::vector<SiteRoot> roots;
  BuildOptions b;
  b.prefix = prefix;
  b.budget = budget;
  // An empty suffix list is treated as not given. Passed on, it would match no extension module at
  // all, whereas without a list the general pattern applies.
  if (o.ext_suffixes && !o.ext_suffixes->empty()) b.ext_suffixes = o.ext_suffixes;
  // Only site_paths switches to reported layers; extra_paths alone leave the search on disk in
  // place.
  const bool reported = !o.site_paths.empty();
  if (reported) {
    roots = reported_layers(prefix, o, *budget, miss);
    b.covered = o.site_paths;
    b.covered.insert(b.covered.end(), o.extra_paths.begin(), o.extra_paths.end());
    // Skipped paths are not indexed, but they are known, so a .pth line naming one does not count
    // as uncovered.
    b.covered.insert(b.covered.end(), o.skipped_paths.begin(), o.skipped_paths.end());
  } else {
    roots = site_packages(prefix, o.project_root, o.include_base, budget, &miss);
  }
  Index ix;
  if (!roots.empty()) {
    ix = build_index(roots, b);
  } else {
    // Nothing was found to index. After a search on disk this is marked as unchecked, and
    // resolve_module then makes no lookup instead of reporting the module as not installed.
    ix.finish();
    if (!reported) ix.checked = ix.complete = ix.names_complete = false;
  }
  if (miss) {
    // Gaps in finding the layers come before the builder runs, so it cannot know of them; they are
    // added to its result here.
    ix.complete = false;
    ix.names_complete = false;
  }
  // Taken again from the budget because, without any layer, no builder ran to copy the issues of
  // the search.
  ix.issues = budget->issues();
  return ix;
}

// ----------------------------------------------------------------- lookup

std::string Candidate::key() const { return depresolve::normalize_distribution(distribution); }

// The layer order, the metadata, shape and duplicate-version flags of a candidate are not part of
// this payload; `source` is chosen by the caller.
Json Candidate::to_payload(const std::string& source) const {
  Json j = Json::object();
  j["distribution"] = distribution;
  j["version"] = version;
  j["source"] = source;
  j["ecosystem"] = ecosystem;
  j["provenance"] = provenance;
  j["evidence"] = evidence;
  j["evidence_file"] = evidence_file;
  j["reproducible"] = reproducible;
  j["shadowed"] = shadowed;
  return j;
}

void Index::finish() {
  // Both maps hold positions in `dists`, so this has to run again after the records change.
  // Clearing first makes a repeated call harmless to the result.
  claims_.clear();
  name_only_.clear();
  for (size_t k = 0; k < dists.size(); ++k) {
    if (dists[k].modules.empty()) name_only_[dists[k].key].push_back(k);
    for (const auto& m : dists[k].modules) claims_[m.first].push_back(k);
  }
}

namespace {

std::string shape_of(const Dist& d, const std::string& module) {
  auto it = d.modules.find(module);
  // Matched by name only, without any claim on the module: taken as regular.
  if (it == d.modules.end()) return SHAPE_REGULAR;
  const auto& codes = it->second;
  // RECORD is the strongest source: it either lists an init file or module file for the name, or
  // shows that there is none.
  if (codes.count(EVIDENCE_RECORD)) return d.regular.count(module) ? SHAPE_REGULAR : SHAPE_NAMESPACE;
  if (codes.size() == 1 && codes.count(EVIDENCE_TOP_LEVEL)) {
    auto s = d.disk_shape.find(module);
    return s == d.disk_shape.end() ? SHAPE_UNKNOWN : s->second;
  }
  // Evidence from a finder or from conda's file list says nothing about an init file, so a regular
  // package is assumed.
  return SHAPE_REGULAR;
}

}  // namespace

Lookup Index::lookup(std::string_view module_view) const {
  const std::string module(module_view);
  const std::string key = depresolve::normalize_distribution(module);
  Lookup out;
  out.complete = complete;
  out.uncovered_paths = uncovered_paths;
  auto listed = [&](int layer) {
    return layer >= 0 && static_cast<size_t>(layer) < names.size() && names[static_cast<size_t>(layer)].count(module);
  };
  for (size_t l = 0; l < names.size(); ++l)
    if (names[l].count(module)) out.module_present = true;

  // Groups by (layer, ecosystem, key), records in record order.
  std::map<std::tuple<int, std::string, std::string>, std::vector<size_t>> groups;
  std::vector<size_t> members;
  if (auto it = claims_.find(module); it != claims_.end()) members = it->second;
  // A record without modules can match by name: module "my_pkg" and distribution "my-pkg" share a
  // key. It counts only if its layer really lists the module, or if it is editable, since its code
  // then lies outside the layer.
  if (auto it = name_only_.find(key); it != name_only_.end())
    for (size_t k : it->second)
      if (listed(dists[k].root) || dists[k].provenance == PROVENANCE_EDITABLE) members.push_back(k);
  // Claims and name matches were appended one after the other; sorting the positions restores
  // record order, so the first record of each group is the earliest.
  std::sort(members.begin(), members.end());
  for (size_t k : members) groups[{dists[k].root, dists[k].ecosystem, dists[k].key}].push_back(k);
  std::set<int> pypi_layers;
  for (const auto& [g, recs] : groups)
    if (std::get<1>(g) == ECOSYSTEM_PYPI) pypi_layers.insert(std::get<0>(g));
  std::vector<std::pair<std::tuple<int, std::string>, const std::vector<size_t>*>> ordered;
  for (const auto& [g, recs] : groups) {
    // Conda often describes an installation that also has a .dist-info folder. Where a layer has a
    // PyPI record for the module, the conda groups of that layer are dropped, so they do not
    // appear as rivals.
    if (std::get<1>(g) == ECOSYSTEM_CONDA && pypi_layers.count(std::get<0>(g))) continue;
    // Keeps pointers to the lists inside `groups`, which is not changed after this point.
    ordered.push_back({{std::get<0>(g), std::get<2>(g)}, &recs});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [g, recs] : ordered) {
    Candidate c;
    const Dist& first = dists[(*recs)[0]];
    c.distribution = first.name;
    c.ecosystem = first.ecosystem;
    c.order = std::get<0>(g);
    const std::string rel = static_cast<size_t>(first.root) < roots.size() ? roots[static_cast<size_t>(first.root)].rel : "";
    // For a conda record the entry is already the full ledger path and needs no layer in front.
    c.evidence_file = first.kind == RECORD_CONDA_META ? first.entry : rel + "/" + first.entry;
    std::set<std::string> versions, evidence;
    std::string provenance = PROVENANCE_INDEX;
    bool all_namespace = true, any_regular = false;
    for (size_t k : *recs) {
      const Dist& d = dists[k];
      if (!d.version.empty()) versions.insert(d.version);
      // One record from elsewhere is enough to take the group out of the index provenance; with
      // several, the last one counts.
      if (d.provenance != PROVENANCE_INDEX) provenance = d.provenance;
      if (auto m = d.modules.find(module); m != d.modules.end()) evidence.insert(m->second.begin(), m->second.end());
      if (!d.metadata_ok) c.metadata_ok = false;
      const std::string shape = shape_of(d, module);
      if (shape != SHAPE_NAMESPACE) all_namespace = false;
      if (shape == SHAPE_REGULAR) any_regular = true;
    }
    // Records that disagree leave the version empty and set the duplicate flag: 1.0 and 2.0 give
    // "" and not either of them.
    c.version = versions.size() == 1 ? *versions.begin() : "";
    c.duplicate_versions = versions.size() > 1;
    c.provenance = provenance;
    c.reproducible = provenance == PROVENANCE_INDEX;
    c.evidence = evidence.empty() ? std::vector<std::string>{EVIDENCE_NAME_ONLY}
                                  : std::vector<std::string>(evidence.begin(), evidence.end());
    c.namespace_portion = all_namespace;
    // Neither all namespace nor any regular, so at least one record has an unknown shape and none
    // settles the matter.
    c.shape_unknown = !all_namespace && !any_regular;
    out.candidates.push_back(std::move(c));
  }
  if (out.candidates.empty()) return out;

  // Layers that list the name without a candidate, with their shapes.
  std::set<int> candidate_layers;
  for (const auto& c : out.candidates) candidate_layers.insert(c.order);
  std::vector<std::pair<int, std::string>> unclaimed;
  for (size_t l = 0; l < names.size(); ++l) {
    if (!names[l].count(module) || candidate_layers.count(static_cast<int>(l))) continue;
    auto s = unclaimed_shapes.find({static_cast<int>(l), module});
    // A shape that was not measured is treated as unknown, which can make the order unresolved
    // below.
    unclaimed.emplace_back(static_cast<int>(l), s == unclaimed_shapes.end() ? SHAPE_UNKNOWN : s->second);
  }
  // The earliest layer at which the import would settle on a regular package. A candidate of
  // unknown shape is counted as regular here and dealt with below; a layer without a candidate
  // counts only when its shape is known to be regular.
  std::optional<int> first_regular;
  for (const auto& c : out.candidates)
    if (!c.namespace_portion && (!first_regular || c.order < *first_regular)) first_regular = c.order;
  for (const auto& [l, shape] : unclaimed)
    if (shape == SHAPE_REGULAR && (!first_regular || l < *first_regular)) first_regular = l;

  bool unresolved = false;
  if (first_regular) {
    bool unknown_in_first = false, other_layer = false;
    for (const auto& c : out.candidates) {
      if (c.order == *first_regular && c.shape_unknown) unknown_in_first = true;
      if (c.order != *first_regular) other_layer = true;
    }
    // If that first layer holds a candidate of unknown shape, it might be a mere namespace
    // portion, and then a candidate in another layer could win.
    if (unknown_in_first && other_layer) unresolved = true;
  }
  for (const auto& [l, shape] : unclaimed) {
    // An unknown layer ahead of the first regular one might itself be the winner. With no regular
    // package anywhere, an unclaimed namespace folder is part of the package without a known
    // owner.
    if (shape == SHAPE_UNKNOWN && (!first_regular || l < *first_regular)) unresolved = true;
    if (!first_regular && shape == SHAPE_NAMESPACE) unresolved = true;
  }
  out.order_unresolved = unresolved;
  if (!unresolved && first_regular)
    for (auto& c : out.candidates)
      if (c.order != *first_regular && (c.order > *first_regular || c.namespace_portion)) c.shadowed = true;
  return out;
}

// Gives everything the index knows of one name as a plain array, so two states can be compared as
// a whole. The meaning lies in the positions: layers, measured shapes, candidates, and whether the
// order is unresolved.
Json Index::name_state(std::string_view module_view) const {
  const std::string module(module_view);
  Json layers = Json::array();
  for (size_t l = 0; l < names.size(); ++l)
    if (names[l].count(module)) layers.push_back(static_cast<int>(l));
  Json shapes = Json::array();
  for (const auto& [k, shape] : unclaimed_shapes)
    if (k.second == module) shapes.push_back(Json::array({k.first, shape}));
  const Lookup l = lookup(module);
  Json candidates = Json::array();
  for (const auto& c : l.candidates)
    candidates.push_back(Json::array({c.key(), c.version, c.order, c.shadowed, c.namespace_portion}));
  return Json::array({layers, shapes, candidates, l.order_unresolved});
}

Json Index::to_payload() const {
  Json j = Json::object();
  // Roots and distributions are given as counts, not as lists.
  j["site_roots"] = roots.size();
  j["distributions"] = dists.size();
  j["complete"] = complete;
  j["uncovered_path_entries"] = uncovered_paths;
  j["issues"] = issues;
  return j;
}

// ----------------------------------------------------------------- verdicts

Json Resolution::to_payload() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["status"] = status;
  j["candidates"] = candidates;
  j["selected"] = selected;
  j["observed_distribution"] = observed_distribution;
  j["observed_version"] = observed_version;
  j["declared_requirement"] = declared_requirement;
  j["declared_constraint"] = declared_constraint;
  j["provenance"] = provenance;
  j["compatibility"] = compatibility;
  j["evidence"] = evidence;
  j["editable"] = editable;
  return j;
}

// Turns the lookup, the project's declarations and the curated knowledge into one verdict, in
// numbered steps from strong to weak evidence: files that claim the module, a match by name, mere
// presence, then nothing. `declared` has to be keyed by normalised names, because it is searched
// with normalised keys.
Resolution resolve_module(const Index* index, std::string_view module, const std::map<std::string, std::string>& declared,
                          std::string_view curated, const std::vector<std::string>& alternatives) {
  Resolution r;
  auto add = [](std::vector<std::string>& list, const std::string& code) {
    if (!core::contains(list, code)) list.push_back(code);
  };
  auto compat = [&](const char* code) { add(r.compatibility, code); };
  // 1.
  std::vector<std::string> alts;
  for (const auto& a : alternatives) alts.push_back(depresolve::normalize_distribution(a));
  const std::string curated_key = curated.empty() ? "" : depresolve::normalize_distribution(curated);
  const std::string module_key = depresolve::normalize_distribution(module);
  // 2.
  std::optional<Lookup> lookup;
  // An index that was not checked is treated like no lookup, and the last step then reports the
  // scan as incomplete.
  if (index && index->checked) lookup = index->lookup(module);
  // These point into `lookup`, which lives to the end of the function and is not changed.
  std::vector<const Candidate*> installed, file_level, name_only;
  if (lookup)
    for (const auto& c : lookup->candidates) {
      // A shadowed candidate takes no part in the verdict but still appears in the rows of step 4.
      if (c.shadowed) continue;
      installed.push_back(&c);
      (c.evidence == std::vector<std::string>{EVIDENCE_NAME_ONLY} ? name_only : file_level).push_back(&c);
    }
  std::vector<std::string> installed_keys;
  for (const auto* c : installed)
    if (!core::contains(installed_keys, c->key())) installed_keys.push_back(c->key());
  // 3.
  std::vector<std::string> search = installed_keys;
  search.push_back(curated_key);
  search.insert(search.end(), alts.begin(), alts.end());
  search.push_back(module_key);
  for (const auto& k : search)
    if (!k.empty() && declared.count(k)) {
      r.declared_requirement = k;
      r.declared_constraint = declared.at(k);
      break;
    }
  // 4.
  auto has_row = [&](const std::string& name) {
    for (const auto& row : r.candidates)
      if (depresolve::normalize_distribution(row["distribution"].get<std::string>()) == name) return true;
    return false;
  };
  auto static_row = [&](const std::string& name, const char* source) {
    // Compared in normalised form, so a declared "pillow" adds no second row beside an installed
    // "Pillow".
    if (name.empty() || has_row(name)) return;
    Candidate c;
    c.distribution = name;
    c.ecosystem = ECOSYSTEM_PYPI;
    r.candidates.push_back(c.to_payload(source));
  };
  if (lookup)
    for (const auto& c : lookup->candidates) r.candidates.push_back(c.to_payload());
  static_row(r.declared_requirement, depresolve::SOURCE_PROJECT_DECLARED);
  if (!alts.empty())
    for (const auto& a : alts) static_row(a, depresolve::SOURCE_CURATED);
  else
    static_row(curated_key, depresolve::SOURCE_CURATED);
  // 5.
  if (lookup && std::any_of(lookup->candidates.begin(), lookup->candidates.end(), [](const Candidate& c) { return c.shadowed; }))
    compat(COMPAT_SHADOWED);
  const bool uncovered = lookup && lookup->uncovered_paths > 0;
  // 6.
  if (!file_level.empty()) {
    for (const auto* c : file_level)
      for (const auto& e : c->evidence) add(r.evidence, e);
    if (!r.declared_requirement.empty() && core::contains(installed_keys, r.declared_requirement))
      compat(COMPAT_DECLARED_MATCHES_INSTALLED);
    if (lookup->order_unresolved) compat(COMPAT_ORDER_UNRESOLVED);
    std::set<std::string> keys;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> combos;
    for (const auto* c : file_level) {
      keys.insert(c->key());
      combos.insert({c->key(), c->version, c->provenance, c->ecosystem});
    }
    // The set of combinations is larger than the set of keys when one distribution appears in
    // different forms: numpy 1.26 and numpy 2.0 in two layers make one key and two combinations.
    const bool disagree = combos.size() > keys.size();
    if (disagree) compat(COMPAT_LAYERS_DISAGREE);
    // Returns before a distribution is selected or observed, so an ambiguous result names no
    // winner.
    if (keys.size() > 1 || disagree || lookup->order_unresolved) {
      add(r.evidence, EVIDENCE_MULTIPLE);
      r.kind = KIND_AMBIGUOUS;
      r.status = STATUS_AMBIGUOUS;
      return r;
    }
    // 7.
    const Candidate& p = *file_level.front();
    if (p.duplicate_versions) compat(COMPAT_MULTIPLE_VERSIONS);
    if (!p.metadata_ok) compat(COMPAT_METADATA_INCOMPLETE);
    bool conflict = false;
    if (!r.declared_requirement.empty() && r.declared_requirement != p.key()) compat(COMPAT_DECLARED_DIFFERS);
    else if (r.declared_requirement.empty() && !curated_key.empty() && curated_key != p.key()) compat(COMPAT_CURATED_DIFFERS);
    // When the records disagree on the version, p.version is empty; version_satisfies then gives
    // nothing, and the constraint is reported as unchecked, not as a conflict.
    if (r.declared_requirement == p.key() && !r.declared_constraint.empty()) {
      auto ok = depresolve::version_satisfies(r.declared_constraint, p.version);
      if (!ok) compat(COMPAT_CONSTRAINT_UNCHECKED);
      else if (*ok) compat(COMPAT_CONSTRAINT_SATISFIED);
      else {
        compat(COMPAT_VERSION_CONFLICT);
        conflict = true;
      }
    }
    // 8.
    r.provenance = p.provenance;
    auto observed = [&] {
      r.observed_distribution = p.distribution;
      r.observed_version = p.version;
    };
    if (uncovered) {
      r.kind = KIND_UNVERIFIED;
      r.status = STATUS_UNVERIFIED;
      compat(COMPAT_PATHS_NOT_FOLLOWED);
      observed();
    } else if (p.ecosystem == ECOSYSTEM_CONDA) {
      r.kind = KIND_UNSUPPORTED;
      // Known only from conda's own records. Here the observed name and version are left empty,
      // and the rows show them instead.
      r.status = STATUS_CONDA;
    } else if (p.provenance == PROVENANCE_EDITABLE) {
      r.kind = KIND_EDITABLE;
      r.status = STATUS_EDITABLE;
      r.editable = true;
      observed();
    } else if (p.provenance == PROVENANCE_CONDA) {
      // A .dist-info record whose INSTALLER says conda: the installation is confirmed, but nothing
      // is selected, since pip is not its source.
      r.kind = KIND_CONFIRMED;
      r.status = conflict ? STATUS_VERSION_CONFLICT : STATUS_CONFIRMED;
      compat(COMPAT_CONDA_NOT_PIP);
      observed();
    } else if (p.provenance == PROVENANCE_INDEX) {
      r.kind = KIND_CONFIRMED;
      r.status = conflict ? STATUS_VERSION_CONFLICT : STATUS_CONFIRMED;
      // The one place where `selected` is set: a single distribution, found by its files and with
      // index provenance. A version conflict changes the status but not the selection.
      r.selected = p.distribution;
      observed();
    } else {
      r.kind = KIND_UNSUPPORTED;
      // What remains are local paths, local archives, version control and direct URLs, which a
      // name and version do not reproduce.
      r.status = STATUS_SOURCE_NOT_REPRODUCIBLE;
      observed();
    }
    return r;
  }
  // 9.
  if (!name_only.empty()) {
    // Only the distribution's name matches the module. That is no proof of who provides it, so
    // neither a selection nor an observed distribution is given.
    const Candidate& p = *name_only.front();
    add(r.evidence, EVIDENCE_NAME_ONLY);
    if (!p.metadata_ok) compat(COMPAT_METADATA_INCOMPLETE);
    if (uncovered) compat(COMPAT_PATHS_NOT_FOLLOWED);
    r.provenance = p.provenance;
    // An editable install keeps its code elsewhere, so a match by name is enough, unless
    // unfollowed path entries leave the source open.
    if (p.provenance == PROVENANCE_EDITABLE && !uncovered) {
      r.kind = KIND_EDITABLE;
      r.status = STATUS_EDITABLE;
      r.editable = true;
    } else {
      r.kind = KIND_UNVERIFIED;
      r.status = STATUS_UNVERIFIED;
    }
    return r;
  }
  // 10.
  if (lookup && lookup->module_present) {
    // Some layer lists the module, but no visible record claims it.
    add(r.evidence, EVIDENCE_PRESENT_NO_METADATA);
    r.kind = KIND_UNVERIFIED;
    r.status = STATUS_UNVERIFIED;
    return r;
  }
  // 11.
  r.kind = KIND_NONE;
  if (index) {
    // Not installed is claimed only after a complete scan without unfollowed path entries;
    // otherwise the honest answer is not checked.
    if (lookup && lookup->complete && !uncovered) {
      r.status = STATUS_NOT_INSTALLED;
    } else {
      r.status = STATUS_NOT_CHECKED;
      // If the scan was complete, only the path entries can have led here; in the other cases,
      // including no lookup at all, the scan is named as the reason.
      compat(lookup && lookup->complete ? COMPAT_PATHS_NOT_FOLLOWED : COMPAT_SCAN_INCOMPLETE);
    }
  }
  std::set<std::string> distinct(alts.begin(), alts.end());
  // Several distributions could provide the module and none is installed, so the choice stays
  // open. This replaces the status set above, while the compatibility codes already added remain.
  // Duplicates after normalisation count once.
  if (distinct.size() > 1) {
    add(r.evidence, EVIDENCE_MULTIPLE);
    r.kind = KIND_AMBIGUOUS;
    r.status = STATUS_AMBIGUOUS;
    if (!r.declared_requirement.empty() && distinct.count(r.declared_requirement)) compat(COMPAT_DECLARED_MATCHES_CANDIDATE);
  }
  return r;
}

}  // namespace quorvel::distmeta
