// The diagnostics module's redaction rules above the text redaction:
// project roots, the object walk, URL and path facts, path shortening and
// the value projections.
#include "quorvel/diag/diagnostics.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/workers/session/worker_services.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <regex>

namespace quorvel::diagnostics {

namespace {

using diagnostictext::digest;

const std::set<std::string> SECRET_KEYS = {"api_key", "token", "secret", "password", "auth"};
const std::set<std::string> PSEUDONYM_KEYS = {"install_id", "anonymous_id", "distinct_id"};
const std::set<std::string> USER_INVENTORY_KEYS = {"recent_projects", "pinned_projects", "projects"};

const std::set<std::string> KNOWN_SEGMENTS = {
    "quorvelfile", "export",     "exports",    "canvases",  "layouts",          "original_backups",
    "cache",       "quorvel",    ".venv",      "venv",      "env",              "bin",
    "Scripts",     "lib",        "site-packages", "python", "python3",          "python.exe",
    "Users",       "home",       "Volumes",    "Library",   "CloudStorage",     "Mobile Documents",
    "Documents",   "Desktop",    "Downloads",  "tmp",       "private",          "var",
    "opt",         "Applications", "AppData",  "Local",     "Roaming",          "Microsoft",
    "WindowsApps", "Programs",   "Program Files", "Program Files (x86)", "usr", "local",
    "Frameworks",  "Python.framework", "Versions", "Current", "Cellar",         "homebrew",
    ".pyenv",      "pyenv",      "versions",   "shims",     "miniconda3",       "anaconda3",
    "miniforge3",  "mambaforge", "envs"};
const std::set<std::string> INTERPRETER_PARENTS = {"bin", "Python", "Scripts", "Programs", "WindowsApps"};
const std::set<std::string> VERSION_PARENTS = {"versions", "Versions"};
const std::array<std::string_view, 8> CLOUD_HINTS = {"cloudstorage", "mobile documents", "onedrive", "dropbox",
                                                     "google drive", "nutstore", "坚果云", "icloud"};
const std::set<std::string> KNOWN_EXTENSIONS = {
    "bam", "bed",   "bmp",     "bz2",  "cfg", "csv",    "dat", "dll",   "dylib", "eps",  "fa",   "fasta",
    "fastq", "feather", "gff", "gif",  "gtf", "gz",     "h5",  "hdf5",  "ini",   "jpeg", "jpg",  "json",
    "log", "mat",   "md",      "npy",  "npz", "parquet", "pdf", "pickle", "pkl",  "png",  "ps",   "py",
    "pyc", "pyd",   "pyi",     "pyw",  "pyx", "so",     "svg", "tar",   "tif",   "tiff", "toml", "tsv",
    "txt", "vcf",   "webp",    "xls",  "xlsx", "xz",    "yaml", "yml",  "zip"};

const std::set<std::string> BUILTIN_EXCEPTIONS = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "EncodingWarning", "EnvironmentError", "Exception", "ExceptionGroup",
    "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning", "GeneratorExit", "IOError",
    "ImportError", "ImportWarning", "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError",
    "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError", "NameError",
    "NotADirectoryError", "NotImplementedError", "OSError", "OverflowError", "PendingDeprecationWarning",
    "PermissionError", "ProcessLookupError", "PythonFinalizationError", "RecursionError", "ReferenceError",
    "ResourceWarning", "RuntimeError", "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError",
    "SyntaxWarning", "SystemError", "SystemExit", "TabError", "TimeoutError", "TypeError", "UnboundLocalError",
    "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning",
    "UserWarning", "ValueError", "Warning", "ZeroDivisionError"};

bool contains_secret_fragment(const std::string& lower) {
  return std::any_of(SECRET_KEYS.begin(), SECRET_KEYS.end(),
                     [&](const std::string& f) { return lower.find(f) != std::string::npos; });
}

std::string strip_trailing_separators(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

std::string real_path_of(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(p), ec);
  return ec ? p : real.string();
}

bool is_drive(std::string_view seg) {
  return seg.size() == 2 && seg[1] == ':' && ((seg[0] >= 'a' && seg[0] <= 'z') || (seg[0] >= 'A' && seg[0] <= 'Z'));
}

bool interpreter_shaped(std::string_view seg) {
  static const std::regex shape(R"(pythonw?(\d{1,3}|\d\.\d{1,2})?(\.exe)?)", std::regex::icase);
  return std::regex_match(seg.begin(), seg.end(), shape);
}

bool version_segment(std::string_view seg) {
  static const std::regex shape(R"(\d{1,2}(\.\d{1,3}){1,2})");
  return std::regex_match(seg.begin(), seg.end(), shape);
}

std::vector<std::string> split_separators(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '/' || c == '\\') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

bool is_absolute_text(std::string_view s) { return !s.empty() && s[0] == '/'; }

// The names of the files beside the worker script, read once.
const std::set<std::string>& engine_file_names() {
  static std::once_flag once;
  static std::set<std::string> names;
  std::call_once(once, [] {
    try {
      fs::path script = pool::services().worker_script();
      std::error_code ec;
      for (fs::directory_iterator it(script.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) names.insert(it->path().filename().string());
    } catch (...) {
    }
  });
  return names;
}

std::string value_text(const Json& v) {
  if (!core::truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return "True";
  if (v.is_number()) return core::dump_compact(v);
  return core::dump_json(v);
}

bool is_code(std::string_view s) {
  static const std::regex shape(R"([a-z][a-z0-9_]{0,63})");
  return std::regex_match(s.begin(), s.end(), shape);
}

bool is_str_token(std::string_view s) {
  static const std::regex shape(R"(str:[0-9a-f]{10})");
  return std::regex_match(s.begin(), s.end(), shape);
}

bool known_site_package(std::string_view name) {
  static const std::set<std::string, std::less<>> SITE = {
      "click",     "contourpy",  "cycler",     "dateutil", "docopt",  "fire",      "fontTools",  "IPython",
      "kiwisolver", "lxml",      "matplotlib", "matplotlib_inline", "mpl_toolkits", "numpy", "packaging",
      "pandas",    "PIL",        "pyparsing",  "scipy",    "seaborn", "six",       "typer"};
  return SITE.count(name) > 0;
}

bool curated_or_same_name(std::string_view name) {
  for (const auto& [import_name, dist] : depresolve::CURATED)
    if (import_name == name) return true;
  return std::find(depresolve::SAME_NAME.begin(), depresolve::SAME_NAME.end(), name) != depresolve::SAME_NAME.end();
}

}  // namespace

bool is_known_site_package(std::string_view name) { return known_site_package(name); }
bool is_trusted_import(std::string_view name) { return known_site_package(name) || curated_or_same_name(name); }

// ------------------------------------------------------------- project roots

Roots project_roots(const Json& project_status) {
  std::vector<std::string> paths;
  if (project_status.is_object()) {
    auto it = project_status.find("figures_dir");
    if (it != project_status.end() && it->is_string()) paths.push_back(it->get<std::string>());
  }
  try {
    Json cfg = config::load();
    for (const char* section : {"recent_projects", "pinned_projects"}) {
      const Json& list = cfg[section];
      if (!list.is_array()) continue;
      for (const auto& e : list)
        if (e.is_object() && e.contains("path") && e["path"].is_string()) paths.push_back(e["path"].get<std::string>());
    }
  } catch (...) {
    // What was gathered before the failure stands.
  }
  std::vector<std::string> unique;
  for (const auto& p : paths)
    if (!p.empty() && is_absolute_text(p) && std::find(unique.begin(), unique.end(), p) == unique.end())
      unique.push_back(p);
  Roots pairs;
  for (const auto& p : unique) {
    const std::string real = real_path_of(p);
    const std::string token = "<project:" + digest(real) + ">";
    std::vector<std::string> spellings;
    for (const auto& s : {strip_trailing_separators(p), strip_trailing_separators(real)}) {
      if (s.empty()) continue;
      spellings.push_back(s);
      if (s.find('\\') != std::string::npos) {
        std::string forward = s;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        spellings.push_back(forward);
      }
    }
    std::vector<std::string> seen;
    for (const auto& s : spellings) {
      if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
      seen.push_back(s);
      pairs.push_back({s, token});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const diagnostictext::RootPair& a, const diagnostictext::RootPair& b) {
    return a.spelling.size() > b.spelling.size();
  });
  return pairs;
}

// ---------------------------------------------------------------- object walk

Json redact_obj(const Json& value, const Roots& roots, const Facts& facts) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string lower = core::to_lower_ascii(it.key());
      const Json& v = it.value();
      if (contains_secret_fragment(lower) || PSEUDONYM_KEYS.count(lower)) {
        out[it.key()] = core::truthy(v) ? Json("***") : v;
      } else if ((core::ends_with(lower, "url") || core::ends_with(lower, "uri") || core::ends_with(lower, "endpoint")) &&
                 v.is_string() && !v.get_ref<const std::string&>().empty()) {
        out[it.key()] = url_fact(v.get<std::string>());
      } else if (USER_INVENTORY_KEYS.count(lower) && (v.is_array() || v.is_object())) {
        out[it.key()] = Json{{"count", v.size()}};
      } else {
        out[it.key()] = redact_obj(v, roots, facts);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(redact_obj(v, roots, facts));
    return out;
  }
  if (value.is_string()) return diagnostictext::redact_text(value.get_ref<const std::string&>(), roots, facts);
  return value;
}

Json redact_obj(const Json& value, const Roots& roots) { return redact_obj(value, roots, Facts::current()); }

// --------------------------------------------------------------------- URLs

std::string url_fact(std::string_view raw) {
  auto fail = [&] { return "url:" + digest(core::decode_utf8_lossy(raw)); };
  const std::string url = core::trim(raw);
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return fail();
  std::string scheme = core::to_lower_ascii(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return fail();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return fail();
  if (url.compare(colon + 1, 2, "//") != 0) return fail();
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string netloc = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = netloc.rfind('@');
  std::string hostport = at == std::string::npos ? netloc : netloc.substr(at + 1);
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return fail();
    host = hostport.substr(0, close + 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail();
      port = rest.substr(1);
    }
  } else {
    size_t c = hostport.rfind(':');
    host = c == std::string::npos ? hostport : hostport.substr(0, c);
    if (c != std::string::npos) port = hostport.substr(c + 1);
  }
  host = core::to_lower_ascii(host);
  if (host.empty() || host == "[]") return fail();
  long port_value = 0;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
      return fail();
    port_value = std::stol(port);
    if (port_value > 65535) return fail();
  }
  std::string out = scheme + "://" + host;
  if (port_value != 0) out += ":" + std::to_string(port_value);
  return out;
}

// -------------------------------------------------------------------- paths

std::string path_fact(std::string_view path, const Roots& roots, const Facts& facts, bool interpreter) {
  const std::string text = diagnostictext::redact_text(path, roots, facts);
  std::vector<std::string> out;
  for (const auto& seg : split_separators(text)) {
    const std::string prev = out.empty() ? std::string() : out.back();
    const bool keep = seg.empty() || seg == "~" || seg == "<user>" || KNOWN_SEGMENTS.count(seg) ||
                      core::starts_with(seg, "<project:") || core::starts_with(seg, "seg:") ||
                      seg.find("-acct:") != std::string::npos || is_drive(seg) ||
                      (interpreter && interpreter_shaped(seg) && !out.empty() &&
                       (INTERPRETER_PARENTS.count(prev) || is_drive(prev) || interpreter_shaped(prev))) ||
                      (interpreter && version_segment(seg) && !out.empty() && VERSION_PARENTS.count(prev));
    out.push_back(keep ? seg : "seg:" + digest(seg));
  }
  return core::join(out, "/");
}

std::string path_fact(std::string_view path, const Roots& roots, bool interpreter) {
  return path_fact(path, roots, Facts::current(), interpreter);
}

Json paths_in(const Json& value, const Roots& roots, const Facts& facts) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = paths_in(it.value(), roots, facts);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(paths_in(v, roots, facts));
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (is_absolute_text(s) || core::starts_with(s, "~")) return path_fact(s, roots, facts);
  }
  return value;
}

bool has_cloud_hint(std::string_view path) {
  const std::string lower = core::to_lower_unicode(path);
  return std::any_of(CLOUD_HINTS.begin(), CLOUD_HINTS.end(),
                     [&](std::string_view h) { return lower.find(h) != std::string::npos; });
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segs;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) segs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) segs.push_back(cur);
  return segs;
}

std::string shorten_path_text(std::string_view path) {
  const std::vector<std::string> segs = path_segments(path);
  if (segs.empty()) return std::string(path);
  const std::string& last = segs.back();
  std::string hashed = "file:" + digest(last);
  size_t dot = last.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < last.size()) {
    std::string ext = core::to_lower_ascii(last.substr(dot + 1));
    if (KNOWN_EXTENSIONS.count(ext)) hashed += "." + ext;
  }
  const std::string ELLIPSIS = "\xE2\x80\xA6";
  std::optional<size_t> site;
  for (size_t i = 0; i < segs.size(); ++i)
    if (core::to_lower_ascii(segs[i]) == "site-packages") site = i;
  if (site && *site + 1 < segs.size() && known_site_package(segs[*site + 1])) {
    std::string out = ELLIPSIS + "/site-packages/" + segs[*site + 1];
    if (*site + 2 < segs.size()) out += "/" + hashed;
    return out;
  }
  if (segs.size() >= 3 && core::to_lower_ascii(segs[segs.size() - 3]) == "quorvel" &&
      core::to_lower_ascii(segs[segs.size() - 2]) == "engine" && engine_file_names().count(last))
    return ELLIPSIS + "/quorvel/engine/" + last;
  return ELLIPSIS + "/" + hashed;
}

std::string shorten_paths(std::string_view line_view) {
  static const std::regex quoted(R"((['"])((?:[A-Za-z]:[\\/]|\\\\|/)[^'"]*)\1)");
  static const std::regex unquoted(
      R"((?:[A-Za-z]:[\\/]|\\\\)(?:[^\\/'"`<>|\n]+[\\/])*[^\\/'"`<>|\s]+|/(?:[^/\s'"`<>|]+/)+[^/\s'"`<>|]+)");
  const std::string ELLIPSIS = "\xE2\x80\xA6";
  std::string line(line_view);
  std::string step;
  size_t copied = 0;
  for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it) {
    const auto& m = *it;
    const std::string inside = m[2].str();
    step.append(line, copied, static_cast<size_t>(m.position(0)) - copied);
    if (inside[0] == '/' && std::count(inside.begin(), inside.end(), '/') < 2) step += m.str(0);
    else step += m[1].str() + shorten_path_text(inside) + m[1].str();
    copied = static_cast<size_t>(m.position(0) + m.length(0));
  }
  step.append(line, copied, std::string::npos);
  std::string out;
  copied = 0;
  for (std::sregex_iterator it(step.begin(), step.end(), unquoted), end; it != end; ++it) {
    const auto& m = *it;
    const size_t pos = static_cast<size_t>(m.position(0));
    out.append(step, copied, pos - copied);
    if (pos >= ELLIPSIS.size() && step.compare(pos - ELLIPSIS.size(), ELLIPSIS.size(), ELLIPSIS) == 0)
      out += m.str(0);
    else out += shorten_path_text(m.str(0));
    copied = pos + static_cast<size_t>(m.length(0));
  }
  out.append(step, copied, std::string::npos);
  return out;
}

// ---------------------------------------------------------------- projections

std::string closed(const Json& value, const std::set<std::string>& allowed) {
  const std::string t = value_text(value);
  if (t.empty() || allowed.count(t)) return t;
  return "str:" + digest(t);
}

std::string vetted(const Json& value) {
  const std::string t = value_text(value);
  if (t.empty() || is_code(t) || is_str_token(t)) return t;
  return "str:" + digest(t);
}

std::string version_for_export(const Json& value) {
  const std::string t = value_text(value);
  if (t.empty() || logsafe::version_shaped(t)) return t;
  return "str:" + digest(t);
}

std::string module_name_for_export(std::string_view name) {
  const std::string whole(name);
  const size_t dot = whole.find('.');
  const std::string top = whole.substr(0, dot);
  if (stdlibnames::is_published_stdlib(top) || known_site_package(top)) {
    if (dot == std::string::npos) return whole;
    return top + ".mod:" + digest(whole);
  }
  return "mod:" + digest(whole);
}

std::string import_name_for_export(std::string_view name) {
  if (name.empty()) return "";
  if (curated_or_same_name(name)) return std::string(name);
  return module_name_for_export(name);
}

bool is_builtin_exception(std::string_view name) { return BUILTIN_EXCEPTIONS.count(std::string(name)) > 0; }

std::string exception_type_for_export(std::string_view raw) {
  const std::string name = core::trim(raw);
  if (is_builtin_exception(name)) return name;
  const size_t dot = name.find('.');
  if (dot != std::string::npos && known_site_package(std::string_view(name).substr(0, dot)))
    return name.substr(0, dot) + ".exc:" + digest(name);
  return "exc:" + digest(name);
}

}  // namespace quorvel::diagnostics
