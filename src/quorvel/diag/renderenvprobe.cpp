/*
 * Finds out what Python, matplotlib, fonts and packages a render would meet, by running a probe
 * script in the interpreter concerned and returning its facts as JSON. document picks
 * native_branch for a given session and safe_branch otherwise; each settles the interpreter and
 * working folder and calls probe_once. That answers from a process-wide record while the
 * interpreter and the paths read are unchanged, and otherwise starts the script through
 * run_probe_reading. Notes on shadowing files and unavailable facts are added afterwards to the
 * returned copy, so the record stays free of them.
 */
#include "quorvel/diag/renderenvprobe.h"

#include "core/log.h"
#include "core/process.h"
#include "core/scopedtree.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/runs/interpreterversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::renderenvprobe {

namespace {
constexpr const char* LOGGER = "quorvel.diagnostics";
// The probe's own field naming what its facts were read from; the engine
// takes it out of every result.
constexpr const char* READ_FROM_KEY = "_read_from";
// The first limit bounds the directory entries read per root, the second the names reported over
// all roots.
constexpr size_t SHADOW_SCAN_ENTRIES = 5000;
constexpr size_t SHADOW_MAX = 50;
}  // namespace

// Used in two places: native_branch lets these variables of a launch into the probe, and cache_key
// makes their values part of the key. Both have to agree, or a probe with other settings could be
// answered from the wrong record.
const std::vector<std::string> RENDER_ENV_KEYS = {"MPLBACKEND", "MATPLOTLIBRC", "MPLCONFIGDIR", "XDG_CACHE_HOME",
                                                  "XDG_CONFIG_HOME"};
// Variables that change what Python imports. native_branch lists those a launch had under
// not_applied and does not pass them on.
const std::vector<std::string> NOT_APPLIED_ENV_KEYS = {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE",
                                                       "PYTHONNOUSERSITE"};
// The PYTHON variables that survive the filter in probe_environment. kept_python_key compares in
// upper case, so entries must be written that way.
const std::vector<std::string> KEPT_PYTHON_KEYS = {"PYTHONUTF8", "PYTHONSAFEPATH", "PYTHONIOENCODING",
                                                   "PYTHONDONTWRITEBYTECODE"};
// The matplotlib facts that mark_unavailable overwrites. The names must match the keys the probe
// script writes; a fact that is not listed, such as the version, stays as probed.
const std::vector<std::string> ENV_DEPENDENT_FIELDS = {"matplotlibrc",    "configdir",  "cachedir",
                                                       "backend",         "non_default_rcparams",
                                                       "font_count",      "font_family_count",
                                                       "fonts",           "font_note"};
// Looked for by shadow_scan even when the probe lists no packages.
const std::vector<std::string> ALWAYS_SHADOW_NAMES = {"json",      "numpy",      "platform",     "importlib",
                                                      "matplotlib", "sitecustomize", "usercustomize"};

// Prints one JSON object, and a fault in the matplotlib or package section becomes an error entry
// instead of ending the run. The paths read are collected first, because _matplotlib_facts may
// redirect MPLCONFIGDIR. It does so when the real configuration folder does not exist, since
// matplotlib would create it. get_cachedir is replaced before font_manager is imported, so a
// rebuilt font list lands in the scratch folder; existing font lists are copied there to spare the
// rebuild.
const char* const PROBE_SCRIPT = R"PY(import json
import os
import sys
import platform
import shutil
import tempfile
import warnings


def _real(path):
    if not path:
        return None
    try:
        return os.path.realpath(path)
    except Exception:
        return None


def _python_facts():
    base = getattr(sys, "base_prefix", sys.prefix)
    return {
        "version": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "executable": sys.executable,
        "prefix": sys.prefix,
        "base_prefix": base,
        "in_venv": sys.prefix != base,
        "platform": sys.platform,
    }


def _mpl_source_mentions_localappdata():
    try:
        import importlib.util
        spec = importlib.util.find_spec("matplotlib")
        if spec is None or not spec.origin:
            return False
        with open(spec.origin, encoding="utf-8", errors="replace") as f:
            return "LOCALAPPDATA" in f.read()
    except Exception:
        return False


def _mpl_folder(kind):
    # matplotlib's own rules, worked out without creating anything.
    try:
        home = os.path.expanduser("~")
        configured = os.environ.get("MPLCONFIGDIR")
        if configured:
            return _real(configured)
        if sys.platform.startswith(("linux", "freebsd")):
            var, fallback = ("XDG_CONFIG_HOME", ".config") if kind == "config" else ("XDG_CACHE_HOME", ".cache")
            base = os.environ.get(var) or os.path.join(home, fallback)
            return _real(os.path.join(base, "matplotlib"))
        if sys.platform == "win32" and _mpl_source_mentions_localappdata():
            legacy = os.path.join(home, ".matplotlib")
            local = os.environ.get("LOCALAPPDATA")
            if os.path.isdir(legacy) or not local:
                return _real(legacy)
            return _real(os.path.join(local, "matplotlib"))
        return _real(os.path.join(home, ".matplotlib"))
    except Exception:
        return None


READ_FROM = "_read_from"
GENERIC = {"serif", "sans-serif", "sans serif", "cursive", "fantasy", "monospace", "sans"}


def _matplotlib_facts(fontcache):
    real_config = _mpl_folder("config")
    real_cache = _mpl_folder("cache")
    redirected = False
    if real_config and not os.path.exists(real_config):
        os.environ["MPLCONFIGDIR"] = os.path.join(fontcache, "mplconfig")
        redirected = True
    import glob
    import matplotlib
    if real_cache and os.path.isdir(real_cache):
        for path in glob.glob(os.path.join(glob.escape(real_cache), "fontlist-v*.json")):
            try:
                shutil.copy(path, fontcache)
            except Exception:
                pass
    matplotlib.get_cachedir = lambda: fontcache
    facts = {"version": matplotlib.__version__}
    try:
        getter = getattr(matplotlib.rcParams, "_get_backend_or_none", None)
        if getter is not None:
            facts["backend"] = getter()
        else:
            raw = dict.__getitem__(matplotlib.rcParams, "backend")
            facts["backend"] = raw if isinstance(raw, str) else None
    except Exception:
        facts["backend"] = "unknown"
    facts["matplotlibrc"] = matplotlib.matplotlib_fname()
    facts["configdir"] = real_config if redirected else matplotlib.get_configdir()
    facts["cachedir"] = real_cache or "unknown"
    changed = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for key in sorted(matplotlib.rcParams.keys()):
            if key == "backend" or len(changed) >= 300:
                continue
            try:
                value = matplotlib.rcParams[key]
                if value != matplotlib.rcParamsDefault[key]:
                    changed[key] = repr(value)[:200]
            except Exception:
                continue
    facts["non_default_rcparams"] = changed
    from matplotlib import font_manager
    manager = font_manager.fontManager
    entries = list(manager.ttflist) + list(getattr(manager, "afmlist", []))
    families = {f.name.lower() for f in entries}
    wanted = []
    for family in matplotlib.rcParams["font.family"]:
        wanted.append(("font.family", family))
    for name in ("font.sans-serif", "font.serif", "font.monospace", "font.cursive", "font.fantasy"):
        for family in list(matplotlib.rcParams[name])[:12]:
            wanted.append((name, family))
    fonts, seen = [], set()
    for pair in wanted:
        if pair in seen:
            continue
        seen.add(pair)
        list_name, family = pair
        if family.lower() in GENERIC:
            row = {"list": list_name, "family": family, "generic": True}
            try:
                found = font_manager.findfont(font_manager.FontProperties(family=family), fallback_to_default=True)
                row["resolves_to"] = os.path.basename(found)
            except Exception as e:
                row["error"] = type(e).__name__
        else:
            row = {"list": list_name, "family": family, "present": family.lower() in families}
        fonts.append(row)
    facts["font_count"] = len(entries)
    facts["font_family_count"] = len(families)
    facts["fonts"] = fonts
    facts["font_note"] = ("system fonts known to matplotlib in this probe; fonts registered by the Quorvel worker "
                          "at render time are not loaded here")
    return facts


def _packages():
    import importlib.metadata
    versions = {}
    for dist in importlib.metadata.distributions():
        name = (dist.metadata["Name"] or "").lower()
        if name:
            versions[name] = dist.version
    names = sorted(versions)
    return [{"name": n, "version": versions[n]} for n in names[:400]], len(names)


def _read_from():
    # What the facts were read from, for the engine to notice a change: the
    # import folders (distributions are found there), the rc files
    # matplotlib may take and its configuration and cache folders.
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    paths.append(os.path.join(os.getcwd(), "matplotlibrc"))
    for kind in ("config", "cache"):
        folder = _mpl_folder(kind)
        if folder:
            paths.append(folder)
            if kind == "config":
                paths.append(os.path.join(folder, "matplotlibrc"))
    rc = os.environ.get("MATPLOTLIBRC")
    if rc:
        paths.extend([rc, os.path.join(rc, "matplotlibrc")])
    return paths


def main():
    out = {"python": _python_facts()}
    try:
        read_from = _read_from()
    except BaseException:
        read_from = None
    fontcache = os.environ.get("QUORVEL_PROBE_FONTCACHE")
    own = None
    if not fontcache:
        own = fontcache = tempfile.mkdtemp(prefix="quorvel-mplcache-")
    try:
        try:
            out["matplotlib"] = _matplotlib_facts(fontcache)
        except BaseException as e:
            out["matplotlib"] = {"error": (type(e).__name__ + ": " + str(e))[:300]}
        try:
            packages, count = _packages()
            out["packages"] = packages
            out["package_count"] = count
        except BaseException as e:
            out["packages_error"] = type(e).__name__
        if read_from is not None:
            matplotlibrc = out["matplotlib"].get("matplotlibrc")
            out[READ_FROM] = read_from + ([matplotlibrc] if isinstance(matplotlibrc, str) else [])
    finally:
        if own:
            shutil.rmtree(own, ignore_errors=True)
    sys.stdout.write(json.dumps(out, ensure_ascii=False, default=str))
    sys.stdout.flush()


main()
)PY";

// --------------------------------------------------------------- sweeping

void sweep_leftovers(const fs::path& temp_root, double now_s) {
  // Removes probe folders that earlier runs left behind. A root that cannot be listed ends the
  // sweep quietly, since a probe can go on without it.
  std::error_code ec;
  fs::directory_iterator it(temp_root, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!core::starts_with(name, PROBE_DIR_PREFIX)) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link with the right prefix is not a directory
    // here and is passed over.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only folders of this user that are closed to group and others qualify: mode 0700 passes,
    // while 0755 leaves 055 under the mask and is skipped.
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) continue;
    // A younger folder may belong to a probe that is still running in another process.
    if (now_s - static_cast<double>(st.st_mtime) < PROBE_LEFTOVER_AGE_S) continue;
    for (int attempt = 1; attempt <= PROBE_RMTREE_ATTEMPTS; ++attempt) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      if (!rm) break;
    }
  }
}

namespace {

// Removes a folder with retries; false when it still exists.
bool remove_tree(const fs::path& dir) {
  for (int attempt = 1; attempt <= PROBE_RMTREE_ATTEMPTS; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    // An error still counts as success when the folder is gone, for instance because something
    // else removed it at the same time.
    if (!ec || !fs::exists(dir)) return true;
    // The pauses grow by 50 ms: 50 after the first failure, 100 after the second, and none after
    // the last attempt.
    if (attempt < PROBE_RMTREE_ATTEMPTS) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  std::error_code ec;
  // When the check itself fails the folder is taken to be still there, so the caller reports it.
  return !fs::exists(dir, ec) && !ec;
}

std::string last_chars(const std::string& text, size_t n) {
  // Invalid bytes from the child are replaced before the cut, so the tail can go into JSON as
  // valid UTF-8.
  return core::utf8_suffix(core::decode_utf8_lossy(text), n);
}

bool kept_python_key(const std::string& key) {
  // The name is compared in upper case, so a differently written "PythonPath" is dropped like
  // PYTHONPATH. Names without the PYTHON prefix, such as PATH, are all kept.
  const std::string upper = [&] {
    std::string u = key;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  if (!core::starts_with(upper, "PYTHON")) return true;
  return std::find(KEPT_PYTHON_KEYS.begin(), KEPT_PYTHON_KEYS.end(), upper) != KEPT_PYTHON_KEYS.end();
}

}  // namespace

// ------------------------------------------------------------------ probe

namespace {

// The probe's environment: the one of a read-only probe of this
// interpreter without the Python variables that would change its imports,
// the launch variables laid over it.
core::Environment probe_environment(const ProbeRun& run) {
  core::Environment env = runtime::probe_env(run.python, run.bundled).value_or(core::current_environment());
  for (auto it = env.begin(); it != env.end();) {
    // On macOS __PYVENV_LAUNCHER__ can make an interpreter take on the prefix of another virtual
    // environment. erase returns the next element, so the iterator moves on by itself only when
    // nothing was removed.
    if (it->first == "__PYVENV_LAUNCHER__" || !kept_python_key(it->first))
      it = env.erase(it);
    else
      ++it;
  }
  // Laid over after the filter and therefore not filtered: whoever fills extra must leave out
  // variables that change imports. native_branch puts only RENDER_ENV_KEYS in it.
  for (const auto& [k, v] : run.extra) env[k] = v;
  // Set last, so that no value in extra can replace it.
  env["PYTHONSAFEPATH"] = "1";
  return env;
}

// One probe run; an ok result still carries the paths the facts were read
// from (READ_FROM).
Json run_probe_reading(const ProbeRun& run) {
  // Sweeps old folders, writes the script into a new private one, runs it there and turns each
  // outcome into an object with a "status". Process failures come back as data with a "reason" and
  // not as exceptions.
  const fs::path temp_root = run.temp_root ? *run.temp_root : core::private_temp_dir();
  sweep_leftovers(temp_root, core::now_seconds());
  // Probe folders that engines before the private scratch folder left.
  if (!run.temp_root) sweep_leftovers(core::system_temp_dir(), core::now_seconds());
  // Stays empty until an outcome is known; the handler further down uses that to tell whether it
  // must supply one.
  Json result = Json::object();
  fs::path trusted;
  try {
    trusted = core::new_temp_dir(PROBE_DIR_PREFIX, temp_root);
  } catch (const std::exception& e) {
    // Returned directly, because without a folder there is nothing to run and nothing to remove.
    return Json{{"status", "failed"}, {"reason", "spawn_error:OSError"}};
  }
  try {
    const fs::path fontcache = trusted / "mplcache";
    fs::create_directory(fontcache);
    const fs::path script = trusted / "probe_main.py";
    {
      // The inner scope closes the stream, so the script is completely on disk before the
      // interpreter opens it.
      std::ofstream f(script, std::ios::binary);
      f << PROBE_SCRIPT;
      if (!f) throw std::runtime_error("probe script not written");
    }
    core::Environment env = probe_environment(run);
    // With this set the script makes no scratch folder of its own. The font cache then lies inside
    // the probe folder and goes with it, even when a time-out ends the script before its own
    // removal step.
    env["QUORVEL_PROBE_FONTCACHE"] = fontcache.string();
    core::SpawnOptions opts;
    // -E makes Python ignore its PYTHON variables and -s leaves the user's own site-packages out.
    // Both must precede the script's path, since whatever follows that is an argument to the
    // script.
    opts.argv = {run.python, "-E"};
    for (const auto& a : runtime::probe_args(run.bundled)) opts.argv.push_back(a);
    opts.argv.push_back("-s");
    opts.argv.push_back(script.string());
    opts.env = std::move(env);
    opts.cwd = run.cwd.string();
    // The limit is in seconds and may have a fraction: 2.5 becomes 2500 ms.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(run.timeout_s * 1000));
    core::RunResult r = core::run_process(opts, limit, {});
    if (!r.started) {
      // Start errors are told apart by their text and named like Python's exceptions. "ermission"
      // matches the word with either a capital or a small first letter.
      result = Json{{"status", "failed"}, {"reason", "spawn_error:" + std::string(
                                                          r.start_error.find("No such file") != std::string::npos
                                                              ? "FileNotFoundError"
                                                          : r.start_error.find("ermission") != std::string::npos
                                                              ? "PermissionError"
                                                              : "OSError")}};
    } else if (r.timed_out) {
      result = Json{{"status", "failed"}, {"reason", "timeout"}, {"timeout_s", static_cast<long long>(run.timeout_s)}};
    } else if (r.status != 0) {
      result = Json{{"status", "failed"},
                    {"reason", "exit:" + std::to_string(r.status)},
                    {"stderr_tail", last_chars(r.err, 2000)}};
    } else {
      // All of stdout must be one JSON value. If a start-up hook of the interpreter prints a line
      // of its own, the run ends as bad_output with the last 500 characters attached.
      auto parsed = core::try_parse_json(core::decode_utf8_lossy(r.out));
      if (!parsed) {
        result = Json{{"status", "failed"}, {"reason", "bad_output"}, {"stdout_tail", last_chars(r.out, 500)}};
      } else if (!parsed->is_object()) {
        result = Json{{"status", "failed"}, {"reason", "bad_output"}};
      } else {
        result = Json{{"status", "ok"}};
        // The script's top-level keys are placed beside "status". The list of paths read is among
        // them and must be taken out by the caller, as run_probe and probe_once do.
        for (auto it = parsed->begin(); it != parsed->end(); ++it) result[it.key()] = it.value();
      }
    }
  } catch (const std::exception&) {
    if (result.empty()) result = Json{{"status", "failed"}, {"reason", "spawn_error:OSError"}};
  }
  // Reached by every outcome once the folder exists. A failed removal adds a key but leaves the
  // status alone, because the facts themselves are still good.
  if (!remove_tree(trusted)) {
    log::warning(LOGGER, "探针临时目录没能删掉");
    result["probe_cleanup"] = "failed";
  }
  return result;
}

Json states_of(const Json& paths) {
  Json out = Json::array();
  // Keeps the order of the paths, so that two results for the same list can be compared as whole
  // arrays.
  for (const auto& p : paths)
    if (p.is_string()) out.push_back(factrecord::path_state(p.get<std::string>()));
  return out;
}

// The interpreter's identity: its files' state (the interpreter, the file
// it links to, its pyvenv.cfg), its launch context and its version.
Json interpreter_identity(const std::string& python) {
  return Json::array({factrecord::identity(python), interpreterversion::interpreter_version(python)});
}

// The facts of an ok probe, kept for the engine's life per interpreter,
// working folder and probe environment, with what they were read from.
struct Recorded {
  Json interpreter;  // interpreter_identity before the probe
  Json read_from;    // the paths the probe read its facts from
  Json states;       // their states after the probe
  Json result;
};
// mu guards both maps and is not held while a probe runs. A flight mutex is held for the whole
// check and probe of its key, so it must be taken after mu has been released; otherwise one slow
// probe would block every other key.
struct ProbeCache {
  std::mutex mu;
  std::map<std::string, Recorded> entries;
  std::map<std::string, std::shared_ptr<std::mutex>> flights;  // one probe per key at a time
};
ProbeCache& probe_cache() {
  // Allocated once and not freed, so it remains usable by threads still running while static
  // objects are destroyed at exit.
  static ProbeCache& c = *new ProbeCache;
  return c;
}

std::string cache_key(const ProbeRun& run, const std::string& cwd_key) {
  // Built from the same environment the probe will get, so filtering and launch variables are
  // reflected in the key. NUL separates the parts because it cannot occur in a path or an
  // environment value, so different parts cannot run together into one key.
  const core::Environment env = probe_environment(run);
  std::string key = run.python + '\0' + (run.bundled ? "1" : "0") + '\0' + cwd_key;
  std::vector<std::string> names = RENDER_ENV_KEYS;
  // matplotlib's default configuration and cache folders are worked out from the home folder.
  names.push_back("HOME");
  for (const auto& name : names) {
    const auto it = env.find(name);
    // An unset variable differs from an empty one: MPLBACKEND gives "MPLBACKEND-" when unset,
    // "MPLBACKEND=" when empty and "MPLBACKEND=Agg" when set to Agg.
    key += '\0' + name + (it == env.end() ? std::string("-") : "=" + it->second);
  }
  return key;
}

}  // namespace

Json run_probe(const ProbeRun& run) {
  // Starts a new probe each time and neither reads nor updates the record that probe_once keeps.
  Json result = run_probe_reading(run);
  result.erase(READ_FROM_KEY);
  return result;
}

Json probe_once(const ProbeRun& run, const std::string& cwd_key) {
  // cwd_key stands for the working folder in the key and may differ from run.cwd. An empty folder
  // has a new path each time, so callers pass a fixed text for it and can still be answered from
  // the record.
  const std::string key = cache_key(run, cwd_key);
  ProbeCache& c = probe_cache();
  std::shared_ptr<std::mutex> flight;
  {
    std::lock_guard<std::mutex> g(c.mu);
    auto& slot = c.flights[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    flight = slot;
  }
  // A second caller with the same key waits here until the first is done, and then normally finds
  // the fresh record instead of starting another probe.
  std::lock_guard<std::mutex> one(*flight);
  // Taken before the probe: if the interpreter is replaced while the probe runs, the recorded
  // identity is the old one and the next call probes again.
  const Json interpreter = interpreter_identity(run.python);
  {
    std::lock_guard<std::mutex> g(c.mu);
    const auto it = c.entries.find(key);
    // The states are read anew on each lookup, so a changed import folder, rc file or font cache
    // folder makes the record count as out of date.
    if (it != c.entries.end() && it->second.interpreter == interpreter &&
        states_of(it->second.read_from) == it->second.states)
      return it->second.result;
  }
  Json result = run_probe_reading(run);
  // Becomes null when the probe failed or could not list its paths. Without that list a later
  // change could not be noticed, so such a result is handed back but not recorded.
  Json read_from = result.contains(READ_FROM_KEY) ? result[READ_FROM_KEY] : Json(nullptr);
  result.erase(READ_FROM_KEY);
  std::lock_guard<std::mutex> g(c.mu);
  if (result.value("status", "") == "ok" && read_from.is_array()) {
    Json kept = result;
    kept.erase("probe_cleanup");  // a later answer from the record leaves no folder behind
    // The states are read after the probe, so changes that the run itself made to those paths do
    // not make its record out of date at once.
    c.entries[key] = Recorded{interpreter, read_from, states_of(read_from), std::move(kept)};
  } else {
    // Also drops an older record for this key, so after a failure the next call probes again.
    c.entries.erase(key);
  }
  return result;
}

void forget_probes() {
  // Clears the records but keeps the flight mutexes, since a probe under way may hold one. Such a
  // probe still stores its result when it ends.
  std::lock_guard<std::mutex> g(probe_cache().mu);
  probe_cache().entries.clear();
}

Json shadow_scan(const std::vector<fs::path>& roots, const std::vector<std::string>& names) {
  // Lists top-level entries of the roots whose name up to the first dot is one of the wanted
  // names. Nothing below the first level is read, and a root that cannot be listed is skipped.
  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> found;
  std::set<std::string> seen_roots;
  for (const auto& root : roots) {
    std::error_code ec;
    // The script's folder and the working folder are often the same; the set of seen roots has it
    // read once.
    if (!fs::is_directory(root, ec) || !seen_roots.insert(root.string()).second) continue;
    fs::directory_iterator it(root, ec);
    if (ec) continue;
    size_t n = 0;
    // The limit counts entries looked at, not matches, which bounds the time spent on a very large
    // folder.
    for (fs::directory_iterator end; it != end && n < SHADOW_SCAN_ENTRIES; it.increment(ec), ++n) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Cutting at the first dot also catches extension modules: "numpy.abi3.so" has the stem
      // "numpy".
      const std::string stem = name.substr(0, name.find('.'));
      if (!wanted.count(stem)) continue;
      std::error_code dec;
      // A directory counts whatever it holds, because Python can import one without an __init__.py
      // as a namespace package. The trailing slash sets it apart from a file.
      if (it->is_directory(dec)) {
        found.insert(name + "/");
        continue;
      }
      for (const char* ext : {".py", ".pyc", ".pyd", ".so"})
        if (core::ends_with(name, ext)) found.insert(name);
    }
  }
  Json out = Json::array();
  // The set is sorted and free of duplicates, so the result does not depend on directory order,
  // and the limit keeps the first names alphabetically.
  for (const auto& f : found) {
    if (out.size() >= SHADOW_MAX) break;
    out.push_back(f);
  }
  return out;
}

namespace {

// The names looked for: the always-names and every probed package.
std::vector<std::string> shadow_names(const Json& probe) {
  std::vector<std::string> names = ALWAYS_SHADOW_NAMES;
  if (probe.contains("packages") && probe["packages"].is_array())
    for (const auto& p : probe["packages"]) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
      std::string n = core::to_lower_ascii(p["name"].get<std::string>());
      // Package names use hyphens where module names use underscores: "typing-extensions" is
      // looked for as "typing_extensions".
      std::replace(n.begin(), n.end(), '-', '_');
      names.push_back(n);
    }
  return names;
}

void isolation_note(Json& probe, const std::vector<fs::path>& roots) {
  // Applies to successful probes only. It runs on the copy probe_once returned, so the folders are
  // scanned anew on each call even when the facts came from the record.
  if (probe.value("status", "") != "ok") return;
  probe["may_differ"] = "user_import_paths_not_reproduced";
  probe["shadowing_candidates"] = shadow_scan(roots, shadow_names(probe));
}

}  // namespace

Json safe_branch(const SafeInputs& in) {
  // Describes the interpreter a managed run would use and probes it in the folder such a run would
  // have. The working folder has to be settled first, since it affects the rc file found and is
  // part of the record's key.
  Json doc = Json::object();
  const std::string scope = in.project_dir ? "project" : "global";
  auto [found, error] = in.interpreter();
  if (!found) {
    doc["interpreter"] = Json{{"found", false}, {"error", error}, {"scope", scope}};
    // Without an interpreter the answer ends here, before any folder is made or process started.
    return doc;
  }
  doc["interpreter"] = Json{{"found", true},
                            {"path", found->first},
                            {"source", found->second},
                            {"scope", scope},
                            {"env_override", in.env_override ? Json(*in.env_override) : Json(nullptr)}};
  // Stays "unknown" without a project, without a callback or when the callback throws; the probe
  // runs in each of these cases.
  std::string mode = "unknown";
  if (in.project_dir && in.workdir_mode) {
    try {
      mode = in.workdir_mode();
    } catch (...) {
      mode = "unknown";
    }
  }
  std::optional<fs::path> script_dir;
  if (in.project_dir && in.script && !in.script->empty()) {
    fs::path d = (fs::path(*in.project_dir) / *in.script).parent_path();
    std::error_code ec;
    // Set only when the script's folder exists. For the script "plots/a.py" this is the "plots"
    // folder inside the project.
    if (fs::is_directory(d, ec)) script_dir = d;
  }
  fs::path cwd;
  std::optional<fs::path> empty_dir;
  Json probe_cwd;
  const fs::path temp_root = in.temp_root ? *in.temp_root : core::private_temp_dir();
  // A project_root run starts in the project folder. A project run starts in the script's folder,
  // or in the project folder when there is none. A sandbox run gets a new empty folder, and any
  // other mode leaves cwd empty and reports null.
  if (mode == "project_root" && in.project_dir) {
    cwd = *in.project_dir;
    probe_cwd = Json{{"mode", mode}, {"cwd", cwd.string()}};
  } else if (mode == "project" && in.project_dir) {
    cwd = script_dir ? *script_dir : fs::path(*in.project_dir);
    probe_cwd = Json{{"mode", mode}, {"cwd", cwd.string()}};
  } else if (mode == "sandbox") {
    try {
      empty_dir = core::new_temp_dir(EMPTY_DIR_PREFIX, temp_root);
      cwd = *empty_dir;
    } catch (...) {
    }
    // Shows a fixed text in place of the temporary path, which differs from call to call.
    probe_cwd = Json{{"mode", mode}, {"cwd", EMPTY_DIR_TEXT}};
  } else {
    probe_cwd = Json{{"mode", "unknown"}, {"cwd", nullptr}};
  }
  doc["probe_cwd"] = probe_cwd;
  ProbeRun run;
  run.python = found->first;
  run.bundled = found->second == "bundled";
  run.cwd = cwd;
  run.temp_root = in.temp_root;
  // The same fixed text serves as the key for an empty folder, so repeated sandbox probes can
  // share one record.
  Json probe = probe_once(run, empty_dir ? std::string(EMPTY_DIR_TEXT) : cwd.string());
  std::vector<fs::path> roots;
  if (script_dir) roots.push_back(*script_dir);
  if (!cwd.empty()) roots.push_back(cwd);
  // Must come before the empty folder is removed, because that folder is one of the roots scanned.
  isolation_note(probe, roots);
  if (empty_dir) {
    std::error_code ec;
    fs::remove_all(*empty_dir, ec);
  }
  // Repeated at the top level, so a reader of the document need not look inside the probe for it.
  if (probe.contains("probe_cleanup")) doc["probe_cleanup"] = probe["probe_cleanup"];
  doc["probe"] = probe;
  return doc;
}

namespace {

// A working folder the engine may read and enter.
bool usable_dir(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_directory(dir, ec) && ::access(dir.c_str(), R_OK | X_OK) == 0;
}

// Replaces every matplotlib fact that depends on the environment by the
// reason it cannot be trusted.
void mark_unavailable(Json& probe, const std::string& reason) {
  // A failed probe, or one whose matplotlib section already holds an error, keeps that message and
  // is left as it is.
  if (probe.value("status", "") != "ok" || !probe.contains("matplotlib") || !probe["matplotlib"].is_object() ||
      probe["matplotlib"].contains("error"))
    return;
  // Sets every listed key, even one the probe did not write. The caller's probe is a copy, so the
  // recorded facts survive for a later call that may use them.
  for (const auto& k : ENV_DEPENDENT_FIELDS) probe["matplotlib"][k] = Json{{"unavailable", reason}};
}

}  // namespace

Json native_branch(const NativeInputs& in) {
  // Describes the interpreter of a given session and probes it under as much of the session's
  // launch as is known. Facts that would rest on an unknown folder or environment are replaced by
  // a reason instead of being shown as the session's own.
  Json doc = Json::object();
  doc["interpreter"] = Json{{"found", true},
                            {"path", in.interpreter},
                            {"source", "native_session"},
                            {"scope", "project"},
                            {"fingerprint", in.fingerprint},
                            {"python_version", in.python_version}};
  // A receipt that is not a JSON object is shown as null.
  doc["native_receipt"] = in.receipt.is_object() ? in.receipt : Json(nullptr);
  doc["native_session"] = in.diagnostics;
  // The launch's render variables (its variables lie over the engine's
  // own environment, which the probe inherits anyway); import-changing
  // ones are named but never applied.
  std::map<std::string, std::string> render_vars;
  Json not_applied = Json::array();
  if (in.launch_env) {
    Json keys = Json::array();
    for (const auto& [k, v] : *in.launch_env) {  // sorted by name
      // With a launch environment of LANG, MPLBACKEND and PYTHONPATH, MPLBACKEND is applied and
      // listed in keys, PYTHONPATH goes to not_applied, and LANG is mentioned in neither.
      if (std::find(RENDER_ENV_KEYS.begin(), RENDER_ENV_KEYS.end(), k) != RENDER_ENV_KEYS.end()) {
        render_vars[k] = v;
        keys.push_back(k);
      }
      if (std::find(NOT_APPLIED_ENV_KEYS.begin(), NOT_APPLIED_ENV_KEYS.end(), k) != NOT_APPLIED_ENV_KEYS.end())
        not_applied.push_back(k);
    }
    doc["probe_env"] = Json{{"source", "launch_spec"}, {"keys", keys}, {"not_applied", not_applied}};
  } else {
    doc["probe_env"] = Json{{"source", "unknown"}, {"note", "terminal-owned session: launch environment not recorded"}};
  }
  const fs::path temp_root = in.temp_root ? *in.temp_root : core::private_temp_dir();
  ProbeRun run;
  run.python = in.interpreter;
  run.bundled = false;  // always a user's interpreter
  run.temp_root = in.temp_root;
  std::optional<fs::path> empty_dir;
  const bool cwd_usable = usable_dir(in.cwd);
  if (cwd_usable) {
    doc["probe_cwd"] = Json{{"mode", "native_session"}, {"cwd", in.cwd}};
    run.cwd = in.cwd;
    // Applied only together with the session's own folder. In the other branch the probe runs
    // without these variables, and the facts that depend on them are marked unavailable below.
    run.extra = render_vars;
  } else {
    // The folder is reported as recorded, with the reason it was not used. The probe still runs in
    // an empty folder, because the Python version and package list remain worth having.
    doc["probe_cwd"] = Json{{"mode", "native_session"},
                            {"cwd", in.cwd.empty() ? Json(nullptr) : Json(in.cwd)},
                            {"reason", "native_cwd_unavailable"},
                            {"version_probe_cwd", EMPTY_DIR_TEXT}};
    try {
      empty_dir = core::new_temp_dir(EMPTY_DIR_PREFIX, temp_root);
      run.cwd = *empty_dir;
    } catch (...) {
    }
  }
  Json probe = probe_once(run, cwd_usable ? in.cwd : std::string(EMPTY_DIR_TEXT));
  if (empty_dir) {
    std::error_code ec;
    fs::remove_all(*empty_dir, ec);
  }
  // An unusable folder takes precedence as the reason when the launch environment is unknown too.
  if (!cwd_usable) mark_unavailable(probe, "native_cwd_unavailable");
  else if (!in.launch_env) mark_unavailable(probe, "launch_env_unknown");
  // The session's own import roots; a terminal-owned run records only a
  // file name, and nothing is guessed from it.
  std::vector<fs::path> roots;
  // Python puts the working folder on the import path for a module run and the script's own folder
  // for a script run, so that one folder is scanned. For any other kind of target the roots stay
  // empty and no candidates are found.
  if (in.target_kind == "module" && !in.cwd.empty()) roots.push_back(in.cwd);
  else if (in.target_kind == "script" && in.launch_root && in.launch_target && !in.launch_root->empty())
    roots.push_back((fs::path(*in.launch_root) / *in.launch_target).parent_path());
  isolation_note(probe, roots);
  if (!not_applied.empty()) probe["may_differ_detail"] = Json{{"packages", "pythonpath_not_applied"}};
  doc["probe"] = probe;
  if (probe.contains("probe_cleanup")) doc["probe_cleanup"] = probe["probe_cleanup"];
  return doc;
}

Json document(const SafeInputs& in, const Focus& focus) {
  // Puts the schema and profile first and then merges the keys of exactly one branch.
  Json doc{{"schema", 1}, {"quorvel_version", brand::VERSION}};
  if (focus.profile_error) doc["execution_profile_error"] = *focus.profile_error;
  // The profile is "native" when there is a session to inspect or a native run is merely on
  // record.
  doc["execution_profile"] = focus.session || focus.native_recorded ? "native" : "safe";
  Json branch;
  if (focus.session) {
    doc["inspected"] = "native_session";
    branch = native_branch(*focus.session);
  } else {
    doc["inspected"] = "safe_pool";
    // Here the profile says native while the facts come from the managed interpreter, so
    // "inspected" and this key tell the reader that the native one was not looked at.
    if (focus.native_recorded) doc["native_interpreter"] = "unknown";
    branch = safe_branch(in);
  }
  // A branch key that repeats one set above would replace it, so new keys in the branches must not
  // reuse those names.
  for (auto it = branch.begin(); it != branch.end(); ++it) doc[it.key()] = it.value();
  return doc;
}

}  // namespace quorvel::renderenvprobe
