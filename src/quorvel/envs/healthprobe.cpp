/*
 * Runs a small Python program inside a chosen interpreter and turns what it reports into a JSON
 * verdict on whether that environment can run the engine's worker. probe_environment builds the
 * command line, scratch folder and environment, runs the child under one time budget, then judges
 * the report field by field. A child that gives no usable report, or cannot be started, ends in
 * bare_verdict instead. Both paths attach an execution_note telling which environment code ran.
 * The time limit is the state shared between probes, guarded by a mutex.
 */
#include "quorvel/envs/healthprobe.h"

#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/ownedtemp.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/runtime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace quorvel::healthprobe {

// Minor versions of Python 3 that can reach SUPPORT_VERIFIED. A minor inside the accepted window
// but not listed here still passes the probe; support_status then answers SUPPORT_UNVERIFIED.
const std::vector<int> PYTHON_TESTED_MINORS = {10, 11, 12, 13, 14};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex limit_mu;
// Guarded by limit_mu. While it is empty, time_limit answers PROBE_TIME_LIMIT.
std::optional<double> limit_override;

// Returns a copy taken under the lock. A probe calls this once, so a later change of the override
// does not move the deadline of a probe already under way.
double time_limit() {
  std::lock_guard<std::mutex> g(limit_mu);
  return limit_override.value_or(PROBE_TIME_LIMIT);
}

// The probe child. Arguments: engine folder, requested module, extra
// modules (comma-joined), "spec", project root, "isolated".
const char* PROBE_PROGRAM = R"PY(
import os, sys
_result_fd = os.dup(1)
try:
    sys.stdout.flush()
except Exception:
    pass
os.dup2(2, 1)
sys.stdout = sys.stderr
import json
_argv = (sys.argv[1:] + [""] * 6)[:6]
engine_dir, requested, extra_text, mode, project, iso = _argv
spec_mode = mode == "spec"
isolated = iso == "isolated"
extras = [m for m in extra_text.split(",") if m]
try:
    import platform as _platform
    _arch = _platform.machine()
except Exception:
    _arch = ""
report = {
    "executable": sys.executable, "prefix": sys.prefix,
    "python_version": sys.version.split()[0], "version_info": list(sys.version_info[:3]),
    "arch": _arch, "matplotlib_version": None, "quorvel_worker_ok": False,
    "requested_module": requested or None, "requested_module_ok": None,
    "modules_ok": {}, "modules_detail": {}, "error": None,
    "pythonpath_entries": [], "pythonpath_dirs": [], "cache_write": "unknown", "site_dirs": [],
}
_loaded_at_start = set(sys.modules)

def _emit():
    data = json.dumps(report, ensure_ascii=True).encode("ascii")
    while data:
        n = os.write(_result_fd, data)
        data = data[n:]

_pp = os.environ.get("PYTHONPATH", "")
report["pythonpath_entries"] = _pp.split(os.pathsep) if _pp else []
try:
    os.mkdir("quorvel-write-check")
    os.rmdir("quorvel-write-check")
    report["cache_write"] = "ok"
except PermissionError:
    report["cache_write"] = "denied"
except Exception:
    report["cache_write"] = "unknown"
report["pythonpath_dirs"] = [e for e in report["pythonpath_entries"] if e and os.path.isabs(e)]

if os.name == "nt":
    _dll = os.environ.get("QUORVEL_ROOT_DLL_DIR", "")
    if _dll and os.path.isdir(_dll) and hasattr(os, "add_dll_directory"):
        try:
            _dll_handle = os.add_dll_directory(_dll)
        except Exception:
            pass
    _cppyy = os.environ.get("QUORVEL_ROOT_CPPYY_DIR", "")
    if _cppyy and os.path.isdir(_cppyy):
        try:
            _names = sorted(n for n in os.listdir(_cppyy) if n.startswith("libcppyy") and n.endswith(".pyd"))
        except Exception:
            _names = []
        if _names:
            _pick = "libcppyy.pyd" if "libcppyy.pyd" in _names else _names[0]
            import importlib.machinery, importlib.util
            class _CppyyFinder:
                @staticmethod
                def find_spec(name, path=None, target=None):
                    if name != "libcppyy":
                        return None
                    loader = importlib.machinery.ExtensionFileLoader("libcppyy", os.path.join(_cppyy, _pick))
                    return importlib.util.spec_from_loader("libcppyy", loader)
            sys.meta_path.append(_CppyyFinder)

def _norm(p):
    return os.path.normcase(os.path.abspath(p))

def _under(path, root):
    try:
        return os.path.commonpath([path, root]) == root
    except Exception:
        return False

def inside(path, root=project):
    if not root or not path:
        return False
    try:
        if _under(_norm(path), _norm(root)):
            return True
    except Exception:
        return False
    try:
        return _under(os.path.normcase(os.path.realpath(path)), os.path.normcase(os.path.realpath(root)))
    except Exception:
        return False

def touches(path, root=project):
    return inside(path, root) or inside(root, path)

provided = set()
skipped_pth = set()

def _finder_points_into_project(text):
    if not project:
        return False
    import ast
    try:
        tree = ast.parse(text)
    except Exception:
        return True
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            s = node.value
            if len(s) >= 2 and ("/" in s or "\\" in s):
                if not os.path.isabs(s) or inside(s):
                    return True
    return False

def _finder_names(text):
    import ast
    names = set()
    try:
        tree = ast.parse(text)
    except Exception:
        return names
    for node in ast.walk(tree):
        value = None
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "MAPPING" for t in node.targets):
            value = node.value
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id == "MAPPING":
            value = node.value
        if isinstance(value, ast.Dict):
            for k in value.keys:
                if isinstance(k, ast.Constant) and isinstance(k.value, str):
                    names.add(k.value.split(".")[0])
    return names

def _read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")

deferred = False
if isolated:
    exe_dir = os.path.dirname(os.path.abspath(sys.executable))
    venv_root = os.path.dirname(exe_dir)
    is_venv = os.path.isfile(os.path.join(venv_root, "pyvenv.cfg"))
    site_folders = []
    include_system = False
    if is_venv:
        import glob
        for pat in ("lib/python*/site-packages", "lib64/python*/site-packages", "Lib/site-packages"):
            site_folders += sorted(glob.glob(os.path.join(venv_root, pat)))
        try:
            for line in _read_text(os.path.join(venv_root, "pyvenv.cfg")).splitlines():
                key, sep, value = line.partition("=")
                if sep and key.strip().lower() == "include-system-site-packages":
                    include_system = value.strip().lower() == "true"
        except Exception:
            include_system = False
    if not is_venv or include_system:
        import sysconfig
        _vars = {"base": sys.base_prefix, "platbase": sys.base_exec_prefix} if is_venv else None
        _paths = sysconfig.get_paths(vars=_vars) if _vars else sysconfig.get_paths()
        site_folders += [_paths["purelib"], _paths["platlib"]]
        # Distributions that patch site (Debian's dist-packages) name their
        # system folders only there; asked without running site's start-up.
        try:
            import site as _site
            site_folders += list(_site.getsitepackages([sys.base_prefix]))
        except Exception:
            pass
    user_site = None
    if (not is_venv or include_system) and not os.environ.get("PYTHONNOUSERSITE"):
        ids_ok = True
        if hasattr(os, "getuid"):
            ids_ok = os.getuid() == os.geteuid() and os.getgid() == os.getegid()
        if ids_ok:
            try:
                import site as _site
                user_site = _site.getusersitepackages()
            except Exception:
                user_site = None
    if user_site:
        site_folders.append(user_site)
    folders = []
    for f in site_folders:
        if f and os.path.isdir(f) and f not in folders:
            folders.append(f)
    extra_paths = []
    for folder in folders:
        try:
            names = sorted(os.listdir(folder))
        except Exception:
            continue
        for name in names:
            if not name.endswith(".pth"):
                continue
            try:
                text = _read_text(os.path.join(folder, name))
            except Exception:
                continue
            for raw in text.splitlines():
                s = raw.strip()
                if not s or s.startswith("#"):
                    continue
                if "__editable__" in s:
                    try:
                        finders = [n for n in os.listdir(folder) if n.startswith("__editable__") and n.endswith(".py")]
                    except Exception:
                        finders = []
                    if not finders:
                        deferred = True
                    for fn in finders:
                        try:
                            ftext = _read_text(os.path.join(folder, fn))
                        except Exception:
                            deferred = True
                            continue
                        if _finder_points_into_project(ftext):
                            deferred = True
                        else:
                            provided |= _finder_names(ftext)
                    continue
                if s.startswith("import ") or s.startswith("import\t"):
                    if "_distutils_hack" not in s and "import _virtualenv" not in s:
                        skipped_pth.add(name)
                    continue
                p = os.path.normpath(os.path.join(folder, s))
                if touches(p):
                    deferred = True
                elif os.path.isdir(p):
                    extra_paths.append(p)
    for f in folders + extra_paths:
        if touches(f):
            deferred = True
    for f in folders + extra_paths:
        if f not in sys.path:
            sys.path.append(f)
    site_dirs = folders + [p for p in extra_paths if p not in folders]
    if user_site and user_site not in site_dirs:
        site_dirs.append(user_site)
    report["site_dirs"] = site_dirs
    if not deferred:
        import importlib.util
        for cust in ("sitecustomize", "usercustomize"):
            try:
                sp = importlib.util.find_spec(cust)
            except Exception:
                sp = None
            if sp is not None and sp.origin and inside(sp.origin):
                deferred = True
    if deferred:
        report["deferred_env"] = True
        report["new_imports"] = []
        _emit()
        sys.exit(0)
    report["health_deferred"] = True
    try:
        import importlib.metadata
        report["matplotlib_version"] = importlib.metadata.version("matplotlib")
    except Exception as exc:
        report["error"] = "matplotlib: %s" % exc
    report["quorvel_worker_ok"] = True
else:
    import site
    dirs = []
    try:
        dirs += list(site.getsitepackages())
    except Exception:
        pass
    if site.ENABLE_USER_SITE:
        try:
            dirs.append(site.getusersitepackages())
        except Exception:
            pass
    import sysconfig
    _p = sysconfig.get_paths()
    _std = {os.path.realpath(_p.get("stdlib", "")), os.path.realpath(_p.get("platstdlib", ""))}
    for entry in sys.path:
        if not entry or entry in dirs or not os.path.isdir(entry):
            continue
        if os.path.realpath(entry) in _std or entry.endswith("lib-dynload") or entry.endswith(".zip"):
            continue
        dirs.append(entry)
    report["site_dirs"] = dirs
    try:
        import matplotlib
        matplotlib.use("Agg")
        report["matplotlib_version"] = str(matplotlib.__version__)
    except BaseException as exc:
        report["error"] = "matplotlib: %s" % exc
    if report["matplotlib_version"]:
        try:
            import importlib.util
            sys.path.insert(0, engine_dir)
            _dwb = sys.dont_write_bytecode
            sys.dont_write_bytecode = True
            try:
                _spec = importlib.util.spec_from_file_location("quorvel_probe_worker", os.path.join(engine_dir, "worker.py"))
                _mod = importlib.util.module_from_spec(_spec)
                sys.modules["quorvel_probe_worker"] = _mod
                _spec.loader.exec_module(_mod)
            finally:
                sys.dont_write_bytecode = _dwb
            report["quorvel_worker_ok"] = True
        except BaseException as exc:
            report["error"] = "worker: %s: %s" % (type(exc).__name__, exc)

import importlib, importlib.util, importlib.machinery

def _pythonpath_might_provide(name):
    for entry in report["pythonpath_dirs"]:
        if touches(entry):
            return True
        try:
            for n in (name, "sitecustomize", "usercustomize"):
                if importlib.machinery.PathFinder.find_spec(n, [entry]) is not None:
                    return True
        except Exception:
            return True
    return False

def spec_state(name):
    top = name.split(".")[0]
    try:
        sp = importlib.util.find_spec(top)
    except BaseException:
        return False
    if sp is not None and sp.origin in ("built-in", "frozen"):
        return True
    if top in sys.builtin_module_names:
        return True
    if isolated and _pythonpath_might_provide(top):
        return None
    if top in provided:
        return True
    if sp is None:
        return False
    locations = list(sp.submodule_search_locations or [])
    if sp.origin and sp.has_location:
        locations.append(sp.origin)
    if any(inside(loc) for loc in locations):
        return None
    return True

def import_state(name):
    try:
        importlib.import_module(name)
        return "found"
    except ModuleNotFoundError as exc:
        parts = name.split(".")
        parents = {".".join(parts[:i]) for i in range(1, len(parts) + 1)}
        return "not_found" if (exc.name or "") in parents else "import_error"
    except BaseException:
        return "import_error"

def check(name):
    if spec_mode:
        st = spec_state(name)
        return st, {True: "found", None: "deferred", False: "not_found"}[st]
    d = import_state(name)
    return d == "found", d

if requested:
    report["requested_module_ok"] = check(requested)[0]
for name in extras:
    ok, detail = check(name)
    report["modules_ok"][name] = ok
    report["modules_detail"][name] = detail

if isolated:
    if spec_state("matplotlib") is None:
        report["deferred_env"] = True
    missing = (not report["matplotlib_version"]) or report["requested_module_ok"] is False or any(
        v is False for v in report["modules_ok"].values())
    if skipped_pth and missing:
        report["deferred_env"] = True
        report["skipped_import_pth"] = sorted(skipped_pth)
    std = getattr(sys, "stdlib_module_names", None)
    if std is None:
        report["new_imports"] = []
    else:
        tops = set()
        for m in set(sys.modules) - _loaded_at_start:
            t = m.split(".")[0]
            if t.startswith("_sysconfigdata") or t in std or t in sys.builtin_module_names:
                continue
            tops.add(t)
        report["new_imports"] = sorted(tops)
_emit()
)PY";

// Trims before cutting, so that leading blank lines of an error text do not use up part of
// DETAIL_CUT.
std::string cut(const std::string& s) { return core::utf8_prefix(core::trim(s), DETAIL_CUT); }

// (major, minor) of a version text read as at most two numbers.
std::vector<int> two_numbers(const std::string& text) {
  // "3.10.1" gives {3, 10}, "3" gives {3}, and a text whose first part has no digit gives an empty
  // list, so callers must check the size before they index.
  std::vector<int> out;
  for (const auto& part : core::split(text, '.')) {
    if (out.size() == 2) break;
    std::string digits;
    for (char c : part)
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    // Stops instead of skipping the part, so that a later number cannot slide into the minor
    // position: "3.x.7" gives {3}, not {3, 7}.
    if (digits.empty()) break;
    // At most nine digits are read, which keeps the value at or below 999999999, inside a 32-bit
    // int, so std::stoi cannot throw out_of_range on an overlong number.
    out.push_back(std::stoi(digits.substr(0, 9)));
  }
  return out;
}


// Takes major and minor from the child's version_info, so [3, 12, 4] gives {3, 12}. A missing or
// malformed list gives fewer than two numbers, which python_in_window rejects, so callers need no
// separate error path.
std::vector<int> version_info_of(const Json& report) {
  std::vector<int> v;
  if (!report.contains("version_info") || !report["version_info"].is_array()) return v;
  for (const auto& x : report["version_info"]) {
    if (!x.is_number_integer()) break;
    v.push_back(x.get<int>());
    if (v.size() == 2) break;
  }
  return v;
}

// The verdict for a probe without a usable report. It carries no version, module or support
// fields, so readers of a verdict must expect those to be absent when `ok` is false.
Json bare_verdict(const std::string& python, const std::string& code, const std::string& detail, const Json& note) {
  Json v = Json::object();
  v["ok"] = false;
  v["code"] = code;
  v["python"] = python;
  v["detail"] = cut(detail);
  v["execution"] = note;
  return v;
}

}  // namespace

// Accepts one ASCII identifier. A dot or a comma is refused, which matters because
// probe_environment joins the names with commas and the child splits them again: a name holding a
// comma would arrive as two.
bool valid_module_name(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  // The casts matter because isalnum has undefined behaviour for a negative char. The 0x80 test
  // keeps the answer to ASCII even when the current locale counts higher bytes as letters.
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// The upper bound is exclusive. Fewer than two numbers counts as outside the window, and the size
// test has to come first because v[0] and v[1] are read after it.
bool python_in_window(const std::vector<int>& v) {
  if (v.size() < 2 || v[0] != 3) return false;
  return v[1] >= PYTHON_MIN_MINOR && v[1] < PYTHON_MAX_EXCLUSIVE_MINOR;
}

// Grades a version pair without deciding health: SUPPORT_UNVERIFIED still goes with an `ok`
// verdict. Indexing vi[1] below relies on python_in_window having returned true, which proves that
// there are two entries.
std::string support_status(const std::vector<int>& vi, const std::string& mpl) {
  if (!python_in_window(vi)) return SUPPORT_UNSUPPORTED;
  if (std::find(PYTHON_TESTED_MINORS.begin(), PYTHON_TESTED_MINORS.end(), vi[1]) == PYTHON_TESTED_MINORS.end())
    return SUPPORT_UNVERIFIED;
  auto m = two_numbers(mpl);
  // A Matplotlib version that yields no number cannot be compared, so it counts as unverified
  // instead of failing the probe.
  if (m.empty()) return SUPPORT_UNVERIFIED;
  // A bare major such as "3" is read as 3.0 and then goes through the same range test as any other
  // minor.
  int minor = m.size() > 1 ? m[1] : 0;
  if (m[0] != 3 || minor < MPL_MIN_MINOR || minor >= MPL_MAX_EXCLUSIVE_MINOR) return SUPPORT_UNVERIFIED;
  return SUPPORT_VERIFIED;
}

// Describes what the probe may have executed in the user's environment. There are three cases:
// nothing started, something started but left no readable report, and a report that names what was
// tried. Callers pass a null `report` for the first two.
Json execution_note(const NoteShape& shape, bool started, const Json& report, bool activation_ran) {
  Json note = Json::object();
  if (!started) {
    // Conda activation can run before the child does, so environment code may have run even though
    // no probe child started.
    note["ran_environment_code"] = activation_ran;
    note["imported_modules"] = Json::array();
    note["may_run_package_init"] = false;
    note["incomplete"] = false;
    return note;
  }
  // Without -I and -S the interpreter runs site at start-up, which can execute import lines in
  // .pth files and sitecustomize. So a non-isolated start counts as running environment code even
  // if no module was requested.
  note["ran_environment_code"] = activation_ran || !shape.isolated;
  if (!report.is_object()) {
    note["imported_modules"] = Json::array();
    // With no report the imports are unknown. In import mode the child may have got as far as a
    // package's __init__ before it died or timed out, so the answer leans to yes and `incomplete`
    // is set.
    note["may_run_package_init"] = !shape.spec_mode;
    note["incomplete"] = true;
    return note;
  }
  Json imported = Json::array();
  // In spec mode the requested names are looked up with find_spec and not imported, so the list
  // stays empty.
  if (!shape.spec_mode) {
    std::vector<std::string> seen;
    auto add = [&](const std::string& n) {
      if (!core::contains(seen, n)) {
        seen.push_back(n);
        imported.push_back(n);
      }
    };
    // A null requested_module_ok is the child's starting value, meaning that the check gave no
    // answer. True and false both count, since a failed import may still have run part of the
    // package.
    if (shape.module && core::json_str(report, "requested_module") == *shape.module &&
        report.contains("requested_module_ok") && !report["requested_module_ok"].is_null())
      add(*shape.module);
    // The conditional yields a temporary object, and binding it to a const reference keeps it
    // alive to the end of this block.
    const Json& details = report.contains("modules_detail") && report["modules_detail"].is_object()
                              ? report["modules_detail"]
                              : Json::object();
    // A key in modules_detail shows that the child reached that name, whatever the outcome was.
    // `add` drops a name that is both the requested module and an extra, so it is listed once.
    for (const auto& m : shape.modules)
      if (details.contains(m)) add(m);
  }
  note["imported_modules"] = imported;
  note["may_run_package_init"] = !imported.empty();
  note["incomplete"] = false;
  return note;
}

// Returns a newly created folder, which the caller must remove. It throws std::system_error when
// neither the data folder nor the private temp folder can take one.
fs::path make_scratch_dir() {
  std::error_code ec;
  fs::path base = config::data_dir() / "cache" / "probe";
  // An error here is not checked on its own: if the base folder is missing, the create_directory
  // calls below fail and the temp folder is used.
  core::makefolders::make(base, ec);
  for (int i = 0; i < 4; ++i) {
    fs::path p = base / ("p-" + core::random_hex(8));
    // create_directory returns false without an error when the folder already exists, so testing
    // its result keeps two probes from sharing a folder after a name collision.
    if (fs::create_directory(p, ec) && !ec) return p;
  }
  fs::path p = core::private_temp_dir() / ("quorvel-probe-" + core::random_hex(8));
  // When the name is already taken, `ec` is clear although nothing was created; file_exists is put
  // in so that the exception carries a real error.
  if (!fs::create_directory(p, ec) || ec) throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists));
  return p;
}

// An empty value brings back PROBE_TIME_LIMIT. The change applies to probes that read the limit
// afterwards.
void set_time_limit_for_tests(std::optional<double> seconds) {
  std::lock_guard<std::mutex> g(limit_mu);
  limit_override = seconds;
}

// Failures it expects come back as a verdict with `ok` false and a code, not as an exception. The
// numbered steps depend on their order: the clock starts before activation so that activation and
// child share one budget, and the Conda check comes last because it rewrites a finished verdict.
Json probe_environment(const ProbeArgs& a) {
  // 1. Names and command line.
  std::optional<std::string> module;
  // A name that fails the check is handled as if none was requested: the child gets an empty
  // argument and leaves requested_module_ok null, so CODE_MODULE_MISSING cannot follow from it.
  if (a.module && valid_module_name(*a.module)) module = a.module;
  std::vector<std::string> extras;
  for (const auto& m : a.modules)
    if (valid_module_name(m) && !core::contains(extras, m)) extras.push_back(m);
  const bool spec_mode = a.import_mode == "spec";
  // Isolation needs spec mode and an interpreter that is not the bundled one. A bundled
  // interpreter in spec mode still starts normally, and the child then imports Matplotlib and
  // loads worker.py for real.
  const bool isolated = spec_mode && !a.bundled;
  NoteShape shape{isolated, spec_mode, module, extras};
  std::string engine = a.engine_folder.empty() ? fs::path(core::self_executable()).parent_path().string()
                                               : a.engine_folder;
  core::SpawnOptions o;
  // -B keeps the probe from leaving .pyc files in the environment it inspects.
  o.argv = {a.python, "-B"};
  if (isolated) {
    // -I makes Python ignore PYTHON* variables and the user site folder, and -S skips site, so no
    // .pth line runs. The child then finds the site folders itself and reads their .pth files as
    // text.
    o.argv.push_back("-I");
    o.argv.push_back("-S");
  }
  o.argv.push_back("-c");
  o.argv.push_back(PROBE_PROGRAM);
  // From here the order is fixed, because the child unpacks its arguments by position. An unused
  // value is passed as an empty string and not left out, or the ones after it would shift.
  o.argv.push_back(engine);
  o.argv.push_back(module.value_or(""));
  o.argv.push_back(core::join(extras, ","));
  o.argv.push_back(spec_mode ? "spec" : "");
  // Without a project root the child's inside() and touches() answer false, so nothing is deferred
  // for lying in the project.
  o.argv.push_back(spec_mode ? a.project_root : "");
  o.argv.push_back(isolated ? "isolated" : "");
  // 2. Scratch folder.
  fs::path scratch;
  try {
    scratch = make_scratch_dir();
  } catch (const std::exception& e) {
    return bare_verdict(a.python, CODE_UNUSABLE, e.what(), execution_note(shape, false, nullptr, false));
  }
  // Removes the scratch folder on each return below. The error_code form of remove_all is used
  // because an exception leaving a destructor would end the process.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{scratch};
  // 3. Clock.
  double limit = time_limit();
  // A caller can shorten the limit but not extend it: with a limit of 20 s, a timeout of 5 gives 5
  // and one of 60 gives 20. A negative timeout becomes 0, so the budget check below returns before
  // a child is started.
  if (a.timeout) limit = std::min(limit, std::max(0.0, *a.timeout));
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  // 4. Environment.
  bool activation_ran = false;
  std::optional<core::Environment> env = runtime::probe_env(a.python, a.bundled);
  try {
    launcher::raise_if_trusted_root_unusable(a.python);
    auto l = launcher::launcher_for_interpreter(a.python);
    // Set before merge_env, so that if the merge throws, the note in the handler already says that
    // activation ran.
    activation_ran = l.has_value();
    env = launcher::merge_env(l, a.python, env, limit);
  } catch (const std::exception& e) {
    // `activation_ran` also stands in for `started`: after an activation the note is marked
    // incomplete, while a failure before it reports that nothing ran.
    return bare_verdict(a.python, CODE_CONDA, e.what(), execution_note(shape, activation_ran, nullptr, activation_ran));
  }
  if (!isolated && !rootenv::valid_spec(a.env_overlay).is_null())
    env = rootenv::apply_overlay(env, a.env_overlay, std::nullopt, a.bundled);
  // 5. The time left.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The duration is cut to whole milliseconds, so a remainder of 0.4 ms counts as spent. The code
  // tells which step used the budget: with a launcher the time went into activation, otherwise the
  // limit itself was too short.
  if (left.count() <= 0)
    return bare_verdict(a.python, activation_ran ? CODE_CONDA : CODE_UNUSABLE,
                        activation_ran ? "经 Conda 激活取环境用完了体检的时间预算；请稍后再试" : "probe time budget spent",
                        execution_note(shape, activation_ran, nullptr, activation_ran));
  // 6. The child.
  o.env = env;
  // The child tests write access by making and removing a folder in its working directory. When it
  // is not isolated, `-c` also puts that directory on the import path, and a new empty folder has
  // nothing that could shadow a real module.
  o.cwd = scratch.string();
  // Imported code that reads standard input then gets end of file at once instead of waiting until
  // the time limit.
  o.stdin_mode = core::Stdio::Null;
  // The child keeps a copy of its original standard output for the report and points descriptor 1
  // at standard error. Text printed by imported packages therefore lands in r.err and does not mix
  // with the JSON in r.out.
  core::RunResult r = core::run_process(o, left);
  Json verdict;
  if (!r.started) {
    verdict = bare_verdict(a.python, CODE_UNUSABLE, r.start_error,
                           execution_note(shape, activation_ran, nullptr, activation_ran));
  } else if (r.timed_out) {
    verdict = bare_verdict(a.python, CODE_UNUSABLE, "probe timed out after " + std::to_string(std::llround(limit)) + "s",
                           execution_note(shape, true, nullptr, activation_ran));
    // A timeout shares CODE_UNUSABLE with other failures, so this flag is what tells it apart.
    verdict["timed_out"] = true;
  } else if (r.status != 0) {
    verdict = bare_verdict(a.python, CODE_UNUSABLE, core::decode_utf8_lossy(r.err),
                           execution_note(shape, true, nullptr, activation_ran));
  } else {
    std::string out = core::trim(core::decode_utf8_lossy(r.out));
    // Exit status 0 with no output is taken as an empty report. It has no version_info, so it ends
    // in the first branch of the judgement below.
    std::optional<Json> parsed = out.empty() ? std::optional<Json>(Json::object()) : core::try_parse_json(out);
    if (!parsed || !parsed->is_object()) {
      verdict = bare_verdict(a.python, CODE_UNUSABLE, out, execution_note(shape, true, nullptr, activation_ran));
    } else {
      // 9. Judge the report.
      verdict = *parsed;
      verdict["python"] = a.python;
      verdict["execution"] = execution_note(shape, true, verdict, activation_ran);
      auto vi = version_info_of(verdict);
      std::string mpl = verdict.contains("matplotlib_version") && verdict["matplotlib_version"].is_string()
                            ? verdict["matplotlib_version"].get<std::string>()
                            : "";
      auto fail = [&](const char* code) {
        verdict["ok"] = false;
        verdict["code"] = code;
      };
      // The order of these branches decides which cause is reported when several hold. The Python
      // version comes first, since the later findings matter little on an interpreter that is out
      // of range.
      if (!python_in_window(vi)) {
        fail(CODE_UNSUPPORTED_PYTHON);
        verdict["support"] = SUPPORT_UNSUPPORTED;
        // Removed so that a reader does not take a definite failure for a check that was only put
        // off.
        verdict.erase("deferred_env");
      } else if (!a.bundled && core::json_str(verdict, "cache_write") == "denied") {
        fail(CODE_CACHE_DENIED);
        verdict.erase("deferred_env");
      } else if (core::json_bool(verdict, "deferred_env")) {
        // Must come before the Matplotlib test: an isolated child that defers early exits before
        // it looks for Matplotlib, and its null version would otherwise be judged
        // CODE_NO_MATPLOTLIB. No `support` is set here, because the environment has not been fully
        // examined.
        verdict["ok"] = true;
        verdict["code"] = "";
        verdict["deferred_env"] = true;
      } else if (mpl.empty()) {
        fail(CODE_NO_MATPLOTLIB);
      } else if (!(verdict.contains("quorvel_worker_ok") && verdict["quorvel_worker_ok"] == true)) {
        // An isolated child sets quorvel_worker_ok without loading worker.py and marks the report
        // health_deferred, so this code comes from runs that really tried the worker.
        fail(CODE_WORKER_IMPORT);
      } else if (module && verdict.contains("requested_module_ok") && verdict["requested_module_ok"] == false) {
        // Compares with false on purpose: null means that the child could not decide without
        // running project code, and that is no failure. Missing extra modules do not fail the
        // verdict either; they are only listed in modules_ok.
        fail(CODE_MODULE_MISSING);
      } else {
        verdict["ok"] = true;
        verdict["code"] = "";
        verdict["support"] = support_status(vi, mpl);
      }
    }
  }
  // 10. A failed direct start of a Conda environment that is not activated.
  static const std::vector<std::string> REREAD = {CODE_UNUSABLE, CODE_NO_MATPLOTLIB, CODE_WORKER_IMPORT,
                                                  CODE_MODULE_MISSING};
  // Only codes that a missing activation could explain are reread. An unsupported Python version
  // or a denied cache write keeps its own code, since activation would not change it.
  if (!core::json_bool(verdict, "ok") && core::contains(REREAD, core::json_str(verdict, "code")) &&
      launcher::unlocated_conda_prefix(a.python)) {
    // The execution note is carried over because what ran has not changed. The other fields, such
    // as the version or timed_out, are dropped with the old verdict.
    Json note = verdict["execution"];
    verdict = bare_verdict(a.python, CODE_CONDA,
                           "这是一个 Conda 环境，但找不到 conda 可执行文件，没法确认它能不能运行；请检查 Conda 安装", note);
  }
  return verdict;
}

}  // namespace quorvel::healthprobe
