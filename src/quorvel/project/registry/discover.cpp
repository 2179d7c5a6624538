#include "quorvel/project/registry/discover.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/jsonform.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/registry/savecalls.h"
#include "quorvel/project/common/scanbudget.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <ostream>
#include <system_error>

namespace quorvel::discover {

using pyast::Kind;
using pyast::Node;
namespace F = pyast;

const std::vector<std::string> SKIP_PREFIXES = {"paper_style", "_", "test_", "conftest", "setup"};
const std::vector<std::string> PRUNE_DIRS = {"env",          "dist",         "venv",         "build",
                                             "__pycache__",  "quorvelfile",  "node_modules", ".git",
                                             ".tox",         ".eggs",        ".venv",        ".rendered",
                                             ".mypy_cache",  ".pytest_cache", "site-packages", ".ipynb_checkpoints"};
const std::vector<std::string> FOREIGN_SUFFIXES = {".R", ".r", ".m"};
const std::vector<std::string> PROBLEMS = {PROBLEM_IO, PROBLEM_DECODE, PROBLEM_SYNTAX};
const std::vector<std::string> TARGET_PARSE_ARGS = {"-I", "-B"};

// The save calls (the same names as savecalls::SAVE_FUNCS, spelled out here
// because the two tables live in different translation units), then the
// plotting calls.
const std::vector<std::string> PLOT_FUNCS = [] {
  std::vector<std::string> v = {"save",       "imsave",      "savefig",     "save_fig",   "export_fig",
                                "savefigure", "save_figure", "savefig_pdf", "write_image"};
  for (const char* name :
       {"bar",       "pie",        "barh",       "hist",       "plot",        "show",        "stem",
        "step",      "figure",     "hexbin",     "hist2d",     "imshow",      "loglog",      "pcolor",
        "quiver",    "boxplot",    "contour",    "matshow",    "scatter",     "subplot",     "add_axes",
        "contourf",  "errorbar",   "semilogx",   "semilogy",   "specgram",    "subplots",    "eventplot",
        "pcolormesh", "streamplot", "violinplot", "add_subplot", "tricontourf", "fill_between", "subplot_mosaic"})
    v.push_back(name);
  return v;
}();

int entry_rank(const std::string& name) {
  static const std::vector<std::string> order = {"plot", "build", "make", "draw", "run", "figure", "generate", "all"};
  auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? 99 : static_cast<int>(it - order.begin());
}

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Appends a member whose key the object does not hold yet, without the
// linear key search of an ordered object.
void append_member(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

std::string cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // Cut at a character boundary so the text stays valid UTF-8.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string last_chars(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}


std::string relative_posix(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  std::string s = rel.generic_string();
  return s.empty() ? "." : s;
}

std::string suffix_of(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

struct WalkOptions {
  bool include_infrastructure = false;
  bool strict = false;
  scanbudget::Budget* budget = nullptr;
  std::vector<std::string> suffixes = {".py"};
};

[[noreturn]] void raise_fs(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// A folder entry: its name and the type the listing gave (DT_UNKNOWN when
// the file system does not say).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// A folder's entries, sorted by name; with a budget each entry is charged
// as it is read. False when the folder could not be listed.
bool list_names(const fs::path& dir, scanbudget::Budget* budget, std::vector<Listed>* names, int* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return false;
  }
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        *err = errno;
        ::closedir(d);
        return false;
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget && !budget->charge_entry()) break;
    names->push_back(Listed{std::move(name), e->d_type});
  }
  ::closedir(d);
  std::sort(names->begin(), names->end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return true;
}

// `ancestors`: the real paths of the folders on the way down (the raw path
// where it could not be resolved); `resolved`: whether the last one is real.
void walk_folder(const fs::path& root, const fs::path& dir, int depth, const WalkOptions& opt,
                 std::vector<std::string>& ancestors, bool resolved, std::vector<fs::path>& out, long& kept) {
  scanbudget::Budget* budget = opt.budget;
  const std::string rel = relative_posix(dir, root);
  if (budget && depth > 0) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && scanbudget::is_redirect(st)) {
      budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "dir", rel);
      return;
    }
  }
  std::vector<Listed> names;
  if (!budget || !budget->stopped()) {
    int err = 0;
    if (!list_names(dir, budget, &names, &err)) {
      if (opt.strict) raise_fs("cannot list folder", dir, err);
      if (budget) budget->note(scanbudget::ISSUE_UNREADABLE_DIR, scanbudget::SEVERITY_PARTIAL, "dir", rel);
      return;
    }
  }
  for (const auto& listed : names) {
    const std::string& name = listed.name;
    if (budget && budget->stopped()) return;
    if (!name.empty() && name[0] == '.') continue;
    // A regular file the walk would not keep needs no stat: it is no
    // folder and no link. (A strict walk still examines every entry.)
    if (listed.type == DT_REG && !opt.strict && !contains(opt.suffixes, suffix_of(name))) continue;
    const fs::path child = dir / name;
    bool is_dir = false;
    if (!budget) {
      struct stat st;
      if (::stat(child.c_str(), &st) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      } else if (opt.strict) {
        struct stat lst;
        if (::lstat(child.c_str(), &lst) != 0) raise_fs("cannot examine entry", child, errno);
      }
    } else {
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) {
        if (opt.strict) raise_fs("cannot examine entry", child, errno);
        budget->note(scanbudget::ISSUE_UNREADABLE_FILE, scanbudget::SEVERITY_PARTIAL, "entry",
                     relative_posix(child, root));
        continue;
      }
      if (scanbudget::is_redirect(st)) {
        budget->note(scanbudget::ISSUE_SYMLINK_DIR, scanbudget::SEVERITY_PARTIAL, "entry", relative_posix(child, root));
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (contains(PRUNE_DIRS, name)) continue;
      if (depth < MAX_DEPTH) {
        // A folder whose real path is already on the way down (a link back up
        // the tree) would list the same scripts again under longer paths.
        // A folder entry that is no link lies at its parent's real path
        // plus its name; any other is resolved.
        std::error_code ec;
        const std::string real = resolved && listed.type == DT_DIR ? (fs::path(ancestors.back()) / name).string()
                                                                    : fs::canonical(child, ec).string();
        if (!ec && std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) continue;
        ancestors.push_back(ec ? child.string() : real);
        walk_folder(root, child, depth + 1, opt, ancestors, !ec, out, kept);
        ancestors.pop_back();
      } else if (budget) {
        budget->note(scanbudget::ISSUE_DEPTH, scanbudget::SEVERITY_NOTE, "dir", relative_posix(child, root));
      }
      continue;
    }
    if (!contains(opt.suffixes, suffix_of(name))) continue;
    if (!opt.include_infrastructure && is_infrastructure_name(name)) continue;
    if (budget) {
      if (kept >= budget->limits().max_scripts) {
        budget->note(scanbudget::ISSUE_SCRIPTS, scanbudget::SEVERITY_PARTIAL, "walk", "");
        continue;
      }
      budget->scripts = kept + 1;
    }
    ++kept;
    out.push_back(child);
  }
}

std::vector<fs::path> iter_py(const fs::path& figures_dir, const WalkOptions& opt) {
  std::vector<fs::path> out;
  std::vector<std::string> ancestors;
  std::error_code ec;
  const std::string real = fs::canonical(figures_dir, ec).string();
  ancestors.push_back(ec ? figures_dir.string() : real);
  long kept = 0;
  walk_folder(figures_dir, figures_dir, 0, opt, ancestors, !ec, out, kept);
  return out;
}

Json problem(const char* kind, const std::string& detail) {
  return Json{{"kind", kind}, {"detail", cut(detail, 200)}};
}

}  // namespace

bool is_infrastructure_name(const std::string& name) {
  for (const auto& p : SKIP_PREFIXES)
    if (core::starts_with(name, p)) return true;
  return core::ends_with(name, SKIP_SUFFIXES);
}

std::vector<fs::path> iter_scripts(const fs::path& figures_dir) { return iter_py(figures_dir, WalkOptions{}); }

std::vector<fs::path> iter_all_scripts(const fs::path& figures_dir, bool strict, scanbudget::Budget* budget) {
  WalkOptions opt;
  opt.include_infrastructure = true;
  opt.strict = strict;
  opt.budget = budget;
  return iter_py(figures_dir, opt);
}

std::vector<fs::path> iter_foreign_scripts(const fs::path& figures_dir) {
  WalkOptions opt;
  opt.include_infrastructure = true;
  opt.suffixes = FOREIGN_SUFFIXES;
  return iter_py(figures_dir, opt);
}

std::string rel_key(const fs::path& path, const fs::path& root) {
  const fs::path a = fs::absolute(path).lexically_normal();
  const fs::path b = fs::absolute(root).lexically_normal();
  const fs::path rel = a.lexically_relative(b);
  const std::string s = rel.generic_string();
  if (s.empty() || s == "." || core::starts_with(s, "..")) return a.filename().string();
  return s;
}

namespace {

// A script's bytes, read as a scan reads: a regular file only, opened
// without blocking, so a named pipe that carries a script's name never
// hangs a discovery. Throws std::system_error.
std::string read_script_bytes(const fs::path& path) {
  scanbudget::ReadOptions ro;
  ro.max_bytes = std::nullopt;
  ro.raw = true;
  const fs::path full = fs::absolute(path);
  return scanbudget::read_regular_text(full.parent_path(), {full.filename().string()}, ro);
}

}  // namespace

SourceText read_source(const fs::path& path) {
  SourceText out;
  std::string bytes;
  try {
    bytes = read_script_bytes(path);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    std::string why = std::strerror(err);
    // The reader's own refusals say what they refused.
    if (err == EINVAL) why = e.what();
    out.problem = problem(PROBLEM_IO, std::string("[Errno ") + std::to_string(err) + "] " + why + ": '" +
                                          path.string() + "'");
    return out;
  }
  pyast::SourceEncoding enc;
  pyast::Refusal refusal;
  if (!pyast::detect_encoding(bytes, &enc, &refusal)) {
    Json p = problem(PROBLEM_DECODE, refusal.message);
    // An unknown codec is named by the declaration; a declaration that
    // contradicts the byte-order mark is an invalid declaration.
    p["encoding"] = core::starts_with(refusal.message, "unknown encoding") ? Json(enc.declared) : Json(nullptr);
    out.problem = p;
    return out;
  }
  const std::string_view body = enc.bom ? std::string_view(bytes).substr(3) : std::string_view(bytes);
  if (enc.declared.empty()) {
    // The lines searched for a declaration must be UTF-8 themselves.
    size_t end = 0;
    for (int line = 0; line < 2 && end < body.size(); ++line) {
      size_t nl = body.find('\n', end);
      end = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    if (!core::is_valid_utf8(body.substr(0, end))) {
      Json p = problem(PROBLEM_DECODE, "invalid or missing encoding declaration");
      p["encoding"] = nullptr;
      out.problem = p;
      return out;
    }
  }
  std::string text, error;
  if (!pyast::decode_bytes(body, enc.codec, &text, &error)) {
    Json p = problem(PROBLEM_DECODE, error);
    p["encoding"] = enc.codec;
    out.problem = p;
    return out;
  }
  out.text = std::move(text);
  return out;
}

std::string host_parser_version() { return "3.13.0"; }

ParsedSource parse_source(const std::string& text) {
  ParsedSource out;
  pyast::ParseResult r = pyast::parse_text(text);
  if (r.ok()) {
    out.tree = std::move(r.tree);
    return out;
  }
  Json p = problem(PROBLEM_SYNTAX, r.refusal.message);
  p["lineno"] = r.refusal.kind == pyast::RefusalKind::Syntax && r.refusal.lineno > 0 ? Json(r.refusal.lineno)
                                                                                       : Json(nullptr);
  p["parser"] = PARSER_HOST;
  p["parser_version"] = host_parser_version();
  out.problem = p;
  return out;
}

// ---- Output index ----------------------------------------------------------

OutputIndex::OutputIndex(fs::path root, scanbudget::Budget* budget) : root_(std::move(root)), budget_(budget) {}
OutputIndex::~OutputIndex() = default;

scanbudget::Budget& OutputIndex::budget() {
  if (!budget_) {
    own_budget_ = std::make_unique<scanbudget::Budget>();
    budget_ = own_budget_.get();
  }
  return *budget_;
}

namespace {
bool has_output_ext(const std::string& name) {
  for (const auto& ext : savecalls::OUT_EXTS) {
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}
}  // namespace

void OutputIndex::load() {
  if (loaded_) return;
  loaded_ = true;
  scanbudget::Budget& b = budget();
  const int max_depth = b.limits().max_asset_depth;
  std::vector<std::pair<fs::path, int>> stack{{root_, 0}};
  while (!stack.empty()) {
    if (auto code = b.stopped()) {
      reason_ = *code;
      return;
    }
    auto [dir, depth] = stack.back();
    stack.pop_back();
    if (depth > 0) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && scanbudget::is_redirect(st)) continue;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      reason_ = scanbudget::ISSUE_UNREADABLE_DIR;
      b.note(scanbudget::ISSUE_UNREADABLE_DIR, scanbudget::SEVERITY_PARTIAL, "dir", relative_posix(dir, root_));
      continue;
    }
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
          if (errno != 0) {
          reason_ = scanbudget::ISSUE_UNREADABLE_DIR;
          b.note(scanbudget::ISSUE_UNREADABLE_DIR, scanbudget::SEVERITY_PARTIAL, "dir", relative_posix(dir, root_));
        }
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!b.charge_entry()) {
        reason_ = b.stopped().value_or(scanbudget::ISSUE_ENTRIES);
        ::closedir(d);
        return;
      }
      if (name[0] == '.') continue;
      const fs::path child = dir / name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (scanbudget::is_redirect(st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (contains(PRUNE_DIRS, name)) continue;
        if (depth < max_depth) {
          stack.emplace_back(child, depth + 1);
        } else {
          reason_ = scanbudget::ISSUE_DEPTH;
          b.note(scanbudget::ISSUE_DEPTH, scanbudget::SEVERITY_NOTE, "dir", relative_posix(child, root_));
        }
      } else if (S_ISREG(st.st_mode) && has_output_ext(name)) {
        names_.push_back(name);
      }
    }
    ::closedir(d);
  }
}

void OutputIndex::track(Json* info, const std::set<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p.find('*') != std::string::npos) {
      tracked_.emplace_back(info, patterns);
      return;
    }
  }
}

void OutputIndex::finalize() {
  if (!reason_) return;
  for (auto& [info, patterns] : tracked_) {
    Json stems = Json::array(), unresolved = Json::array(), reasons = Json::object();
    for (const auto& p : patterns) {  // a std::set iterates sorted
      if (p.find('*') == std::string::npos) {
        stems.push_back(p);
      } else {
        unresolved.push_back(p);
        reasons[p] = *reason_;
      }
    }
    Json& e = *info;
    e["stems"] = stems;
    e["unresolved"] = unresolved;
    e["unresolved_reasons"] = reasons;
    e["dynamic_names"] = stems.empty();
    // Keep the report entry's field order.
    Json ordered = Json::object();
    for (const char* k : {"entry", "stems", "unresolved", "unresolved_reasons", "dynamic_names", "save_calls", "parser"})
      if (e.contains(k)) ordered[k] = e[k];
    e = ordered;
  }
}

bool pattern_matches(const std::string& pattern_with_ext, const std::string& name) {
  return ::fnmatch(pattern_with_ext.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

Resolved resolve(const std::set<std::string>& patterns, const fs::path& figures_dir, bool glob_disk,
                 OutputIndex* output_index) {
  Resolved out;
  std::vector<std::string> wildcards;
  std::set<std::string> stems;
  for (const auto& p : patterns) {
    if (p.find('*') == std::string::npos) stems.insert(p);
    else wildcards.push_back(p);
  }
  std::sort(wildcards.begin(), wildcards.end());
  auto finish = [&] {
    out.stems.assign(stems.begin(), stems.end());
    std::sort(out.unresolved.begin(), out.unresolved.end());
    return out;
  };
  if (wildcards.empty()) return finish();
  if (!glob_disk) {
    out.unresolved = wildcards;
    return finish();
  }
  std::unique_ptr<OutputIndex> own;
  if (!output_index) {
    own = std::make_unique<OutputIndex>(figures_dir);
    output_index = own.get();
  }
  output_index->load();
  scanbudget::Budget& budget = output_index->budget();
  std::optional<std::string> reason = output_index->reason();
  std::map<std::string, std::set<std::string>> matches;
  for (const auto& w : wildcards) {
    if (!reason) reason = budget.stop_reason();
    if (reason) break;
    size_t count = 0;
    for (const auto& name : output_index->names()) {
      if (++count % 64 == 0) {
        if (auto code = budget.stop_reason()) {
          reason = code;
          break;
        }
      }
      // The pattern plus an extension matches the whole name only through an
      // extension the name ends with.
      for (const auto& ext : savecalls::OUT_EXTS) {
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        if (pattern_matches(w, name.substr(0, name.size() - ext.size()))) {
          size_t dot = name.rfind('.');
          matches[w].insert(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
          break;
        }
      }
    }
    if (reason) break;
  }
  if (reason) {
    out.unresolved = wildcards;
    for (const auto& w : wildcards) out.reasons[w] = *reason;
    return finish();
  }
  for (const auto& w : wildcards) {
    auto it = matches.find(w);
    if (it == matches.end() || it->second.empty()) {
      out.unresolved.push_back(w);
    } else {
      stems.insert(it->second.begin(), it->second.end());
    }
  }
  return finish();
}

namespace {

// ---- Entries -------------------------------------------------------------------

using Functions = std::map<std::string, const Node*>;

std::string def_name(const Node* def) {
  return std::string(def->ident(def->kind == Kind::FunctionDef ? F::FunctionDef_f::name : F::AsyncFunctionDef_f::name));
}

Functions module_functions(const Node* module) {
  Functions out;
  for (const Node* s : module->list(F::Module_f::body))
    if (s->kind == Kind::FunctionDef || s->kind == Kind::AsyncFunctionDef) out[def_name(s)] = s;
  return out;
}

bool callable_without_args(const Node* def) {
  const Node* a = def->node(def->kind == Kind::FunctionDef ? F::FunctionDef_f::args : F::AsyncFunctionDef_f::args);
  const long positional = a->list(F::arguments_f::posonlyargs).size + a->list(F::arguments_f::args).size;
  if (positional - static_cast<long>(a->list(F::arguments_f::defaults).size) > 0) return false;
  for (const Node* d : a->list(F::arguments_f::kw_defaults))
    if (!d) return false;
  return a->list(F::arguments_f::kw_defaults).size >= a->list(F::arguments_f::kwonlyargs).size;
}

const pyast::NodeList& body_of(const Node* def) {
  return def->list(def->kind == Kind::FunctionDef ? F::FunctionDef_f::body : F::AsyncFunctionDef_f::body);
}

void calls_in(const Node* n, std::vector<const Node*>* out) {
  pyast::walk_breadth_first(n, [&](const Node* x) {
    if (x->kind == Kind::Call) out->push_back(x);
    return true;
  });
}

bool reaches(const Functions& fns, const std::string& name, const std::vector<std::string>& names,
             std::vector<std::string>& path) {
  if (std::find(path.begin(), path.end(), name) != path.end()) return false;
  if (static_cast<int>(path.size()) > savecalls::MAX_CALL_DEPTH) return false;
  auto it = fns.find(name);
  if (it == fns.end()) return false;
  std::vector<const Node*> calls;
  for (const Node* s : body_of(it->second)) calls_in(s, &calls);
  path.push_back(name);
  bool found = false;
  for (const Node* c : calls) {
    const Node* func = c->node(F::Call_f::func);
    const std::string callee = savecalls::callee_name(func);
    if (contains(names, callee)) {
      found = true;
      break;
    }
    if ((func->kind == Kind::Name || func->kind == Kind::Attribute) && fns.count(callee) &&
        reaches(fns, callee, names, path)) {
      found = true;
      break;
    }
  }
  path.pop_back();
  return found;
}

bool reaches(const Functions& fns, const std::string& name, const std::vector<std::string>& names) {
  std::vector<std::string> path;
  return reaches(fns, name, names, path);
}

bool has_inline_guard(const Node* module) {
  for (const Node* s : module->list(F::Module_f::body)) {
    if (s->kind != Kind::If) continue;
    const Node* test = s->node(F::If_f::test);
    if (test->kind != Kind::Compare) continue;
    const Node* left = test->node(F::Compare_f::left);
    if (left->kind == Kind::Name && left->ident(F::Name_f::id) == "__name__") return true;
  }
  return false;
}

bool top_level_reaches_plotting(const Node* module, const Functions& fns) {
  for (const Node* s : module->list(F::Module_f::body)) {
    if (s->kind == Kind::FunctionDef || s->kind == Kind::AsyncFunctionDef || s->kind == Kind::ClassDef) continue;
    std::vector<const Node*> calls;
    calls_in(s, &calls);
    for (const Node* c : calls) {
      const Node* func = c->node(F::Call_f::func);
      const std::string callee = savecalls::callee_name(func);
      if (contains(PLOT_FUNCS, callee)) return true;
      if (fns.count(callee) && reaches(fns, callee, PLOT_FUNCS)) return true;
    }
  }
  return false;
}

std::vector<std::string> ranked(const Functions& fns, const std::vector<std::string>& names,
                                const std::vector<std::string>& skip) {
  std::vector<const Node*> defs;
  for (const auto& [name, def] : fns) {
    if (contains(skip, name)) continue;
    if (callable_without_args(def) && reaches(fns, name, names)) defs.push_back(def);
  }
  std::sort(defs.begin(), defs.end(), [](const Node* a, const Node* b) {
    const int ra = entry_rank(def_name(a)), rb = entry_rank(def_name(b));
    if (ra != rb) return ra < rb;
    return a->lineno < b->lineno;
  });
  std::vector<std::string> out;
  for (const Node* d : defs) out.push_back(def_name(d));
  return out;
}

}  // namespace

std::string entry_of(const Node* module) {
  const Functions fns = module_functions(module);
  if (fns.count("main")) return "main";
  if (fns.count("render")) return "render";
  auto candidates = ranked(fns, savecalls::SAVE_FUNCS, {});
  if (!candidates.empty()) return candidates.front();
  return registry::INLINE_ENTRY;
}

std::vector<std::string> entry_candidates_of(const Node* module) {
  const Functions fns = module_functions(module);
  std::vector<std::string> out;
  for (const char* name : {"main", "render"}) {
    auto it = fns.find(name);
    if (it != fns.end() && callable_without_args(it->second)) out.push_back(name);
  }
  if (has_inline_guard(module) || top_level_reaches_plotting(module, fns)) out.push_back(registry::INLINE_ENTRY);
  auto custom = ranked(fns, PLOT_FUNCS, out);
  if (custom.size() > static_cast<size_t>(MAX_PROBE_CUSTOM_ENTRIES)) custom.resize(MAX_PROBE_CUSTOM_ENTRIES);
  out.insert(out.end(), custom.begin(), custom.end());
  if (!contains(out, registry::INLINE_ENTRY)) out.push_back(registry::INLINE_ENTRY);
  return out;
}

std::optional<std::vector<std::string>> probe_entry_candidates(const fs::path& path) {
  SourceText src = read_source(path);
  if (!src.text) return std::nullopt;
  ParsedSource parsed = parse_source(*src.text);
  if (!parsed.tree) return std::nullopt;
  return entry_candidates_of(parsed.tree->root);
}

// ---- Inspection ------------------------------------------------------------------

namespace {

Json empty_result() {
  return Json{{"info", nullptr}, {"problem", nullptr}, {"parser", nullptr}, {"entry_candidates", nullptr}};
}

Json to_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Puts the report entry of a parsed script into `slot` (null when it saves
// nothing). With an index, the entry is tracked there, so `slot` must stay
// where it is until the index is finalized.
void analyze_tree(const Node* module, const fs::path& real_path, const fs::path& figures_dir, bool glob_disk,
                  OutputIndex* index, Json* slot, bool track = true) {
  const std::string entry = entry_of(module);
  savecalls::Analyzer analyzer(module, real_path.filename().string());
  analyzer.run(entry);
  if (analyzer.save_sites().empty()) {
    *slot = nullptr;
    return;
  }
  Resolved r = resolve(analyzer.patterns(), figures_dir, glob_disk, index);
  Json info = Json::object();
  info["entry"] = entry;
  info["stems"] = to_array(r.stems);
  info["unresolved"] = to_array(r.unresolved);
  if (!r.reasons.empty()) info["unresolved_reasons"] = r.reasons;
  info["dynamic_names"] = r.stems.empty();
  info["save_calls"] = analyzer.save_sites().size();
  *slot = std::move(info);
  if (track && glob_disk && index) index->track(slot, analyzer.patterns());
}

bool is_engine_executable(const std::string& python) {
  std::error_code ec1, ec2;
  const fs::path self = core::self_executable();
  const fs::path a = fs::canonical(python, ec1);
  const fs::path b = fs::canonical(self, ec2);
  if (!ec1 && !ec2) return a == b;
  return python == self.string();
}

fs::path& companion_dir_slot() {
  static fs::path dir;
  return dir;
}

std::mutex& target_cache_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Json>& target_cache() {
  static std::map<std::string, Json> cache;
  return cache;
}

std::string case_normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p.string() : abs.lexically_normal().string();
}

}  // namespace

void set_companion_dir(const fs::path& dir) { companion_dir_slot() = dir; }

fs::path companion_dir() {
  if (!companion_dir_slot().empty()) return companion_dir_slot();
  return fs::path(core::self_executable()).parent_path();
}

void reset_target_cache() {
  std::lock_guard<std::mutex> lock(target_cache_lock());
  target_cache().clear();
}

Json analyze_in_interpreter(const std::string& python, const fs::path& path, const fs::path& figures_dir,
                            std::chrono::milliseconds timeout) {
  auto real = envpaths::contained_path(figures_dir, path);
  if (!real) return Json{{"error", "脚本不在项目目录之内"}};
  std::string bytes;
  try {
    bytes = read_script_bytes(*real);
  } catch (const std::system_error& e) {
    return Json{{"error", cut(std::string("read: ") + std::strerror(e.code().value()), 200)}};
  }
  const std::string digest = core::sha1_hex(bytes);
  const std::string key = case_normal_absolute(python) + "\n" + case_normal_absolute(*real) + "\n" +
                          case_normal_absolute(figures_dir) + "\n" + digest;
  {
    std::lock_guard<std::mutex> lock(target_cache_lock());
    auto it = target_cache().find(key);
    if (it != target_cache().end()) return it->second;
  }
  const fs::path dir = companion_dir();
  core::SpawnOptions opt;
  opt.argv = {python};
  opt.argv.insert(opt.argv.end(), TARGET_PARSE_ARGS.begin(), TARGET_PARSE_ARGS.end());
  opt.argv.push_back((dir / COMPANION_NAME).string());
  opt.argv.push_back(dir.string());
  opt.argv.push_back(real->string());
  opt.argv.push_back(figures_dir.string());
  opt.stdin_mode = core::Stdio::Null;
  core::RunResult run = core::run_process(opt, timeout);
  if (!run.started) return Json{{"error", cut("spawn: " + run.start_error, 200)}};
  if (run.timed_out) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", timeout.count() / 1000.0);
    return Json{{"error", cut(std::string("spawn: the target interpreter timed out after ") + secs + " seconds", 200)}};
  }
  if (run.status != 0) {
    const std::string err = core::trim(core::decode_utf8_lossy(run.err));
    return Json{{"error", err.empty() ? "exit " + std::to_string(run.status) : last_chars(err, 300)}};
  }
  const std::string text = core::trim(core::decode_utf8_lossy(run.out));
  Json answer;
  if (text.empty()) {
    answer = Json::object();
  } else {
    auto parsed = core::try_parse_json(text);
    if (!parsed) return Json{{"error", "目标解析器的输出不是 JSON"}};
    answer = *parsed;
  }
  if (!answer.is_object() || !answer.contains("info") || !answer.contains("problem")) {
    return Json{{"error", "目标解析器的输出不合形状"}};
  }
  Json result = empty_result();
  if (answer.contains("tree") && !answer["tree"].is_null()) {
    // The companion hands over the target's own tree; the one analysis runs here.
    std::string why;
    std::unique_ptr<pyast::Tree> tree = pyast::read_json_tree(answer["tree"], &why);
    if (!tree || !tree->root || tree->root->kind != Kind::Module) return Json{{"error", "目标解析器的输出不合形状"}};
    OutputIndex own(figures_dir);
    analyze_tree(tree->root, *real, figures_dir, true, &own, &result["info"]);
    own.finalize();
    result["parser"] = PARSER_HOST;
    result["entry_candidates"] = to_array(entry_candidates_of(tree->root));
  } else {
    result["info"] = answer["info"];
    result["problem"] = answer["problem"];
    result["parser"] = answer.value("parser", Json(nullptr));
    result["entry_candidates"] = answer.value("entry_candidates", Json(nullptr));
  }
  result["parser_version"] = answer.contains("parser_version") ? answer["parser_version"] : Json(nullptr);
  std::lock_guard<std::mutex> lock(target_cache_lock());
  target_cache()[key] = result;
  return result;
}

namespace {

// Fills `out` (an inspection result whose four members already exist).
void inspect_into(Json& out, const fs::path& path, const fs::path& figures_dir,
                  const std::optional<std::string>& target_python, bool glob_disk, OutputIndex* index,
                  bool track) {
  out = empty_result();
  auto real = envpaths::contained_path(figures_dir, path);
  if (!real) {
    out["problem"] = problem(PROBLEM_IO, "脚本不在项目目录之内");
    return;
  }
  SourceText src = read_source(*real);
  if (!src.text) {
    out["problem"] = src.problem;
    return;
  }
  ParsedSource parsed = parse_source(*src.text);
  if (!parsed.tree) {
    Json prob = parsed.problem;
    if (target_python && !target_python->empty() && !is_engine_executable(*target_python)) {
      Json r = analyze_in_interpreter(*target_python, *real, figures_dir);
      if (r.contains("error")) {
        prob["parser_error"] = r["error"];
      } else if (r["problem"].is_null()) {
        out["info"] = r["info"];
        out["parser"] = PARSER_TARGET;
        out["entry_candidates"] = r["entry_candidates"];
        out["parser_version"] = r["parser_version"].is_string() ? r["parser_version"] : Json("");
        return;
      } else {
        const Json& tp = r["problem"];
        prob["target"] = Json{{"parser_version", r.value("parser_version", Json(nullptr))},
                              {"detail", tp.value("detail", Json(nullptr))},
                              {"lineno", tp.value("lineno", Json(nullptr))}};
      }
    }
    out["problem"] = prob;
    return;
  }
  analyze_tree(parsed.tree->root, *real, figures_dir, glob_disk, index, &out["info"], track);
  out["parser"] = PARSER_HOST;
  out["entry_candidates"] = to_array(entry_candidates_of(parsed.tree->root));
}

}  // namespace

Json inspect_script(const fs::path& path, const fs::path& figures_dir, const std::optional<std::string>& target_python,
                    bool glob_disk, OutputIndex* output_index) {
  Json out;
  // A caller's index shares its listing; tracking for `finalize` belongs to `discover`.
  inspect_into(out, path, figures_dir, target_python, glob_disk, output_index, false);
  return out;
}

Json analyze_script(const fs::path& path, const fs::path& figures_dir,
                    const std::optional<std::string>& target_python) {
  return inspect_script(path, figures_dir, target_python)["info"];
}

Json claims_of(const Json& scripts) {
  // Keys of an ordered object are found by a linear search: index them here.
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  std::unordered_map<std::string, size_t> at;
  for (const auto& [key, info] : scripts.items()) {
    if (!info.is_object() || !info.contains("stems")) continue;
    for (const auto& stem : info["stems"]) {
      const std::string s = stem.get<std::string>();
      auto [it, fresh] = at.emplace(s, rows.size());
      if (fresh) rows.emplace_back(s, std::vector<std::string>{});
      rows[it->second].second.push_back(key);
    }
  }
  Json claims = Json::object();
  for (auto& [stem, keys] : rows) append_member(claims, stem, to_array(keys));
  return claims;
}

Json discover(const fs::path& figures_dir, const std::optional<std::string>& target_python) {
  OutputIndex index(figures_dir);
  std::deque<Json> results;
  std::vector<std::string> keys;
  for (const auto& script : iter_scripts(figures_dir)) {
    results.emplace_back();
    keys.push_back(rel_key(script, figures_dir));
    inspect_into(results.back(), script, figures_dir, target_python, true, &index, true);
  }
  index.finalize();
  Json report = Json{{"scripts", Json::object()}, {"conflicts", Json::object()}, {"problems", Json::object()}};
  for (size_t k = 0; k < keys.size(); ++k) {
    Json& r = results[k];
    if (!r["info"].is_null()) {
      Json info = r["info"];
      if (r["parser"] == PARSER_TARGET) info["parser"] = PARSER_TARGET;
      append_member(report["scripts"], keys[k], std::move(info));
    } else if (!r["problem"].is_null()) {
      append_member(report["problems"], keys[k], r["problem"]);
    }
  }
  const Json claims = claims_of(report["scripts"]);
  for (const auto& [stem, claimants] : claims.items()) {
    if (claimants.size() < 2) continue;
    std::vector<std::string> sorted = claimants.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    report["conflicts"][stem] = to_array(sorted);
  }
  return report;
}

Draft build_draft(const fs::path& figures_dir, const std::optional<std::string>& target_python) {
  Draft d;
  d.report = discover(figures_dir, target_python);
  std::set<std::string> contested;
  for (const auto& [stem, claimants] : d.report["conflicts"].items()) contested.insert(stem);
  std::vector<std::pair<std::string, const Json*>> entries;
  for (const auto& [key, info] : d.report["scripts"].items()) entries.emplace_back(key, &info);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json scripts = Json::object();
  for (const auto& [key, info] : entries) {
    Json stems = Json::array();
    for (const auto& s : (*info)["stems"])
      if (!contested.count(s.get<std::string>())) stems.push_back(s);
    if (stems.empty()) continue;
    append_member(scripts, key, Json{{"entry", (*info)["entry"]}, {"cost", "medium"}, {"notes", ""}, {"stems", stems}});
  }
  d.registry = Json{{"version", 1}, {"scripts", scripts}};
  return d;
}

namespace {

std::vector<std::string> stem_texts(const Json& v) {
  std::vector<std::string> out;
  if (registry::empty_value(v) || !v.is_array()) return out;
  for (const auto& s : v)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// The registry file as parsed JSON (nothing when there is none). Throws
// std::system_error for a read failure and InvalidRegistry for bad JSON.
std::optional<Json> read_registry_json(const fs::path& figures_dir, fs::path* where) {
  auto existing = registry::existing_registry_path(figures_dir);
  if (!existing) return std::nullopt;
  *where = *existing;
  const std::string bytes = atomicio::read_file(*existing);
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw registry::InvalidRegistry("注册表不是合法 JSON: " + existing->string() +
                                    ": Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  if (!core::is_valid_utf8(bytes)) {
    throw registry::InvalidRegistry("注册表不是合法 JSON: " + existing->string() +
                                    ": 'utf-8' codec can't decode the bytes");
  }
  try {
    return core::parse_json(bytes);
  } catch (const core::JsonParseError& e) {
    throw registry::InvalidRegistry("注册表不是合法 JSON: " + existing->string() + ": " + e.what());
  }
}

}  // namespace

Merged merge(const fs::path& figures_dir, const std::optional<std::string>& target_python) {
  Draft draft = build_draft(figures_dir, target_python);
  Merged m;
  m.report = draft.report;
  fs::path where;
  std::optional<Json> file = read_registry_json(figures_dir, &where);
  if (!file) {
    std::vector<std::string> added;
    for (const auto& [key, e] : draft.registry["scripts"].items()) added.push_back(key);
    std::sort(added.begin(), added.end());
    m.registry = draft.registry;
    m.changes = Json{{"added_scripts", to_array(added)}, {"added_stems", Json::object()}};
    return m;
  }
  Json data = *file;
  if (!data.is_object()) throw registry::InvalidRegistry(where.string() + ": 注册表顶层必须是对象");
  registry::Registry check;
  check.load_data(data, where.string());
  std::set<std::string> collected;
  for (const auto& [key, entry] : data["scripts"].items())
    if (entry.is_object() && entry.contains("stems"))
      for (const auto& s : stem_texts(entry["stems"])) collected.insert(s);
  Json added_scripts = Json::array();
  Json added_stems = Json::object();
  for (const auto& [key, entry] : draft.registry["scripts"].items()) {
    Json fresh = Json::array();
    for (const auto& s : entry["stems"]) {
      const std::string stem = s.get<std::string>();
      if (collected.insert(stem).second) fresh.push_back(stem);
    }
    if (fresh.empty()) continue;
    Json& scripts = data["scripts"];
    if (scripts.contains(key)) {
      Json& existing = scripts[key];
      Json stems = existing.contains("stems") && existing["stems"].is_array() ? existing["stems"] : Json::array();
      for (const auto& s : fresh) stems.push_back(s);
      existing["stems"] = stems;
      added_stems[key] = fresh;
    } else {
      scripts[key] = Json{{"entry", entry["entry"]}, {"cost", entry["cost"]}, {"notes", entry["notes"]}, {"stems", fresh}};
      added_scripts.push_back(key);
    }
  }
  m.registry = data;
  m.changes = Json{{"added_scripts", added_scripts}, {"added_stems", added_stems}};
  return m;
}

// ---- The writer ------------------------------------------------------------------

fs::path write_config(const fs::path& figures_dir, const Json& cfg, bool static_discovery, const OnWritten& on_written) {
  const fs::path target = registry::registry_path(figures_dir);
  std::lock_guard<std::recursive_mutex> lock(projectmutex::project_mutex(figures_dir));
  // What is written must load again: the loader's own check, no other.
  registry::Registry().load_data(cfg, target.string());
  runconfig::StemsByScript published;
  if (static_discovery) {
    std::optional<std::set<std::string>> previous;
    try {
      auto reg = registry::open_registry(figures_dir);
      std::set<std::string> held;
      for (const auto& script : reg->all_scripts())
        for (const auto& s : reg->stems_of(script)) held.insert(s);
      previous = held;
    } catch (const registry::RegistryNotFound&) {
      previous = std::set<std::string>();
    } catch (const std::exception&) {
      previous.reset();  // an unreadable or invalid registry: nothing is recorded
    }
    if (previous && cfg.contains("scripts") && cfg["scripts"].is_object()) {
      for (const auto& [script, entry] : cfg["scripts"].items()) {
        if (!entry.is_object() || !entry.contains("stems")) continue;
        for (const auto& s : stem_texts(entry["stems"]))
          if (!previous->count(s)) published[script].insert(s);
      }
    }
  }
  // The registry lives in the project folder; a folder moved away is not
  // made again by a write that comes late (a refresh after an AI edit).
  const std::string revision = atomicio::write_json(target, cfg, 1, true, atomicio::Folder::Existing);
  if (!published.empty()) runconfig::record_discovered(figures_dir, published);
  if (on_written) on_written(revision);
  return target;
}

// ---- Registration ------------------------------------------------------------------

namespace {

Json sorted_object(const Json& obj) {
  std::map<std::string, Json> rows;
  for (const auto& [k, v] : obj.items()) rows[k] = v;
  Json out = Json::object();
  for (const auto& [k, v] : rows) out[k] = v;
  return out;
}

Json register_locked(const fs::path& figures_dir, const std::string& script, const std::vector<std::string>& stems,
                     const Registration& opt) {
  fs::path where;
  std::optional<Json> file = read_registry_json(figures_dir, &where);
  Json data;
  if (!file || registry::empty_value(*file)) {
    data = Json{{"version", 1}, {"scripts", Json::object()}};
  } else {
    data = *file;
    if (!data.is_object()) throw registry::InvalidRegistry("注册表缺少 scripts 表: " + where.string());
    if (!data.contains("scripts")) data["scripts"] = Json::object();
    if (!data["scripts"].is_object()) throw registry::InvalidRegistry("注册表缺少 scripts 表: " + where.string());
  }
  Json& scripts = data["scripts"];
  const Json prev = scripts.contains(script) && scripts[script].is_object() ? scripts[script] : Json(nullptr);
  std::set<std::string> claimed_set(stems.begin(), stems.end());
  if (opt.append && prev.is_object() && prev.contains("stems"))
    for (const auto& s : stem_texts(prev["stems"])) claimed_set.insert(s);
  const std::vector<std::string> claimed(claimed_set.begin(), claimed_set.end());

  const Json prev_artifacts =
      registry::clean_artifacts(prev.is_object() ? prev.value("artifacts", Json(nullptr)) : Json(nullptr), claimed);
  Json artifacts;
  if (!opt.artifacts) {
    artifacts = prev_artifacts;
  } else {
    const Json given = registry::clean_artifacts(*opt.artifacts, claimed);
    if (!opt.append) {
      artifacts = given;
    } else {
      std::set<std::string> given_stems;
      for (const auto& [path, stem] : given.items()) given_stems.insert(stem.get<std::string>());
      artifacts = Json::object();
      for (const auto& [path, stem] : prev_artifacts.items())
        if (!given_stems.count(stem.get<std::string>()) && !given.contains(path)) artifacts[path] = stem;
      for (const auto& [path, stem] : given.items()) artifacts[path] = stem;
    }
  }

  for (auto& [other, entry] : scripts.items()) {
    if (other == script || !entry.is_object()) continue;
    std::vector<std::string> remaining = entry.contains("stems") ? stem_texts(entry["stems"]) : std::vector<std::string>{};
    const size_t before = remaining.size();
    remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                   [&](const std::string& s) { return claimed_set.count(s) > 0; }),
                    remaining.end());
    if (remaining.size() != before) entry["stems"] = to_array(remaining);
    if (entry.contains("stem_aliases")) {
      Json a = registry::clean_stem_aliases(entry["stem_aliases"], remaining);
      if (a.empty()) entry.erase("stem_aliases"); else entry["stem_aliases"] = a;
    }
    if (entry.contains("artifacts")) {
      Json a = registry::clean_artifacts(entry["artifacts"], remaining);
      for (const auto& [path, stem] : artifacts.items()) a.erase(path);
      if (a.empty()) entry.erase("artifacts"); else entry["artifacts"] = a;
    }
  }

  Json aliases = prev.is_object() && prev.contains("stem_aliases") && prev["stem_aliases"].is_object()
                     ? prev["stem_aliases"]
                     : Json::object();
  if (opt.stem_aliases && opt.stem_aliases->is_object())
    for (const auto& [saved, stem] : opt.stem_aliases->items()) aliases[saved] = stem;
  aliases = registry::clean_stem_aliases(aliases, claimed);

  if (claimed.empty()) {
    scripts.erase(script);
  } else {
    Json e = Json::object();
    e["entry"] = opt.entry;
    if (!opt.cost.empty()) e["cost"] = opt.cost;
    else if (prev.is_object() && prev.contains("cost")) e["cost"] = prev["cost"];
    else e["cost"] = "medium";
    if (!opt.notes.empty()) e["notes"] = opt.notes;
    else if (prev.is_object() && prev.contains("notes")) e["notes"] = prev["notes"];
    else e["notes"] = "";
    e["stems"] = to_array(claimed);
    if (!artifacts.empty()) e["artifacts"] = sorted_object(artifacts);
    if (!aliases.empty()) e["stem_aliases"] = aliases;
    scripts[script] = e;
  }
  write_config(figures_dir, data, false, opt.on_written);
  return data;
}

}  // namespace

Json register_stems(const fs::path& figures_dir, const std::string& script, const std::vector<std::string>& stems,
                    const Registration& options) {
  std::lock_guard<std::recursive_mutex> lock(projectmutex::project_mutex(figures_dir));
  return register_locked(figures_dir, script, stems, options);
}

bool unregister_stem(const fs::path& figures_dir, const std::string& script, const std::string& stem,
                     const OnWritten& on_written) {
  std::lock_guard<std::recursive_mutex> lock(projectmutex::project_mutex(figures_dir));
  Json data;
  try {
    fs::path where;
    auto file = read_registry_json(figures_dir, &where);
    data = file ? *file : Json::object();
  } catch (const std::exception&) {
    return false;
  }
  if (!data.is_object() || !data.contains("scripts") || !data["scripts"].is_object()) return false;
  const Json& scripts = data["scripts"];
  if (!scripts.contains(script) || !scripts[script].is_object()) return false;
  const Json& entry = scripts[script];
  std::vector<std::string> stems = entry.contains("stems") ? stem_texts(entry["stems"]) : std::vector<std::string>{};
  if (std::find(stems.begin(), stems.end(), stem) == stems.end()) return false;
  stems.erase(std::remove(stems.begin(), stems.end(), stem), stems.end());
  Registration opt;
  opt.entry = entry.contains("entry") && entry["entry"].is_string() ? entry["entry"].get<std::string>() : "main";
  opt.cost = "";
  opt.notes = "";
  opt.on_written = on_written;
  register_locked(figures_dir, script, stems, opt);
  return true;
}

std::optional<Json> registered_stem_origins(const fs::path& figures_dir, const std::string& script) {
  Json data;
  try {
    fs::path where;
    auto file = read_registry_json(figures_dir, &where);
    if (!file) return Json::object();
    data = *file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!data.is_object() || !data.contains("scripts") || !data["scripts"].is_object()) return std::nullopt;
  if (!data["scripts"].contains(script)) return Json::object();
  const Json& entry = data["scripts"][script];
  if (!entry.is_object()) return std::nullopt;
  const Json stems = entry.contains("stems") ? entry["stems"] : Json(nullptr);
  if (!registry::empty_value(stems)) {
    if (!stems.is_array()) return std::nullopt;
    for (const auto& s : stems)
      if (!s.is_string()) return std::nullopt;
  }
  const std::set<std::string> discovered = runconfig::discovered_stems(figures_dir, script);
  Json out = Json::object();
  for (const auto& s : stem_texts(stems)) out[s] = discovered.count(s) ? "static" : "unknown";
  return out;
}

std::vector<std::string> registered_stems(const fs::path& figures_dir, const std::string& script) {
  auto origins = registered_stem_origins(figures_dir, script);
  std::vector<std::string> out;
  if (!origins) return out;
  for (const auto& [stem, origin] : origins->items()) out.push_back(stem);
  return out;
}

// ---- The maintenance program --------------------------------------------------------

namespace {

const char* USAGE = "usage: quorvel-discover [-h] [--write] figures_dir\n";

void print_report(const Json& report, std::ostream& out) {
  std::vector<std::string> keys;
  for (const auto& [key, info] : report["scripts"].items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const Json& info = report["scripts"][key];
    out << "  " << key << "  [" << info["entry"].get<std::string>() << "]  " << info["stems"].size() << " stems\n";
    for (const auto& p : info["unresolved"]) {
      const std::string pat = p.get<std::string>();
      out << "    ? 无法与磁盘产物对上: " << pat;
      if (info.contains("unresolved_reasons") && info["unresolved_reasons"].contains(pat))
        out << " (" << info["unresolved_reasons"][pat].get<std::string>() << ")";
      out << "\n";
    }
    if (info.value("dynamic_names", false)) {
      out << "    ! " << info["save_calls"].get<long>()
          << " 处 save/savefig 的文件名来自运行期数据，静态定位不到 stem —— 用「试运行探测」按真实产出登记（quorvel 设置 → "
             "脚本注册表，或手工写 quorvel_registry.json）\n";
    }
  }
  if (!report["conflicts"].empty()) {
    out << "  ⚠ 归属冲突（未分配，请在 quorvel_registry.json 手工裁决）:\n";
    for (const auto& [stem, claimants] : report["conflicts"].items()) {
      out << "    " << stem << ": " << core::join(claimants.get<std::vector<std::string>>(), " vs ") << "\n";
    }
  }
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> folder;
  bool write = false;
  bool only_positional = false;
  for (const auto& a : args) {
    if (!only_positional && (a == "-h" || a == "--help")) {
      out << USAGE << "\n静态发现图脚本与产物，起草或合并脚本注册表\n\npositional arguments:\n  figures_dir\n\n"
          << "options:\n  -h, --help  show this help message and exit\n"
          << "  --write     生成/合并 quorvel_registry.json（现有条目优先）\n";
      return 0;
    }
    if (!only_positional && a == "--write") {
      write = true;
    } else if (!only_positional && a == "--") {
      only_positional = true;
    } else if (!only_positional && a.size() > 1 && a[0] == '-') {
      err << USAGE << "quorvel-discover: error: unrecognized arguments: " << a << "\n";
      return 2;
    } else if (folder) {
      err << USAGE << "quorvel-discover: error: unrecognized arguments: " << a << "\n";
      return 2;
    } else {
      folder = a;
    }
  }
  if (!folder) {
    err << USAGE << "quorvel-discover: error: the following arguments are required: figures_dir\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    err << "目录不存在: " << *folder << "\n";
    return 1;
  }
  const fs::path dir = fs::absolute(*folder, ec);
  try {
    if (write) {
      Merged m = merge(dir);
      const fs::path written = write_config(dir, m.registry, true);
      out << "已写入 " << written.string() << "\n";
      print_report(m.report, out);
      const Json& added = m.changes["added_scripts"];
      if (!added.empty()) out << "  + 新脚本: " << core::join(added.get<std::vector<std::string>>(), ", ") << "\n";
      for (const auto& [script, stems] : m.changes["added_stems"].items())
        out << "  + " << script << " 新增 stems: " << core::join(stems.get<std::vector<std::string>>(), ", ") << "\n";
      if (added.empty() && m.changes["added_stems"].empty()) out << "  （无新增，现有注册表未改动）\n";
    } else {
      Draft d = build_draft(dir);
      print_report(d.report, out);
      size_t stems = 0;
      for (const auto& [k, e] : d.registry["scripts"].items()) stems += e["stems"].size();
      out << "  草稿共 " << d.registry["scripts"].size() << " 个脚本 / " << stems
          << " 个 stem（--write 落盘；cost 默认 medium 请按需修正）\n";
    }
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quorvel::discover
