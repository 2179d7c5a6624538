/*
 * Decides from the error text of a failed Python run whether the import failed because a folder of
 * the project was taken for the package, and explains what would help. detect() narrows the text
 * to its last exception line, reads the names out of the import error, and checks them against the
 * disk. select_package() repeats Python's own search over the given roots to learn which folder
 * was used and whether it is a regular or a namespace package. The result is a Finding whose facts
 * are filled in first and whose note is written last from them. When the text or the disk does not
 * support the case, the answer is empty.
 */
#include "quorvel/depanalysis/importshadow.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace quorvel::importshadow {

using pyast::Kind;
using pyast::Node;

// Compared with the end of a file name, after its part before the first dot has matched the module
// name.
const std::vector<std::string> MODULE_SUFFIXES = {".py", ".pyc", ".so", ".pyd", ".dylib"};
// One of these in the search root is enough to say that the project can be built. It only affects
// the wording of the note.
const std::vector<std::string> BUILD_FILES = {"setup.py", "pyproject.toml", "setup.cfg", "CMakeLists.txt",
                                              "meson.build"};
// Calls by which an initialiser lets other folders on the path contribute to its package, so that
// it no longer hides an installed copy.
const std::vector<std::string> PATH_EXTENDERS = {"extend_path", "declare_namespace"};

Json Finding::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["package"] = package;
  j["missing"] = missing;
  j["project_path"] = project_path;
  j["relation"] = relation;
  j["search_order"] = search_order;
  j["init_imports_it"] = init_imports_it;
  j["project_has_build_files"] = project_has_build_files;
  j["note"] = note;
  return j;
}

namespace {

// stat() follows links, so a link to a folder counts as a folder. Any failure, such as a missing
// path or a lack of permission, reads as "no". The same holds for the two checks below.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Turns "a.b" under /p into /p/a/b, without looking at the disk.
fs::path dotted_folder(const fs::path& root, std::string_view dotted) {
  fs::path p = root;
  for (const auto& part : core::split(dotted, '.')) p /= part;
  return p;
}

// Roots are compared as paths for equality and by text prefix, so both sides have to pass through
// this first.
fs::path normal(const fs::path& p) { return fs::path(config::normal_path(p.string())); }

// The first 64 KiB of an __init__.py as UTF-8, empty when unreadable.
std::string init_text(const fs::path& init) {
  try {
    scanbudget::ReadOptions o;
    o.max_bytes = static_cast<long long>(MAX_INIT_BYTES);
    o.prefix_only = true;
    return scanbudget::read_regular_text(init.parent_path(), {init.filename().string()}, o);
  } catch (const std::system_error&) {
    return "";
  }
}

// Whether the initialiser calls extend_path or declare_namespace (by its
// syntax tree; text that does not parse calls nothing).
bool extends_path(const fs::path& init) {
  const std::string text = init_text(init);
  auto parsed = pyast::parse_text(text);
  if (!parsed.ok()) return false;
  bool found = false;
  // Nodes other than calls return true so that calls nested deeper are still reached.
  pyast::walk_breadth_first(parsed.tree->root, [&](const Node* n) {
    if (n->kind != Kind::Call) return true;
    const Node* f = n->node(pyast::Call_f::func);
    // The name stays empty for a callee that is neither a plain name nor an attribute, and then
    // matches nothing. For pkgutil.extend_path(...) the attribute part "extend_path" is compared,
    // so the module prefix does not matter.
    std::string_view name;
    if (f->kind == Kind::Name) name = f->ident(pyast::Name_f::id);
    else if (f->kind == Kind::Attribute) name = f->ident(pyast::Attribute_f::attr);
    if (core::contains(PATH_EXTENDERS, name)) found = true;
    return !found;
  });
  return found;
}

// Bytes from 0x80 up are parts of UTF-8 sequences and count as word characters, which keeps
// non-ASCII identifiers in one piece without decoding. The cast is needed because std::isalnum is
// undefined for negative values.
bool word_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

// Finds the word only where no word character touches it: "core" is found in "from .core import x"
// but not in "score" or "_core". After a rejected hit the search moves on by one byte, so a later
// whole word is still found.
bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    bool left = pos == 0 || !word_char(text[pos - 1]);
    bool right = pos + word.size() >= text.size() || !word_char(text[pos + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// The folder has the child as a sub-folder or a module file; a folder that
// cannot be listed counts as having it.
bool child_exists(const fs::path& folder, const std::string& child) {
  if (is_dir(folder / child)) return true;
  DIR* d = ::opendir(folder.c_str());
  // Without a listing the absence cannot be proven, and a true here stops detect() from reporting
  // the child as missing.
  if (!d) return true;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The stem ends at the first dot, not the last, because extension modules carry a platform
    // tag: "core.cpython-313-x86_64-linux-gnu.so" has to count as "core".
    if (n.substr(0, n.find('.')) != child) continue;
    for (const auto& s : MODULE_SUFFIXES)
      if (core::ends_with(n, s)) found = true;
    if (found) break;
  }
  ::closedir(d);
  return found;
}

// ------------------------------------------------------------- patterns

bool quote(char c) { return c == '\'' || c == '"'; }

// A dotted name at `pos`: a letter or "_", then word characters and dots.
size_t dotted_end(std::string_view s, size_t pos) {
  // Returning `pos` unchanged means that no name starts here; the callers test for exactly that.
  if (pos >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[pos])) || s[pos] == '_' ||
                           static_cast<unsigned char>(s[pos]) >= 0x80))
    return pos;
  size_t i = pos + 1;
  while (i < s.size() && (word_char(s[i]) || s[i] == '.')) ++i;
  return i;
}

// A quoted dotted name at `pos`: the name and the position after it.
std::optional<std::pair<std::string, size_t>> quoted_dotted(std::string_view s, size_t pos) {
  // For the text 'x.y' with its quotes at 0 and 4, dotted_end() stops at 4, the name is x.y and
  // the returned position is 5, just after the closing quote.
  if (pos >= s.size() || !quote(s[pos])) return std::nullopt;
  size_t end = dotted_end(s, pos + 1);
  if (end == pos + 1 || end >= s.size() || !quote(s[end])) return std::nullopt;
  return std::make_pair(std::string(s.substr(pos + 1, end - pos - 1)), end + 1);
}

// The last "No module named 'x.y'" of the text: its name.
std::optional<std::string> last_no_module(std::string_view s) {
  static constexpr std::string_view head = "No module named ";
  std::optional<std::string> last;
  for (size_t pos = s.find(head); pos != std::string_view::npos;) {
    auto q = quoted_dotted(s, pos + head.size());
    if (q) last = q->first;
    // The search goes on behind a name that was read, or one byte further when none followed, so
    // it always advances. Later hits overwrite earlier ones, because in chained tracebacks the
    // last error is the one that ended the run.
    pos = s.find(head, q ? q->second : pos + 1);
  }
  return last;
}

// The parts of one such message: the name that could not be imported, the package it was expected
// in, and the text in the parentheses, which need not be a path.
struct CannotImport {
  std::string name, package, path;
};

// The last "cannot import name 'x' from 'pkg' (path)" of the text.
std::optional<CannotImport> last_cannot_import(std::string_view s) {
  static constexpr std::string_view head = "cannot import name ";
  static constexpr std::string_view PARTIAL = "partially initialized module ";
  static constexpr std::string_view CIRCULAR = " (most likely due to a circular import)";
  std::optional<CannotImport> last;
  for (size_t pos = s.find(head); pos != std::string_view::npos;) {
    // Used when the message turns out to be incomplete; a full match moves it behind the closing
    // parenthesis.
    size_t next = pos + 1;
    size_t i = pos + head.size();
    if (i < s.size() && quote(s[i])) {
      size_t j = i + 1;
      while (j < s.size() && word_char(s[j])) ++j;
      if (j > i + 1 && j < s.size() && quote(s[j]) && s.substr(j + 1, 6) == " from ") {
        std::string name(s.substr(i + 1, j - i - 1));
        // CPython names a package whose initialiser is still running so:
        // "from partially initialized module 'pkg' (most likely due to a
        // circular import) (path)".
        size_t at = j + 7;
        // `at` is 7 past the closing quote: one for the quote and six for " from ". Those six
        // characters were matched, so `at` is at most the text's length and substr() cannot throw.
        if (s.substr(at, PARTIAL.size()) == PARTIAL) at += PARTIAL.size();
        auto pkg = quoted_dotted(s, at);
        size_t after = pkg ? pkg->second : 0;
        if (pkg && s.substr(after, CIRCULAR.size()) == CIRCULAR) after += CIRCULAR.size();
        if (pkg && after + 1 < s.size() && s[after] == ' ' && s[after + 1] == '(') {
          size_t k = after + 2, close = k;
          while (close < s.size() && s[close] != ')' && s[close] != '\n' && s[close] != '\r') ++close;
          // The parenthesis has to close on the same line and hold something; otherwise the
          // earlier match, if there was one, is kept.
          if (close < s.size() && s[close] == ')' && close > k) {
            last = CannotImport{name, pkg->first, std::string(s.substr(k, close - k))};
            next = close + 1;
          }
        }
      }
    }
    pos = s.find(head, next);
  }
  return last;
}

// Every `File "..."` path of the text.
std::vector<std::string> frames(std::string_view s) {
  std::vector<std::string> out;
  static constexpr std::string_view head = "File \"";
  for (size_t pos = s.find(head); pos != std::string_view::npos; pos = s.find(head, pos + 1)) {
    size_t b = pos + head.size(), e = b;
    while (e < s.size() && s[e] != '"' && s[e] != '\n' && s[e] != '\r') ++e;
    // Paths that are not closed on their line are dropped. Entries such as <string> are kept here,
    // and inside_resolved() rejects them later because they are not absolute.
    if (e < s.size() && s[e] == '"' && e > b) out.emplace_back(s.substr(b, e - b));
  }
  return out;
}

bool exception_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  size_t end = dotted_end(line, i);
  if (end == i) return false;
  std::string_view name = line.substr(i, end - i);
  std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  bool typed = false;
  for (std::string_view suffix : {"Error", "Exception", "Exit", "Interrupt", "Warning"})
    if (core::ends_with(last, suffix)) typed = true;
  if (!typed) return false;
  std::string_view after = line.substr(end);
  while (!after.empty() && (after.back() == '\r' || after.back() == '\n')) after.remove_suffix(1);
  return after.empty() || after.front() == ':';
}

bool import_error_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string_view rest = line.substr(i);
  return core::starts_with(rest, "ModuleNotFoundError") || core::starts_with(rest, "ImportError");
}

// Whether `path` (absolute) lies inside `folder`, links resolved; a path
// that cannot be resolved counts as outside.
bool inside_resolved(const fs::path& path, const fs::path& folder) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const std::string ps = normal(p).string(), fss = normal(f).string();
  // The slash is added so that /p/lib2 is not taken to lie inside /p/lib. For the root folder it
  // must not be added, as "//" would match no path.
  return ps == fss || core::starts_with(ps, fss == "/" ? "/" : fss + "/");
}

// The folder as the user sees it, with a closing slash: /p/lib/pkg under /p gives "lib/pkg/". When
// it is the root itself or lies outside, only its own name is used.
std::string project_path_of(const fs::path& folder, const fs::path& root) {
  fs::path r = normal(folder).lexically_relative(normal(root));
  std::string s = r.generic_string();
  if (s.empty() || s == "." || core::starts_with(s, "..")) return normal(folder).filename().string() + "/";
  return s + "/";
}

// Kind, package, missing name, relation and search order must be set by the caller beforehand: the
// kind decides whether the initialiser is searched for the leaf, and describe() reads the rest.
// For the same reason the note comes last, after the two flags set here.
void fill_package_facts(Finding& f, const fs::path& root, const fs::path& folder, const std::string& leaf) {
  f.project_path = project_path_of(folder, root);
  f.init_imports_it = f.kind == KIND_REGULAR && contains_word(init_text(folder / "__init__.py"), leaf);
  f.project_has_build_files =
      std::any_of(BUILD_FILES.begin(), BUILD_FILES.end(), [&](const std::string& b) { return present(root / b); });
  f.note = describe(f);
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  // Continues behind the inserted value, so a value that contains the key itself cannot make the
  // loop endless.
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
    text.replace(pos, key.size(), value);
  return text;
}

}  // namespace

// Follows Python's rule that a regular package beats namespace folders wherever it stands. With
// roots A and B, where only B/pkg has an initialiser, B is selected although A comes first, and
// the portion from A is dropped. If no root has one, the folders together form a namespace
// package. The roots returned are those under which the full dotted name is to be looked up, not
// the package folders.
std::optional<Selection> select_package(std::string_view dotted, const std::vector<fs::path>& roots) {
  const size_t dot = dotted.find('.');
  const std::string first(dotted.substr(0, dot));
  const std::string rest = dot == std::string_view::npos ? "" : std::string(dotted.substr(dot + 1));
  if (first.empty()) return std::nullopt;
  std::vector<fs::path> portions;
  for (const auto& root : roots) {
    const fs::path folder = root / first;
    if (!is_dir(folder)) continue;
    if (is_file(folder / "__init__.py")) {
      // An initialiser that extends its path does not end the search. The folders of the other
      // roots belong to the package too, so the portions are collected anew over the whole list
      // and handled like a namespace.
      if (extends_path(folder / "__init__.py")) {
        portions.clear();
        for (const auto& r : roots)
          if (is_dir(r / first)) portions.push_back(r);
        break;
      }
      // A regular package settles the search. If the rest of the name has no folder in it, the
      // answer is empty and later roots are not tried, just as Python would not look there.
      if (rest.empty() || is_dir(dotted_folder(folder, rest))) return Selection{root, {root}, KIND_REGULAR};
      return std::nullopt;
    }
    portions.push_back(root);
  }
  if (portions.empty()) return std::nullopt;
  if (rest.empty()) return Selection{portions.front(), portions, KIND_NAMESPACE};
  std::vector<fs::path> inner;
  // The rest of the name is searched inside the portions, so for "a.b" under /p the inner root is
  // /p/a.
  for (const auto& p : portions) inner.push_back(p / first);
  auto below = select_package(rest, inner);
  if (!below) return std::nullopt;
  // The recursion answers in terms of the inner roots; taking the parent turns /p/a back into /p.
  // The kind is that of the deepest package, because that one decides whether an installed copy
  // can still be found.
  Selection out{below->root.parent_path(), {}, below->kind};
  for (const auto& r : below->roots) out.roots.push_back(r.parent_path());
  return out;
}

// The advice depends on who wins the search. A project root searched after the installed packages,
// or a folder that is not a regular package, leaves room for an installed copy, so installing
// helps. A regular package found first hides whatever is installed, so the note says not to
// install.
std::string describe(const Finding& f) {
  std::string head = f.relation == RELATION_MISSING_NAME
                         ? "`{missing}` is not defined in `{package}`, and `{package}` is the copy inside this project "
                           "(`{path}`), not an installed package."
                         : "The failing import is `{missing}`, not `{package}`. Python found `{package}` in the "
                           "project's own folder `{path}` and that folder has no `{leaf}`.";
  std::string tail;
  // Tested before the kind: if installed packages come first, even a regular package in the
  // project does not hide them.
  if (f.search_order == ORDER_AFTER_SITE) {
    tail = " The project root is searched after installed packages, so Python only used this copy because no usable "
           "installed `{package}` was found. Installing the distribution that provides `{package}` can fix this (the "
           "installed one is found first). If the folder is a library source tree that was never built, building it "
           "is the alternative. Never edit the script.";
  } else if (f.kind == KIND_REGULAR) {
    tail = " That folder belongs to a regular package in the project, so it is found before anything installed: "
           "installing a package named `{package}` with pip will NOT change this. Do not install it.";
    if (f.init_imports_it) {
      tail += " Its `__init__.py` imports it, which usually means `{leaf}` is generated when the project is built or "
              "installed";
      if (f.project_has_build_files) tail += " (the project has build files)";
      tail += ".";
    }
    tail += " Tell the user the project's `{path}` folder is incomplete and needs the project's own build/install "
            "step; never edit the script.";
  } else {
    tail = " That folder is not a regular package (it has no `__init__.py`, or its `__init__.py` extends the package "
           "path), so the installed `{package}` package can still be found: installing the distribution that "
           "provides `{package}` can fix this.";
  }
  const std::string leaf = f.missing.substr(f.missing.rfind('.') == std::string::npos ? 0 : f.missing.rfind('.') + 1);
  // The placeholders are replaced only now, once the pieces are joined, so the same four keys work
  // in each variant of the text.
  std::string note = head + tail;
  note = replaced(note, "{missing}", f.missing);
  note = replaced(note, "{package}", f.package);
  note = replaced(note, "{path}", f.project_path);
  note = replaced(note, "{leaf}", leaf);
  return note;
}

// Tries two kinds of error in turn: first a missing submodule ("No module named 'pkg.core'"), then
// a missing name ("cannot import name"). `roots` are searched before the installed packages,
// `late_roots` after them.
std::optional<Finding> detect(const std::optional<std::string>& text_in, const std::vector<fs::path>& roots,
                              bool project_on_path, const std::vector<fs::path>& late_roots) {
  if (!text_in || text_in->empty()) return std::nullopt;
  const std::string& text = *text_in;
  std::vector<fs::path> candidates, late;
  for (const auto& r : roots)
    if (!r.empty()) candidates.push_back(normal(r));
  for (const auto& r : late_roots) {
    if (r.empty()) continue;
    fs::path n = normal(r);
    // A root that is in both lists counts as an early one, since the earlier place is where Python
    // meets it first.
    if (std::find(candidates.begin(), candidates.end(), n) == candidates.end()) late.push_back(n);
  }
  if (candidates.empty() && late.empty()) return std::nullopt;
  auto is_late = [&](const fs::path& r) {
    return std::find(late.begin(), late.end(), r) != late.end() &&
           std::find(candidates.begin(), candidates.end(), r) == candidates.end();
  };

  std::optional<std::string> terminal;
  const auto lines = core::split(text, '\n');
  // Read from the end, since the last exception named in the output is the one that stopped the
  // program.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (exception_line(*it)) {
      terminal = *it;
      break;
    }
  // If the run ended with another exception, an import error further up was caught or led to
  // something else, and blaming the package would be misleading.
  if (terminal && !import_error_line(*terminal)) return std::nullopt;
  // Without a recognisable exception line, perhaps because the output was cut, the whole text is
  // searched. The view points into `terminal` or `text`, so neither may change from here on.
  const std::string_view scope = terminal ? std::string_view(*terminal) : std::string_view(text);

  // A name without a dot has no parent package whose folder could be incomplete. For
  // "pkg.sub.core" the parent is "pkg.sub" and the child "core".
  if (auto name = last_no_module(scope); name && name->find('.') != std::string::npos) {
    const std::string parent = name->substr(0, name->rfind('.'));
    const std::string child = name->substr(name->rfind('.') + 1);
    // The early roots stay in front of the late ones, because select_package() depends on the
    // search order.
    std::vector<fs::path> all = candidates;
    all.insert(all.end(), late.begin(), late.end());
    if (auto sel = select_package(parent, all)) {
      const bool after = is_late(sel->root);
      bool evidence = true;
      // When the project is known to come first on the path, the selected folder is the one Python
      // used. Otherwise an installed copy may have been used, so a traceback frame from inside the
      // package folder has to show that the project's copy really ran.
      if (!project_on_path || after) {
        evidence = false;
        for (const auto& frame : frames(text))
          for (const auto& r : sel->roots)
            if (inside_resolved(frame, dotted_folder(r, parent))) evidence = true;
      }
      // The child has to be absent from each portion. If one of them has it, the failure has
      // another cause than an incomplete folder.
      bool absent = std::none_of(sel->roots.begin(), sel->roots.end(),
                                 [&](const fs::path& r) { return child_exists(dotted_folder(r, parent), child); });
      if (evidence && absent) {
        Finding f;
        f.kind = sel->kind;
        f.package = parent;
        f.missing = *name;
        f.relation = RELATION_MISSING_SUBMODULE;
        f.search_order = after ? ORDER_AFTER_SITE : ORDER_BEFORE_SITE;
        fill_package_facts(f, sel->root, dotted_folder(sel->root, parent), child);
        return f;
      }
    }
  }

  if (auto hit = last_cannot_import(scope)) {
    std::vector<fs::path> all = candidates;
    all.insert(all.end(), late.begin(), late.end());
    for (const auto& root : all) {
      const fs::path folder = dotted_folder(root, hit->package);
      // This message names the file it loaded, so no traceback frame is needed: the path only has
      // to lie under the root. CPython writes "unknown location" when the package has no file, and
      // that is rejected here for not being absolute.
      if (!inside_resolved(fs::path(hit->path), root) || !is_dir(folder)) continue;
      Finding f;
      const fs::path init = folder / "__init__.py";
      // An initialiser that extends the package path is treated like a namespace, since it leaves
      // the way open to an installed copy, and the note then recommends installing.
      f.kind = is_file(init) && !extends_path(init) ? KIND_REGULAR : KIND_NAMESPACE;
      f.package = hit->package;
      f.missing = hit->package + "." + hit->name;
      f.relation = RELATION_MISSING_NAME;
      f.search_order = is_late(root) ? ORDER_AFTER_SITE : ORDER_BEFORE_SITE;
      fill_package_facts(f, root, folder, hit->name);
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::importshadow
