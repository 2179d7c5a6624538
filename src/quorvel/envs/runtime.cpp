/*
 * Finds a runtime folder by walking the candidate folders, checks its manifest against the host,
 * and builds the arguments and environments that child interpreters start with. The status path
 * runs from candidate folders through the interpreter search and manifest parsing to the platform
 * comparison, and the default package list rests on the same lookup. The probes choose an
 * environment by ownership: the built-in runtime gets a stripped one, interpreters under the
 * engine's own folders get redirected caches, and others get nothing. An optional activation
 * callback may then replace that choice, and the time it takes counts against the child's limit.
 */
#include "quorvel/envs/runtime.h"

#include "quorvel/base/sysprobe.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <thread>

namespace quorvel::runtime {

// Names of folders directly under the data directory. An interpreter strictly below one of them
// counts as owned, so adding a name here also redirects the pip, matplotlib and fontconfig caches
// of whatever lives there.
const std::vector<std::string> OWNED_ENV_DIRNAMES = {"environments", "worker-env", "private-python"};
// These change where Python looks for its standard library and modules or what it runs at startup,
// so an inherited value could make the built-in interpreter load foreign code. Only child_env
// erases them; owned_env leaves them as they are.
const std::vector<std::string> HOSTILE_VARIABLES = {"PYTHONHOME",       "PYTHONPATH",      "PYTHONSTARTUP",
                                                    "PYTHONUSERBASE",   "PYTHONEXECUTABLE", "PYTHONPLATLIBDIR"};

namespace {

std::string lower_trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  // For blank input both searches give npos, so the empty case is settled before any arithmetic on
  // the positions.
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string home_dir() {
  if (auto h = core::env_nonempty("HOME")) return *h;
  return "/";
}

// Escapes for element content only, which is where the wrapper puts its paths. Quotes pass through
// unchanged, so the result is not fit for an attribute value.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::optional<std::string> env_lookup(const Environment& env, const char* key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Puts the cache root's fontconfig folder first and includes the
// configuration in force; sets FONTCONFIG_FILE in `env` when it worked.
void apply_fontconfig_wrapper(Environment& env, const fs::path& cache_root) {
  if (sysprobe::host_os() != "linux") return;
  // The child's environment is asked before the engine's own, and a key that is present but empty
  // there still blocks the fallback. With a non-empty sysroot no wrapper is made.
  auto sysroot = env_lookup(env, "FONTCONFIG_SYSROOT");
  if (!sysroot) sysroot = core::env_get("FONTCONFIG_SYSROOT");
  if (sysroot && !sysroot->empty()) return;
  std::string base;
  if (auto b = env_lookup(env, "FONTCONFIG_FILE")) base = *b;
  else if (auto e = core::env_get("FONTCONFIG_FILE")) base = *e;
  else base = "fonts.conf";
  fs::path folder = fs::absolute(cache_root / "fontconfig");
  if (!base.empty()) {
    fs::path bp(base);
    // A base that is already one of our wrappers in this folder is kept. Otherwise a nested call
    // would produce a wrapper including a wrapper, with a new hash and a new file each time.
    if (bp.parent_path() == folder && bp.filename().string().rfind("quorvel-", 0) == 0) return;
  }
  std::string text = "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" + xml_escape(folder.string()) +
                     "</cachedir>\n";
  if (!base.empty()) text += "  <include>" + xml_escape(base) + "</include>\n";
  text += "</fontconfig>\n";
  // The name comes from the content, so two different base configurations under one cache root get
  // two files and neither overwrites the other, while the same base finds its file again.
  fs::path wrapper = folder / ("quorvel-" + core::sha256_hex(text).substr(0, 16) + ".conf");
  try {
    core::makefolders::make(folder);
    auto existing = atomicio::try_read_file(wrapper);
    // An identical file is left untouched, so repeated starts do not rewrite it.
    if (!existing || *existing != text) atomicio::write_bytes(wrapper, text);
  } catch (...) {
    // Failure is silent and leaves `env` as it came in: the variable is set only once the file is
    // known to be in place.
    return;
  }
  env["FONTCONFIG_FILE"] = wrapper.string();
}

// A link at `link` pointing at `target`, replaced atomically when it differs.
bool ensure_link(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target does not exist is still
  // recognised and can be kept.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    auto now = fs::read_symlink(link, ec);
    if (!ec && now == target) return true;
  }
  std::ostringstream tmpname;
  // Process and thread id keep concurrent callers from sharing a temporary name. The name sits
  // beside the link, so the rename stays within one directory and readers see either the old link
  // or the new one.
  tmpname << link.string() << "." << ::getpid() << "." << std::hash<std::thread::id>{}(std::this_thread::get_id())
          << ".tmp";
  fs::path tmp(tmpname.str());
  // Clears a leftover of the same name from an earlier run, since create_symlink fails when the
  // path exists.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) return false;
  fs::rename(tmp, link, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// MPLCONFIGDIR for an owned interpreter: nothing when the user's own
// configuration is complete, else a folder inside the cache root.
std::optional<fs::path> owned_mplconfig(const fs::path& cache_root) {
  // Reads the engine's own environment, not the base handed to owned_env; a value set there counts
  // as the user's choice and is not replaced.
  if (auto v = core::env_nonempty("MPLCONFIGDIR")) return std::nullopt;
  std::error_code ec;
  std::string home = home_dir();
  std::string xdg_config = core::env_nonempty("XDG_CONFIG_HOME").value_or(home + "/.config");
  std::string xdg_cache = core::env_nonempty("XDG_CACHE_HOME").value_or(home + "/.cache");
  fs::path config = fs::path(xdg_config) / "matplotlib";
  fs::path cache = fs::path(xdg_cache) / "matplotlib";
  bool has_config = fs::is_directory(config, ec);
  bool has_cache = fs::is_directory(cache, ec);
  if (has_config && has_cache) return std::nullopt;
  // Three outcomes remain for the two folders: both present gives nothing, no configuration gives
  // a plain `mpl` folder, and configuration without a cache gives a folder of links, so the user's
  // settings apply while matplotlib's cache files land in the cache root.
  if (!has_config) return cache_root / "mpl";
  fs::path linked = cache_root / MPL_LINKED_CONFIG_DIRNAME;
  core::makefolders::make(linked, ec);
  if (ec) return std::nullopt;
  // The entries are linked whether or not they exist in the user's folder. A dangling link starts
  // to work as soon as the user creates the file, without another call.
  for (const char* entry : {"matplotlibrc", "stylelib"}) {
    if (!ensure_link(linked / entry, config / entry)) return std::nullopt;
  }
  return linked;
}

}  // namespace

// Every key is written in every case, with null for an absent optional. `code` is a plain string,
// so no problem code shows as "" and not as null.
Json Status::to_json() const {
  Json j = Json::object();
  j["present"] = present;
  j["valid"] = valid;
  j["root"] = root ? Json(*root) : Json(nullptr);
  j["python"] = python ? Json(*python) : Json(nullptr);
  j["manifest"] = manifest ? *manifest : Json(nullptr);
  j["code"] = code;
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

bool host_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_frozen() { return false; }
// False on every platform while is_frozen returns false, so status then reports an absent or
// incomplete runtime without a code.
bool ships_bundled_runtime() { return is_frozen() && (sysprobe::host_os() == "windows" || sysprobe::host_os() == "macos"); }


// Maps the spellings of one architecture to a single name so that plain string comparison works: "
// AMD64 " becomes "x86_64" and "aarch64" becomes "arm64". Unknown names come back trimmed and in
// lower case, and no name gives "".
std::string normalize_arch(const std::optional<std::string>& name) {
  if (!name) return "";
  std::string a = lower_trim(*name);
  if (a == "amd64" || a == "x86_64" || a == "x64") return "x86_64";
  if (a == "arm64" || a == "aarch64") return "arm64";
  return a;
}

std::string host_arch() {
  // The override passes through the same normalisation as the uname result. If uname fails, the
  // empty result makes platform_mismatch skip the architecture check.
  if (auto v = core::env_nonempty("QUORVEL_RUNTIME_HOST_ARCH")) return normalize_arch(*v);
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return normalize_arch(std::string(u.machine));
}

std::vector<fs::path> candidate_dirs() {
  std::vector<fs::path> out;
  // The override replaces the search entirely, even when its folder does not exist, so a wrong
  // value is never masked by another runtime.
  if (auto v = core::env_nonempty("QUORVEL_RUNTIME_DIR")) {
    out.emplace_back(*v);
    return out;
  }
  // Source installs: the engine's package is the folder of its executable.
  std::string exe = core::self_executable();
  if (exe.empty()) return out;
  fs::path package = fs::path(exe).parent_path();
  // For an executable /opt/q/bin/engine this tries /opt/q/runtime and then /opt/q/bin/runtime. The
  // two coincide when the executable lies in the root directory, hence the duplicate test.
  for (const fs::path& p : {package.parent_path() / RUNTIME_DIR_NAME, package / RUNTIME_DIR_NAME}) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Fixed names win over versioned ones, and only regular files count, with links followed. A
// missing `bin` folder sets `ec`, which ends the scan before it starts.
std::optional<fs::path> interpreter_in(const fs::path& folder) {
  if (is_regular(folder / "python.exe")) return folder / "python.exe";
  if (is_regular(folder / "bin" / "python3")) return folder / "bin" / "python3";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "bin", ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Skips helper scripts such as python3.11-config, which share the prefix but are not
    // interpreters.
    if (n.rfind("python3.", 0) == 0 && !(n.size() >= 7 && n.compare(n.size() - 7, 7, "-config") == 0))
      names.push_back(n);
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is textual:
  // python3.10 comes before python3.9.
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (is_regular(folder / "bin" / n)) return folder / "bin" / n;
  return std::nullopt;
}

std::optional<fs::path> runtime_root() {
  for (const auto& c : candidate_dirs())
    if (interpreter_in(c) && is_regular(c / MANIFEST_NAME)) return c;
  return std::nullopt;
}

// Accepts a manifest only when every field that later code relies on has the right type and is not
// empty. An unreadable file, bad JSON and a wrong schema all give nothing, so callers cannot tell
// them apart.
std::optional<Json> read_manifest(const fs::path& root) {
  auto text = atomicio::try_read_file(root / MANIFEST_NAME);
  if (!text) return std::nullopt;
  auto j = core::try_parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json& m = *j;
  // The schema must be a JSON integer equal to MANIFEST_SCHEMA; the string "2" is refused. The
  // short-circuit order keeps a missing key from being indexed.
  if (!m.contains("schema") || !m["schema"].is_number_integer() || m["schema"].get<long long>() != MANIFEST_SCHEMA)
    return std::nullopt;
  if (!m.contains("packages") || !m["packages"].is_object() || m["packages"].empty()) return std::nullopt;
  auto nonempty = [](const Json& o, const char* k) {
    return o.contains(k) && o[k].is_string() && !o[k].get<std::string>().empty();
  };
  if (!m.contains("python") || !m["python"].is_object() || !nonempty(m["python"], "version")) return std::nullopt;
  if (!m.contains("platform") || !m["platform"].is_object() || !nonempty(m["platform"], "os") ||
      !nonempty(m["platform"], "arch"))
    return std::nullopt;
  return m;
}

std::optional<Json> manifest() {
  auto root = runtime_root();
  if (!root) return std::nullopt;
  return read_manifest(*root);
}

// An empty result means no known difference. A side that is empty is treated as unknown and not
// compared, and when both values differ only the system is reported.
std::string platform_mismatch(const Json& m) {
  std::string want_os, want_arch;
  if (m.contains("platform") && m["platform"].is_object()) {
    want_os = lower_trim(core::json_str(m["platform"], "os"));
    want_arch = normalize_arch(core::json_str(m["platform"], "arch"));
  }
  std::string got_os = sysprobe::host_os(), got_arch = host_arch();
  if (!want_os.empty() && !got_os.empty() && want_os != got_os)
    return "内置渲染环境是给 " + want_os + " 的，当前系统是 " + got_os;
  if (!want_arch.empty() && !got_arch.empty() && want_arch != got_arch)
    return "内置渲染环境是给 " + want_arch + " 的，当前进程是 " + got_arch;
  return "";
}

Status status() {
  Status s;
  auto cands = candidate_dirs();
  std::optional<fs::path> complete, stray;
  std::error_code ec;
  // Looks through the whole list for a complete runtime before settling for a stray folder, so an
  // incomplete first candidate does not hide a sound second one.
  for (const auto& c : cands) {
    if (interpreter_in(c) && is_regular(c / MANIFEST_NAME)) {
      complete = c;
      break;
    }
  }
  if (!complete)
    for (const auto& c : cands)
      if (fs::is_directory(c, ec)) {
        stray = c;
        break;
      }
  if (complete) {
    s.present = true;
    s.root = complete->string();
    fs::path mpath = *complete / MANIFEST_NAME;
    auto m = read_manifest(*complete);
    if (!m) {
      s.code = CODE_INVALID;
      s.error = "内置渲染环境的清单文件无法识别：" + mpath.string();
      return s;
    }
    // Stored before the platform check, so a runtime for another platform still reports its
    // manifest, while an unrecognised manifest is never reported.
    s.manifest = *m;
    std::string mismatch = platform_mismatch(*m);
    if (!mismatch.empty()) {
      s.code = CODE_INVALID;
      s.error = mismatch + "（" + mpath.string() + "）";
      return s;
    }
    s.valid = true;
    s.python = interpreter_in(*complete)->string();
    return s;
  }
  if (stray) {
    s.present = true;
    s.root = stray->string();
    if (ships_bundled_runtime()) {
      s.code = CODE_INVALID;
      s.error = "内置渲染环境不完整：" + stray->string();
    } else {
      // Without a bundled runtime to expect, a stray folder yields a message but leaves the code
      // empty, so callers can tell it from a damaged installation.
      s.error = "内置渲染环境不完整：" + stray->string();
    }
    return s;
  }
  if (ships_bundled_runtime()) {
    s.code = CODE_MISSING;
    s.error = "安装包里的内置渲染环境不见了";
  }
  return s;
}

std::optional<std::string> bundled_python() {
  Status s = status();
  if (s.valid) return s.python;
  return std::nullopt;
}

std::string repair_hint() {
  return "Quorvel 的安装文件不完整（内置渲染环境缺失或损坏）。请重新安装 Quorvel；如果是杀毒软件误删，安装后把安装目录加入白名单。"
         "也可以在设置里改用你自己的 Python 环境。";
}

std::vector<fs::path> private_python_bundle_dirs() {
  if (auto v = core::env_nonempty(PRIVATE_PYTHON_BUNDLE_ENV)) return {fs::path(*v)};
  return {};  // only the packaged desktop build carries the archive
}

// The table is searched in lower case, but a name not found there keeps its own case: "Pillow"
// gives "PIL" and "Foo-Bar" gives "Foo_Bar".
std::string import_name_of(const std::string& distribution) {
  std::string low = distribution;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> table = {
      {"pillow", "PIL"}, {"python-dateutil", "dateutil"}, {"opencv-python", "cv2"}, {"scikit-learn", "sklearn"}};
  auto it = table.find(low);
  if (it != table.end()) return it->second;
  std::string out = distribution;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::vector<std::string> default_packages() {
  std::vector<std::string> out;
  auto m = manifest();
  if (!m) return out;
  // A non-empty `top_level` list takes precedence over `packages` and its non-string entries are
  // skipped. Without it, the keys of `packages` are used.
  if (m->contains("top_level") && (*m)["top_level"].is_array() && !(*m)["top_level"].empty()) {
    for (const auto& d : (*m)["top_level"])
      if (d.is_string()) out.push_back(import_name_of(d.get<std::string>()));
    return out;
  }
  for (const auto& [k, v] : (*m)["packages"].items()) out.push_back(import_name_of(k));
  return out;
}

std::map<std::string, std::optional<std::string>> probe_packages(
    const std::string& python, const std::optional<std::vector<std::string>>& names_in, bool bundled,
    const EnvFor& env_for) {
  std::vector<std::string> names = names_in ? *names_in : default_packages();
  std::map<std::string, std::optional<std::string>> result;
  // Each requested name is entered first, so the early returns below still hand back a complete
  // map in which nothing stands for "not importable or not known".
  for (const auto& n : names) result[n] = std::nullopt;
  if (names.empty()) return result;
  // One deadline covers activation and the child together. If activation takes 20 of the 60
  // seconds, the child gets about 40.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(PROBE_TIMEOUT_S);
  std::optional<Environment> env = probe_env(python, bundled);
  if (env_for) {
    env = env_for(python, env, std::chrono::seconds(PROBE_TIMEOUT_S));
    // Activation that used up the time throws instead of returning empty entries, which would read
    // as packages that failed to import.
    if (std::chrono::steady_clock::now() >= deadline)
      throw ActivationUnavailable("经 Conda 激活取环境用完了版本盘点的时间预算；请稍后再试");
  }
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  // The names travel as a JSON argument and are not pasted into the program text, so no quoting is
  // needed. BaseException is caught because a module may call sys.exit while being imported, which
  // would otherwise end the probe for the remaining names.
  std::string program =
      "import importlib, json, sys\n"
      "out = {}\n"
      "for name in json.loads(sys.argv[1]):\n"
      "    try:\n"
      "        mod = importlib.import_module(name)\n"
      "        v = getattr(mod, '__version__', None)\n"
      "        out[name] = str(v) if v else 'unknown'\n"
      "    except BaseException:\n"
      "        out[name] = None\n"
      "sys.stdout.write(json.dumps(out))\n";
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : probe_args(bundled)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(program);
  o.argv.push_back(core::dump_compact(list));
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return result;
  core::RunResult r = core::run_process(o, left);
  if (!r.started || r.timed_out || r.status != 0) return result;
  std::string out = r.out;
  Json parsed;
  if (out.find_first_not_of(" \t\r\n") == std::string::npos) parsed = Json::object();
  else if (auto j = core::try_parse_json(out)) parsed = *j;
  else return result;
  if (!parsed.is_object()) return result;
  for (const auto& n : names) {
    // Only strings are taken over, so a null from a failed import leaves the entry at nothing.
    if (parsed.contains(n) && parsed[n].is_string()) result[n] = parsed[n].get<std::string>();
  }
  return result;
}

std::optional<fs::path> matplotlib_font_dir(const std::string& python, bool bundled, const EnvFor& env_for) {
  const auto limit = std::chrono::seconds(FONT_DIR_TIMEOUT_S);
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Environment> env = probe_env(python, bundled);
  // Unlike the package probe, running out of time here ends in nothing and not in an exception;
  // one thrown by the callback itself still passes through.
  if (env_for) env = env_for(python, env, limit);
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : probe_args(bundled)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(
      "import os, sys, matplotlib\n"
      "sys.stdout.write(os.path.join(matplotlib.get_data_path(), 'fonts', 'ttf'))\n");
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  core::RunResult r = core::run_process(o, left);
  if (!r.started || r.timed_out || r.status != 0) return std::nullopt;
  const std::string out = core::trim(r.out);
  // More than one line means something else was printed during the import, so the text cannot be
  // taken as a path.
  if (out.empty() || out.find('\n') != std::string::npos) return std::nullopt;
  fs::path dir(out);
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::vector<std::string> child_args() { return {"-B"}; }
std::vector<std::string> worker_args(bool bundled) {
  if (bundled) return {"-B"};
  // -B stops the interpreter from writing bytecode files. The -X option is added only outside the
  // built-in runtime; Python exposes it to the worker through sys._xoptions.
  return {"-B", "-X", WORKER_BYTECODE_XOPTION};
}
std::vector<std::string> probe_args(bool) { return {"-B"}; }

Environment child_env(const std::optional<Environment>& base) {
  Environment env = base ? *base : core::current_environment();
  for (const auto& k : HOSTILE_VARIABLES) env.erase(k);
  env.erase("PYTHONPYCACHEPREFIX");
  fs::path cache = config::data_dir() / "cache";
  // Overwrites any value from the base, so the built-in runtime does not pick up the user's
  // matplotlib settings. owned_env, by contrast, respects them.
  env["MPLCONFIGDIR"] = (cache / "mpl").string();
  env["PYTHONNOUSERSITE"] = "1";
  std::error_code ec;
  // The error code is ignored on purpose of the call form: the environment is returned even when
  // the folder cannot be made.
  core::makefolders::make(cache / "mpl", ec);
  apply_fontconfig_wrapper(env, cache);
  return env;
}

std::optional<fs::path> owned_cache_root(const std::string& python) {
  if (python.empty()) return std::nullopt;
  std::string abs;
  try {
    abs = config::normal_path(fs::absolute(python).string());
  } catch (...) {
    return std::nullopt;
  }
  auto inside = [&](const fs::path& folder) {
    std::string f = config::normal_path(fs::absolute(folder).string());
    // Tests for a path strictly below the folder. Requiring '/' right after the prefix keeps
    // "environments-old" from matching "environments", and the size test excludes the folder
    // itself.
    return abs.size() > f.size() + 1 && abs.compare(0, f.size(), f) == 0 && abs[f.size()] == '/';
  };
  fs::path data = config::data_dir();
  for (const auto& name : OWNED_ENV_DIRNAMES)
    if (inside(data / name)) return data / "cache";
  fs::path plugin = config::config_dir() / PLUGIN_RUNTIME_DIRNAME;
  // The plugin's interpreter lives under the configuration directory and has its cache beside its
  // venv, apart from the one in the data directory.
  if (inside(plugin / "venv")) return plugin / "cache";
  return std::nullopt;
}

bool is_owned_python(const std::string& python) { return owned_cache_root(python).has_value(); }

// Returns nothing for an interpreter the engine does not own, which tells the caller to leave that
// environment alone. Matplotlib's variable is untouched when owned_mplconfig declines, so a value
// in the base survives.
std::optional<Environment> owned_env(const std::string& python, const std::optional<Environment>& base) {
  auto root = owned_cache_root(python);
  if (!root) return std::nullopt;
  Environment env = base ? *base : core::current_environment();
  env["PIP_CACHE_DIR"] = (*root / "pip").string();
  if (auto mpl = owned_mplconfig(*root)) {
    env["MPLCONFIGDIR"] = mpl->string();
    std::error_code ec;
    // Needed for the plain `mpl` folder, which owned_mplconfig only names; the linked folder
    // already exists by now.
    core::makefolders::make(*mpl, ec);
  }
  apply_fontconfig_wrapper(env, *root);
  return env;
}

std::optional<Environment> probe_env(const std::string& python, bool bundled) {
  if (bundled) return child_env();
  return owned_env(python);
}

std::optional<Environment> pip_child_env(const std::string& python, const std::optional<Environment>& env) {
  // An absent environment stays absent and a foreign interpreter's is passed on unchanged. Only
  // owned interpreters are switched to UTF-8, so their output does not depend on the locale.
  if (!env || !is_owned_python(python)) return env;
  Environment out = *env;
  out["PYTHONUTF8"] = "1";
  out["PYTHONIOENCODING"] = "utf-8";
  return out;
}

}  // namespace quorvel::runtime
