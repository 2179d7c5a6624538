/*
 * Finds ROOT installations, describes them, and builds the environment variables a process needs
 * to use one. discover_installs collects folders from ROOTSYS, PATH, the Windows registry and
 * common locations, and inspect_root decides from the files on disk which of them count.
 * overlay_spec reduces an install to a small Json record; the key, fingerprint and environment
 * functions pass such a record through valid_spec first, so a malformed one gives an empty string
 * or an unchanged environment. apply_overlay inspects the folder again, so an install removed
 * since then adds nothing. The Windows flag falls back to the host when unset. The shared mutable
 * state is the cached MSVC answer, guarded by a mutex.
 */
#include "quorvel/envs/rootenv.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/project/common/scanbudget.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>

namespace quorvel::rootenv {

namespace fs = std::filesystem;

namespace {

// A lone separator is kept, so "/" does not become an empty path.
std::string strip_trailing(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Works on the text alone and does not touch the disk: "/opt/root/x/../" becomes "/opt/root", and
// links are not followed.
std::string normalise(const std::string& folder) {
  return strip_trailing(fs::path(folder).lexically_normal().string());
}

// Accepts the absolute forms of both platforms on either host: "/opt/root", "C:\root" and
// "\\host\share". "C:root" is refused, because it depends on the current folder of that drive.
bool absolute_any(const std::string& p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// A bounded regular file read, or nothing.
std::optional<std::string> read_capped(const fs::path& p, long long cap) {
  try {
    scanbudget::ReadOptions o;
    o.max_bytes = cap;
    return scanbudget::read_regular_text(p.parent_path(), {p.filename().string()}, o);
  } catch (...) {
    // Any failure counts as having no text, so callers go on to the next file or leave the field
    // empty.
    return std::nullopt;
  }
}

// Searched in this order for the version, and stamped in this order by fingerprint_of, so changing
// or reordering the list changes existing fingerprints.
const std::vector<std::string> HEADERS = {"include/RVersion.h", "include/root/RVersion.h", "include/ROOT/RVersion.hxx",
                                          "include/root/ROOT/RVersion.hxx"};

// Tries each header first by its release string, then by its three number macros, and falls back
// to the folder name. A release of "6.38/02" becomes "6.38.02"; if nothing matches, the result is
// empty.
std::string version_of(const fs::path& root) {
  static const std::regex release(R"(ROOT_RELEASE\s+"(\d[^"]*)\")");
  for (const auto& h : HEADERS) {
    auto text = read_capped(root / h, 262144);
    if (!text) continue;
    std::smatch m;
    if (std::regex_search(*text, m, release)) {
      std::string v = m[1];
      std::replace(v.begin(), v.end(), '/', '.');
      return v;
    }
    auto macro = [&](const char* part) -> std::optional<int> {
      std::regex re(std::string(R"(#\s*define\s+ROOT_VERSION_)") + part + R"((?:_NUM)?\s+(\d+))");
      std::smatch mm;
      if (std::regex_search(*text, mm, re)) return std::stoi(mm[1]);
      return std::nullopt;
    };
    auto major = macro("MAJOR"), minor = macro("MINOR"), patch = macro("PATCH");
    if (major && minor && patch) {
      char buf[64];
      // The patch number is padded to two digits so that 6, 38 and 2 give "6.38.02", the same text
      // as the release string would.
      std::snprintf(buf, sizeof buf, "%d.%d.%02d", *major, *minor, *patch);
      return buf;
    }
  }
  // Last resort, for installs whose headers cannot be read: a folder named root_v6.30.04 gives
  // "6.30.04".
  static const std::regex in_name(R"((\d+\.\d+(?:[./]\d+)?))");
  std::string name = fs::path(strip_trailing(root.string())).filename().string();
  std::smatch m;
  if (std::regex_search(name, m, in_name)) {
    std::string v = m[1];
    std::replace(v.begin(), v.end(), '/', '.');
    return v;
  }
  return "";
}

// Collects the minor Python 3 versions for which bindings exist, read from file names:
// libcppyy3_11.so adds 11. A missing folder adds nothing, and at most 400 entries are looked at,
// so a crowded library folder cannot hold up discovery.
void scan_tags(const fs::path& dir, std::set<int>& tags) {
  static const std::regex tag(R"((?:cppyy|Pythonizations)(?:_backend)?3[_.](\d{1,2}))");
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && n < 400; it.increment(ec), ++n) {
    std::string name = it->path().filename().string();
    std::smatch m;
    if (std::regex_search(name, m, tag)) tags.insert(std::stoi(m[1]));
  }
}

// Size and modification time in nanoseconds, so 120 bytes written at second 5 give
// "120:5000000000". A file that cannot be examined gives "-", which makes its appearing or
// vanishing a change as well.
std::string file_stamp(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return "-";
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(ns);
}

std::vector<std::string> glob_sorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // Sorting by bytes here keeps the order independent of the locale. It must come before the cut
  // to 16, or the entries kept would depend on directory order.
  std::sort(out.begin(), out.end());
  if (out.size() > 16) out.resize(16);
  return out;
}

// A missing variable and an empty one look the same to callers.
std::string env_value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

// Puts `value` first in a separated list, removing equal and empty entries.
std::string put_first(const std::string& current, const std::string& value, char sep, bool fold) {
  // With fold set, entries are compared without regard to case but keep their spelling.
  // "/b:/a::/c" with "/a" gives "/a:/b:/c". Dropping the empty entry matters because in PATH and
  // the library path it stands for the current folder.
  auto key = [&](const std::string& s) { return fold ? core::to_lower_ascii(s) : s; };
  std::vector<std::string> out{value};
  for (const auto& e : core::split(current, sep))
    if (!e.empty() && key(e) != key(value)) out.push_back(e);
  return core::join(out, std::string(1, sep));
}

std::mutex msvc_mu;
// The last answer and when it was obtained; empty until the first query or after a reset. Read and
// written only while msvc_mu is held.
std::optional<std::pair<bool, std::chrono::steady_clock::time_point>> msvc_cached;

}  // namespace

Json Install::to_json() const {
  Json tags = Json::array();
  for (int t : py_tags) tags.push_back(t);
  return Json{{"root", root},          {"version", version},          {"python_dir", python_dir},
              {"lib_dirs", lib_dirs},  {"py_tags", tags},             {"build_python", build_python},
              {"cppyy_dir", cppyy_dir ? Json(*cppyy_dir) : Json(nullptr)}, {"source", source}};
}

std::string thisroot_name(std::optional<bool> windows) {
  return windows.value_or(runtime::host_windows()) ? "thisroot.bat" : "thisroot.sh";
}

// Gives nothing unless the folder has the platform's thisroot script and a ROOT Python module. The
// source field is left for discover_installs to fill in.
std::optional<Install> inspect_root(const std::string& folder, std::optional<bool> windows) {
  bool win = windows.value_or(runtime::host_windows());
  if (folder.empty()) return std::nullopt;
  fs::path root(normalise(folder));
  if (!runtime::is_dir(root) || !runtime::is_file(root / "bin" / thisroot_name(win))) return std::nullopt;
  // The first folder holding the module wins, so this order decides when several do: bin comes
  // first on Windows and last elsewhere.
  std::vector<fs::path> order = win ? std::vector<fs::path>{root / "bin", root / "lib", root / "lib" / "root"}
                                    : std::vector<fs::path>{root / "lib", root / "lib" / "root", root / "bin"};
  std::optional<fs::path> python_dir;
  for (const auto& d : order)
    if (runtime::is_file(d / "ROOT" / "__init__.py") || runtime::is_file(d / "ROOT.py")) {
      python_dir = d;
      break;
    }
  if (!python_dir) return std::nullopt;
  Install in;
  in.root = root.string();
  in.python_dir = python_dir->string();
  for (const auto& d : {root / "lib", root / "lib" / "root"})
    if (runtime::is_dir(d)) in.lib_dirs.push_back(d.string());
  // The Python folder is often one of the library folders too and is then scanned twice; the set
  // absorbs the repeats.
  scan_tags(*python_dir, in.py_tags);
  for (const auto& d : in.lib_dirs) scan_tags(d, in.py_tags);
  in.version = version_of(root);
  if (auto text = read_capped(*python_dir / "ROOT" / "_python_version.py", 65536)) in.build_python = build_python_of(*text);
  if (win && runtime::is_dir(root / "bin" / "cppyy")) in.cppyy_dir = (root / "bin" / "cppyy").string();
  return in;
}

// Both "3.11.2" and (3, 11) on the right-hand side give "3.11", and a type annotation before the
// equals sign is allowed. The first assignment decides: if it holds no such pair, the result is
// empty and later lines are not read.
std::string build_python_of(const std::string& text) {
  static const std::regex assign(R"(^\s*_root_python_version\s*(?::[^=]*)?=(.*)$)");
  static const std::regex nums(R"((\d+)\s*[.,]\s*(\d+))");
  for (const auto& line : core::split(text, '\n')) {
    std::smatch m;
    if (!std::regex_match(line, m, assign)) continue;
    std::string rhs = m[1];
    std::smatch n;
    if (std::regex_search(rhs, n, nums)) return n[1].str() + "." + n[2].str();
    return "";
  }
  return "";
}

// Works in two stages: first it gathers candidate folders with their source, then it resolves,
// deduplicates and inspects them. The order of gathering is the order of preference, because a
// folder reached in several ways keeps its first source: ROOTSYS, then PATH, registry and common
// places.
std::vector<Install> discover_installs(const std::optional<Environment>& env_in, std::optional<bool> windows,
                                       const RegistryReader* registry, scanbudget::Budget* budget,
                                       const std::optional<std::string>& home_in, int limit) {
  bool win = windows.value_or(runtime::host_windows());
  Environment env = env_in ? *env_in : core::current_environment();
  std::vector<std::pair<std::string, std::string>> raw;  // (folder, source)
  std::string rootsys = env_value(env, "ROOTSYS");
  if (!rootsys.empty()) raw.emplace_back(rootsys, "rootsys");
  std::string path = env_value(env, "PATH");
  // Windows usually spells the name Path, so that spelling is tried when PATH gives nothing.
  if (path.empty()) path = env_value(env, "Path");
  int items = 0;
  for (auto item : core::split(path, win ? ';' : ':')) {
    item = core::trim(item);
    item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
    if (item.empty()) continue;
    if (++items > 64) break;
    // The entry is the install's bin folder, so its parent is the candidate. Trailing separators
    // are stripped first, because the parent of "/opt/root/bin/" would otherwise be
    // "/opt/root/bin".
    if (runtime::is_file(fs::path(item) / "thisroot.bat") || runtime::is_file(fs::path(item) / "thisroot.sh"))
      raw.emplace_back(fs::path(strip_trailing(item)).parent_path().string(), "path");
  }
  if (win && registry && registry->subkeys && registry->values) {
    // Lets through "ROOT", "ROOT 6.38" and "ROOTv6" but not a longer word that merely begins with
    // ROOT. This is only a first sieve; inspect_root still has to accept the folder.
    static const std::regex display(R"(^ROOT($|[\s_\-0-9]|v[0-9]))");
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // Set when the budget runs out; it ends the walk over both hives and views, while folders
    // already gathered stay in the list.
    bool stop = false;
    for (const char* hive : {"HKCU", "HKLM"}) {
      for (int view : {64, 32}) {
        if (stop) break;
        std::vector<std::string> subs;
        try {
          subs = registry->subkeys(hive, view, key);
        } catch (...) {
        }
        if (subs.size() > 512) subs.resize(512);
        for (const auto& sub : subs) {
          if (budget && !budget->charge_entry()) {
            stop = true;
            break;
          }
          std::map<std::string, std::string> values;
          try {
            values = registry->values(hive, view, key + "\\" + sub);
          } catch (...) {
            // One unreadable entry is skipped without giving up the rest of the key.
            continue;
          }
          if (!std::regex_search(core::trim(values["DisplayName"]), display)) continue;
          std::string loc = core::trim(values["InstallLocation"]);
          loc.erase(std::remove(loc.begin(), loc.end(), '"'), loc.end());
          if (loc.empty()) {
            std::string u = values["UninstallString"];
            std::string prog = u;
            if (!u.empty() && u[0] == '"' && u.find('"', 1) != std::string::npos) prog = u.substr(1, u.find('"', 1) - 1);
            prog.erase(std::remove(prog.begin(), prog.end(), '"'), prog.end());
            auto cut = prog.find_last_of("\\/");
            loc = cut == std::string::npos ? "" : prog.substr(0, cut);
          }
          if (absolute_any(loc)) raw.emplace_back(loc, "registry");
        }
      }
    }
  }
  std::string home = home_in ? *home_in : env_value(env, "HOME");
  std::vector<std::string> patterns;
  auto home_patterns = [&](std::vector<std::string>& out) {
    if (home.empty()) return;
    for (const char* sub : {"", "Desktop", "Downloads"}) {
      fs::path base = *sub ? fs::path(home) / sub : fs::path(home);
      out.push_back((base / "root*").string());
      out.push_back((base / "root*" / "root").string());
    }
  };
  if (win) {
    patterns = {"C:\\root", "C:\\root_v*"};
    home_patterns(patterns);
    for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"})
      if (!env_value(env, v).empty()) patterns.push_back((fs::path(env_value(env, v)) / "ROOT*").string());
    if (!env_value(env, "LOCALAPPDATA").empty())
      patterns.push_back((fs::path(env_value(env, "LOCALAPPDATA")) / "root*").string());
  } else {
    patterns = {"/opt/root*", "/usr/local/root*", "/opt/homebrew/Cellar/root/*", "/usr/local/Cellar/root/*",
                "/home/linuxbrew/.linuxbrew/Cellar/root/*"};
    if (!home.empty()) {
      // home_patterns matches these names too, but each pattern keeps at most 16 matches, so
      // asking for them separately saves them from being crowded out by other names that begin
      // with root.
      patterns.push_back((fs::path(home) / "root").string());
      patterns.push_back((fs::path(home) / "root_v*").string());
    }
    home_patterns(patterns);
  }
  for (const auto& p : patterns)
    for (const auto& m : glob_sorted(p)) raw.emplace_back(m, "common");
  std::vector<Install> out;
  std::set<std::string> seen;
  for (const auto& [folder, source] : raw) {
    // The limit counts accepted installs, not candidates, so rejected folders do not use it up.
    if (static_cast<int>(out.size()) >= limit) break;
    if (budget && !budget->charge_entry()) break;
    std::error_code ec;
    // Resolving links makes a link and its target count once, and a folder that does not exist is
    // dropped here. The install is still described by the path as found, not by the resolved one.
    fs::path real = fs::canonical(folder, ec);
    if (ec) continue;
    std::string k = win ? core::to_lower_ascii(real.string()) : real.string();
    // Recorded before the inspection, so a folder that fails it is not inspected again under
    // another source.
    if (!seen.insert(k).second) continue;
    auto in = inspect_root(folder, win);
    if (!in) continue;
    in->source = source;
    out.push_back(*in);
  }
  return out;
}

// The result has exactly three numbers, so tuples compare position by position: "6.38.02" gives 6,
// 38, 2 and "6.30" gives 6, 30, 0. Nine digits at most are converted, which keeps each within the
// range of int.
std::vector<int> version_tuple(const std::string& version) {
  std::vector<int> out;
  auto parts = core::split(version, '.');
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    std::string digits;
    for (char c : parts[i])
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    out.push_back(digits.empty() ? 0 : std::stoi(digits.substr(0, 9)));
  }
  while (out.size() < 3) out.push_back(0);
  return out;
}

// Compares versions as numbers, so 6.38 ranks above 6.9, which plain text would reverse. Installs
// without a version go last, and equal ones keep their order of discovery.
std::vector<Install> newest(const std::vector<Install>& installs, int count) {
  std::vector<Install> sorted = installs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Install& a, const Install& b) {
    if (a.version.empty() != b.version.empty()) return b.version.empty();
    return version_tuple(a.version) > version_tuple(b.version);
  });
  if (static_cast<int>(sorted.size()) > count) sorted.resize(count);
  return sorted;
}

// Answers true off Windows, where this check does not apply. On Windows an answer younger than 60
// seconds is returned whatever environment is passed, so a caller that needs a new one calls
// reset_msvc_cache first.
bool msvc_available(const std::optional<Environment>& env_in, std::optional<bool> windows) {
  if (!windows.value_or(runtime::host_windows())) return true;
  {
    std::lock_guard<std::mutex> g(msvc_mu);
    if (msvc_cached && std::chrono::steady_clock::now() - msvc_cached->second < std::chrono::seconds(60))
      return msvc_cached->first;
  }
  // The lock is released before vswhere runs, so a slow query does not block other callers. Two
  // callers may then both ask, and the later one's answer is kept.
  Environment env = env_in ? *env_in : core::current_environment();
  std::string base = env_value(env, "ProgramFiles(x86)");
  if (base.empty()) base = env_value(env, "ProgramFiles");
  bool answer = false;
  if (!base.empty()) {
    fs::path exe = fs::path(base) / "Microsoft Visual Studio" / "Installer" / "vswhere.exe";
    if (runtime::is_file(exe)) {
      core::SpawnOptions o;
      o.argv = {exe.string(), "-products", "*", "-requires", "Microsoft.VisualStudio.Component.VC.Tools.x86.x64",
                "-property", "installationPath"};
      o.stdin_mode = core::Stdio::Null;
      o.stderr_mode = core::Stdio::Null;
      auto r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(VSWHERE_TIMEOUT_S * 1000)));
      // vswhere prints nothing when no product matches, so a finished run counts as a yes only if
      // it printed a path. A timeout or failed start counts as no, and that no is cached as well.
      answer = r.started && !r.timed_out && !core::trim(r.out).empty();
    }
  }
  std::lock_guard<std::mutex> g(msvc_mu);
  msvc_cached = std::make_pair(answer, std::chrono::steady_clock::now());
  return answer;
}

void reset_msvc_cache() {
  std::lock_guard<std::mutex> g(msvc_mu);
  msvc_cached.reset();
}

Json overlay_spec(const Install& install) {
  return Json{{"kind", KIND}, {"root", install.root}, {"version", install.version}};
}

// Returns a fresh object with just the three known fields, so extra ones in a stored record go no
// further. A wrong kind or a relative root gives null.
Json valid_spec(const Json& s) {
  if (!s.is_object() || core::json_str(s, "kind") != KIND) return nullptr;
  std::string root = core::json_str(s, "root");
  if (root.empty() || !absolute_any(root)) return nullptr;
  return Json{{"kind", KIND}, {"root", root}, {"version", core::json_str(s, "version")}};
}

// Names the folder and leaves the version out, so an upgrade in place keeps its key. On Windows,
// case and slashes are evened out: "C:/Root/" gives "root:c:\root".
std::string key_of(const Json& spec, std::optional<bool> windows) {
  Json v = valid_spec(spec);
  if (v.is_null()) return "";
  std::string root = normalise(v["root"].get<std::string>());
  if (windows.value_or(runtime::host_windows())) {
    root = core::to_lower_ascii(root);
    std::replace(root.begin(), root.end(), '/', '\\');
  }
  return "root:" + root;
}

// Hashes the stamps of a few telling files rather than their contents, which keeps it cheap enough
// to repeat. Changes to other files of the install do not show.
std::string fingerprint_of(const Json& spec, std::optional<bool> windows) {
  bool win = windows.value_or(runtime::host_windows());
  Json v = valid_spec(spec);
  if (v.is_null()) return "";
  fs::path root(v["root"].get<std::string>());
  std::vector<std::string> parts{file_stamp(root / "bin" / thisroot_name(win))};
  for (const auto& h : HEADERS) parts.push_back(file_stamp(root / h));
  auto in = inspect_root(root.string(), win);
  parts.push_back(in ? file_stamp(fs::path(in->python_dir) / "ROOT" / "_python_version.py") : "-");
  if (win) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root / "bin" / "cppyy", ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (core::starts_with(n, "libcppyy") && core::ends_with(n, ".pyd")) names.push_back(n);
    }
    // Directory order is not fixed, so without sorting the same files could give different
    // fingerprints.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) parts.push_back(n + "=" + file_stamp(root / "bin" / "cppyy" / n));
  }
  return core::sha1_hex(core::join(parts, "|")).substr(0, 12);
}

// Joins where the install is with what state it is in, separated by "#": replacing the install at
// the same path changes only the second part.
std::string generation_of(const Json& spec, std::optional<bool> windows) {
  std::string k = key_of(spec, windows);
  if (k.empty()) return "";
  return k + "#" + fingerprint_of(spec, windows);
}

std::string short_version(const std::string& version) {
  auto parts = core::split(version, '.');
  if (parts.size() > 2) parts.resize(2);
  return core::join(parts, ".");
}

// "6.38.02" gives "ROOT 6.38"; with no version the trim leaves just "ROOT".
std::string label_of(const Json& spec) {
  std::string v = spec.is_object() ? core::json_str(spec, "version") : "";
  return core::trim("ROOT " + short_version(v));
}

bool wants_root(const std::vector<std::string>& names) { return core::contains(names, IMPORT_NAME); }

// Works on a copy and returns it, so the caller's environment stays as it was. An invalid spec or
// a folder that is no longer an install returns that copy without any addition.
Environment apply_overlay(const std::optional<Environment>& env_in, const Json& spec, std::optional<bool> windows,
                          bool replace_pythonpath, const std::string& platform) {
  bool win = windows.value_or(runtime::host_windows());
  Environment env = env_in ? *env_in : core::current_environment();
  Json v = valid_spec(spec);
  if (v.is_null()) return env;
  auto in = inspect_root(v["root"].get<std::string>(), win);
  if (!in) return env;
  const char sep = win ? ';' : ':';
  fs::path root(in->root);
  auto first = [&](const std::string& var, const std::string& value) {
    env[var] = put_first(env_value(env, var), value, sep, win);
  };
  env["ROOTSYS"] = in->root;
  first("PATH", (root / "bin").string());
  if (!win) {
    std::string lib_var = platform == "darwin" ? "DYLD_LIBRARY_PATH" : "LD_LIBRARY_PATH";
    // Each call puts its value at the front, so walking backwards leaves lib ahead of lib/root,
    // the order in which inspect_root listed them.
    for (auto it = in->lib_dirs.rbegin(); it != in->lib_dirs.rend(); ++it) first(lib_var, *it);
  }
  // Replacing drops the caller's own PYTHONPATH entries, while the other branch keeps them behind
  // ROOT's folder.
  if (replace_pythonpath) env["PYTHONPATH"] = in->python_dir;
  else first("PYTHONPATH", in->python_dir);
  if (win) {
    env["QUORVEL_ROOT_DLL_DIR"] = (root / "bin").string();
    if (in->cppyy_dir) env["QUORVEL_ROOT_CPPYY_DIR"] = *in->cppyy_dir;
  }
  first("CMAKE_PREFIX_PATH", in->root);
  if (runtime::is_dir(root / "include")) first("ROOT_INCLUDE_PATH", (root / "include").string());
  return env;
}

// Gives the variables that are new or have another value. One missing from the second environment
// is not reported; apply_overlay removes none, so for its result the list is complete.
Environment changed_keys(const Environment& before, const Environment& after) {
  Environment out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) out[k] = v;
  }
  return out;
}

}  // namespace quorvel::rootenv
