/*
 * Chooses the Python interpreter that runs the workers and says where it came from.
 * resolve_worker_python follows a fixed precedence: the thread's pin, an explicit global choice,
 * the project's remembered record, first-open adoption, and last select_worker_python, which takes
 * the first interpreter of the default chain that can import matplotlib. Proving that import costs
 * a child process, so answers are kept as a process-wide selection, as in-memory verdicts and as
 * records on disk, and simultaneous checks of one interpreter share a child. The peek functions
 * answer from settings, records and file tests without running that check.
 */
#include "quorvel/workers/interp/workerpython.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/runs/interpreterversion.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/base/logsafe.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace quorvel::workerpython {

namespace fs = std::filesystem;
using pool::WorkerError;

// Display text only. label_of returns the raw identifier for a source that has no entry here, so a
// new source works without one but shows up untranslated in messages.
const std::map<std::string, std::string> SOURCE_LABELS = {
    {SOURCE_ENV_OVERRIDE, "环境变量 QUORVEL_WORKER_PYTHON"},
    {SOURCE_CONFIGURED, "你在设置里指定的环境"},
    {SOURCE_MANAGED_VENV, "Quorvel 自建的环境"},
    {SOURCE_BUNDLED, "Quorvel 内置环境"},
    {SOURCE_CURRENT_PROCESS, "Quorvel 自身的解释器"},
    {SOURCE_SYSTEM, "系统 Python / Conda"},
    {SOURCE_PROJECT_VENV, "项目自带的虚拟环境"},
    {SOURCE_MANAGED_PROJECT_ENV, "Quorvel 为这个项目建的环境"},
};

namespace {

constexpr const char* LOGGER = "quorvel.pool";
using Clock = std::chrono::steady_clock;

// The keys are reason codes that also travel in the errors' JSON and in the invalidation facts;
// only the text on the right is for reading. A code without an entry is shown as it is.
const std::map<std::string, std::string> WHY = {
    {"missing", "这条路径已经不存在"},
    {"no_matplotlib", "它 import 不到 matplotlib（或起不来）"},
    {"rebuilt", "这条路径上的环境被重建过，已经不是你当时确认的那一个"},
};

std::string why_of(const std::string& reason) {
  auto it = WHY.find(reason);
  return it == WHY.end() ? reason : it->second;
}

// Follows symbolic links, so a venv whose python link dangles counts as missing. A failed lookup
// gives false instead of throwing.
bool exists_file(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// context is the launcher's context key at the time of choice; select_worker_python drops the
// selection when the key has changed since.
struct Selection {
  std::string python, source, context;
};
// One matplotlib check in progress, shared by the threads that want the same answer. mu guards
// done and result; done with an empty result means that the leader threw.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<bool> result;
};
// usable counts only while the interpreter's fingerprint still equals the stored one.
struct Verdict {
  bool usable;
  Json fingerprint;
};
struct Invalidated {
  Json fact;
};

// selection_mu guards selection, flights_mu the flights map (a Flight's contents have their own
// mutex), project_mu both verdicts and invalidated, hooks_mu hooks. No function here locks one of
// these while holding another; keep it so, or a lock order has to be defined.
struct State {
  std::mutex selection_mu;
  std::optional<Selection> selection;
  std::mutex flights_mu;
  std::map<std::tuple<std::string, std::string, bool>, std::shared_ptr<Flight>> flights;
  std::mutex project_mu;  // the project-python lock
  std::map<std::pair<std::string, std::string>, Verdict> verdicts;
  std::map<std::string, Json> invalidated;
  std::mutex hooks_mu;
  Hooks hooks;
  std::atomic<int> probes{0};
};
// Allocated once and not destroyed at exit, so a thread that is still running during shutdown
// can't touch a destructed mutex or map.
State& S() {
  static State& s = *new State;
  return s;
}

// Returns a copy, so that a hook runs without hooks_mu held and may itself call back into
// functions that read the hooks.
Hooks hooks() {
  std::lock_guard<std::mutex> g(S().hooks_mu);
  return S().hooks;
}

// An unset hook and a throwing hook both mean that there is no fallback venv; selection then goes
// on without it.
std::optional<std::string> fallback_venv() {
  auto h = hooks();
  if (!h.fallback_venv_python) return std::nullopt;
  try {
    return h.fallback_venv_python();
  } catch (...) {
    return std::nullopt;
  }
}

// A configured path that is really this venv doesn't count as the user's explicit choice; the
// callers use this test to tell the two apart.
bool is_fallback_venv(const std::string& p) {
  auto v = fallback_venv();
  return v && same_python(*v, p);
}

bool is_bundled(const std::string& p) {
  auto b = runtime::bundled_python();
  return b && same_python(*b, p);
}

// For a choice that must not be replaced silently. The text is for the user; source, path and
// reason code are repeated under "explicit" so that a caller needn't parse the message.
WorkerError explicit_error(const std::string& source, const std::string& python, const std::string& reason) {
  std::string message = label_of(source) + " 指定的解释器用不了：" + why_of(reason) + "（" + python +
                        "）。Quorvel 不会自动换成别的环境：请重新指定，或清除这条设置回到自动选择。";
  Json extra = Json::object();
  extra["explicit"] = Json{{"source", source}, {"python", python}, {"reason", reason}};
  return WorkerError(message, "", "explicit_python_unusable", "", "", extra);
}

// The project-level counterpart, with its own code. trigger says what made the project remember
// the interpreter.
WorkerError project_error(const std::string& python, const std::string& reason, const std::string& trigger) {
  std::string message = "为这个项目指定的解释器用不了：" + why_of(reason) + "（" + python +
                        "）。Quorvel 不会自动换成别的环境：请在渲染环境设置里重新指定，或清除它回到自动选择。";
  Json extra = Json::object();
  extra["explicit"] = Json{{"source", "project"}, {"python", python}, {"reason", reason}, {"trigger", trigger}};
  return WorkerError(message, "", "project_python_unusable", "", "", extra);
}

WorkerError launcher_error(const std::exception& e) {
  WorkerError w(e.what(), "", launcher::UNAVAILABLE_CODE);
  return w;
}

// The repair hint replaces the general advice only if this build ships a bundled runtime and that
// runtime's status carries a code.
WorkerError no_python_error() {
  runtime::Status st = runtime::status();
  if (!st.code.empty() && runtime::ships_bundled_runtime()) return WorkerError(runtime::repair_hint(), "", st.code);
  return WorkerError(
      "找不到装有 matplotlib 的 Python。可在设置里让 Quorvel 自动装一个，或指定你已有的解释器（环境变量 "
      "QUORVEL_WORKER_PYTHON 同样有效）。",
      "", "no_worker_python");
}

// Sorted as text in descending order, so a path with 3.13 comes before the same path with 3.12. No
// match or a failed glob gives an empty list.
std::vector<std::string> glob_desc(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// The system locations, one list for both callers (POSIX layout).
std::vector<std::string> system_python_paths() {
  // Order is preference, and the paths needn't exist; callers test that. Conda folders under HOME
  // come last.
  std::vector<std::string> out = {"/opt/homebrew/opt/python@3.13/libexec/bin/python3", "/opt/homebrew/bin/python3"};
  std::string on_path = core::which("python3");
  // This may repeat a path listed elsewhere, such as /usr/bin/python3; select_worker_python skips
  // the repeat.
  if (!on_path.empty()) out.push_back(on_path);
  out.push_back("/usr/bin/python3");
  for (const auto& m : glob_desc("/Library/Frameworks/Python.framework/Versions/*/bin/python3")) out.push_back(m);
  if (auto home = core::env_nonempty("HOME"))
    for (const char* d : {"anaconda3", "miniconda3", "mambaforge"})
      out.push_back((fs::path(*home) / d / "bin" / "python3").string());
  return out;
}

// The default chain (the only definition of its order).
std::vector<std::pair<std::string, std::string>> prioritized_candidates() {
  std::vector<std::pair<std::string, std::string>> out;
  // Unset and empty paths are dropped here, so the entries of the chain are non-empty but may name
  // missing files.
  auto add = [&](const std::optional<std::string>& p, const char* source) {
    if (p && !p->empty()) out.emplace_back(*p, source);
  };
  add(worker_python_env(), SOURCE_ENV_OVERRIDE);
  auto configured = config::worker_python();
  // If the configured path is the fallback venv it isn't listed as configured. It then takes its
  // lower place as the managed venv, where a failure moves on to the next candidate instead of
  // raising an error.
  if (configured && !is_fallback_venv(*configured)) add(configured, SOURCE_CONFIGURED);
  add(runtime::bundled_python(), SOURCE_BUNDLED);
  if (!is_frozen()) add(fallback_venv(), SOURCE_MANAGED_VENV);
  for (const auto& p : system_python_paths()) add(p, SOURCE_SYSTEM);
  return out;
}

// The matplotlib check in force, timed as probe_matplotlib_ms.
bool check_matplotlib(const std::string& python, bool bundled) {
  // A has_matplotlib hook replaces the built-in check completely. The lambda refers to h, which is
  // fine because the timed wrapper is called before h goes out of scope.
  auto h = hooks();
  auto check = [&h](const std::string& p, bool b) { return h.has_matplotlib ? h.has_matplotlib(p, b) : has_matplotlib(p, b); };
  return pool::timed_probe("probe_matplotlib_ms", check)(python, bundled);
}

// One child per key at a time; a leader's failure is never handed on.
bool has_matplotlib_once(const std::string& python, bool bundled) {
  // The launch context and the bundled flag belong to the key because both affect how the child is
  // run; the same path under another Conda context, say, needs its own check.
  auto key = std::make_tuple(python, launcher::context_key(python), bundled);
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard<std::mutex> g(S().flights_mu);
    // operator[] creates a null slot for a new key. The thread that finds it null becomes the
    // leader, and this is decided under the lock, so there is one leader per flight.
    auto& slot = S().flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock<std::mutex> lk(flight->mu);
    // The wait is bounded so that a stuck leader can't hold followers for good. After a timeout,
    // or when the leader threw, the follower runs its own check outside the flight.
    flight->cv.wait_for(lk, std::chrono::duration<double>(PROBE_FOLLOW_TIMEOUT_S), [&] { return flight->done; });
    if (flight->done && flight->result) return *flight->result;
    // Released before the check, since the leader needs this mutex to publish its result.
    lk.unlock();
    return check_matplotlib(python, bundled);
  }
  // Must run on both the success and the failure path: otherwise the map entry stays and later
  // callers join a flight that never ends. The entry goes first, so new callers start a fresh
  // check, while waiting followers keep the Flight alive through their shared_ptr.
  auto finish = [&](std::optional<bool> result) {
    {
      std::lock_guard<std::mutex> g(S().flights_mu);
      S().flights.erase(key);
    }
    {
      std::lock_guard<std::mutex> g(flight->mu);
      flight->result = result;
      flight->done = true;
    }
    flight->cv.notify_all();
  };
  try {
    bool r = check_matplotlib(python, bundled);
    finish(r);
    return r;
  } catch (...) {
    finish(std::nullopt);
    throw;
  }
}

// The caller supplies the fingerprint, and should take it before the check. If the interpreter is
// replaced meanwhile, the stored value no longer matches and the verdict is ignored.
void cache_verdict(const std::string& python, bool usable, const Json& fingerprint) {
  std::lock_guard<std::mutex> g(S().project_mu);
  S().verdicts[{python, launcher::context_key(python)}] = Verdict{usable, fingerprint};
}

// No value means "not known", which differs from a known false. A stale entry is left in place
// until cache_verdict overwrites it.
std::optional<bool> cached_verdict(const std::string& python) {
  Json fp = projectenv::interpreter_fingerprint(python);
  std::lock_guard<std::mutex> g(S().project_mu);
  auto it = S().verdicts.find({python, launcher::context_key(python)});
  if (it == S().verdicts.end() || it->second.fingerprint != fp) return std::nullopt;
  return it->second.usable;
}

// Keeps the fact for consume_invalidated before the record is forgotten, so the reason outlives
// the record. A second invalidation of the same project overwrites the first. projectenv::forget
// is called after project_mu is released.
void store_invalidated(const std::string& project, const Json& record, const std::string& reason) {
  std::string python = core::json_str(record, "path");
  log::warning(LOGGER, "项目自动记住的解释器已不可用（%s），作废并重新发现: %s", logsafe::known(reason, {"missing", "rebuilt", "no_matplotlib", "cannot_run"}), python);
  {
    std::lock_guard<std::mutex> g(S().project_mu);
    S().invalidated[projectenv::project_key(project)] =
        Json{{"python", python}, {"reason", reason}, {"trigger", core::json_str(record, "trigger")}};
  }
  projectenv::forget(project);
}

// In detect mode no record stops the run. In the other modes a record not marked automatic does:
// if its file is gone, resolve_worker_python raises project_error, whereas an automatic one is
// forgotten and the search goes on.
bool stops_when_unusable(const Json& record) {
  if (projectenv::adoption_mode() == projectenv::MODE_DETECT) return false;
  return !core::json_bool(record, "automatic");
}

// Unlike explicit_worker_python, this counts a configured path even when its file is gone.
// Resolution then goes to select_worker_python, which can report the missing file, instead of
// passing quietly to the project's record.
bool explicit_global_in_effect() {
  if (explicit_worker_python()) return true;
  auto configured = config::worker_python();
  return configured && !is_fallback_venv(*configured);
}

// Key and decision belong together and hold for this thread only. Work handed to another thread
// has to carry them over with current_scoped_pin and set_scoped_pin.
thread_local std::string t_pin_key;
thread_local Json t_pin = nullptr;

}  // namespace

std::string label_of(const std::string& source) {
  auto it = SOURCE_LABELS.find(source);
  return it == SOURCE_LABELS.end() ? source : it->second;
}

// WORKER_PYTHON_ENV wins over the legacy name when both are set. The name is returned too, so a
// caller can say which variable was in force.
std::optional<std::pair<std::string, std::string>> worker_python_env_pair() {
  for (const char* name : {WORKER_PYTHON_ENV, LEGACY_WORKER_PYTHON_ENV})
    if (auto v = core::env_nonempty(name)) return std::make_pair(std::string(name), *v);
  return std::nullopt;
}

std::optional<std::string> worker_python_env() {
  auto p = worker_python_env_pair();
  if (!p) return std::nullopt;
  return p->second;
}

bool is_frozen() { return runtime::is_frozen(); }

bool same_python(const std::string& a, const std::string& b) { return interpreterpath::same_python(a, b); }

namespace {

// The folders where matplotlib was found: its package folder and the import
// folder holding it, which change when it is removed or replaced.
std::vector<std::string> matplotlib_folders(const Json& facts) {
  // For /v/lib/python3.12/site-packages/matplotlib/__init__.py this gives
  // /v/lib/python3.12/site-packages/matplotlib and /v/lib/python3.12/site-packages.
  const fs::path package = fs::path(core::json_str(facts, "file")).parent_path();
  return {package.string(), package.parent_path().string()};
}

// Separate kinds on disk, because the bundled check runs with its own arguments and environment
// and must not answer for the ordinary one.
const char* matplotlib_kind(bool bundled) { return bundled ? "matplotlib_bundled" : "matplotlib"; }

// The check: the state of every folder the import may read, taken before
// the import, then matplotlib's file and the interpreter that ran.
const std::string& matplotlib_check() {
  // "file" comes out empty when matplotlib has no __file__; has_matplotlib then still returns true
  // but records nothing.
  static const std::string text = factrecord::watch_program() +
                                  "\nimport sys\n"
                                  "_w = _watched(True)\n"
                                  "import matplotlib\n"
                                  "_said({'file': getattr(matplotlib, '__file__', None) or '', "
                                  "'executable': sys.executable or '', 'watched': _w})\n";
  return text;
}

// Whether a recorded verdict still holds: the interpreter's identity (taken
// before the check ran), the import folders as the check found them before
// it imported, matplotlib's own folders, and the program a launcher leads
// to.
bool matplotlib_holds(const std::string& python, const Json& facts, const Json& identity) {
  return facts.is_object() && factrecord::identity_holds(python, identity, matplotlib_folders(facts));
}

}  // namespace

// Recalls a verdict from disk or runs the import in a child, whose exit status decides. Only
// success is recorded; a child that doesn't start, times out or exits nonzero gives false and is
// tried again at the next call.
bool has_matplotlib(const std::string& python, bool bundled) {
  // A verdict an earlier engine process recorded in the data folder holds
  // while everything the check read is unchanged.
  if (factrecord::recall(matplotlib_kind(bundled), python, [&](const Json& facts, const Json& identity) {
        return matplotlib_holds(python, facts, identity);
      }))
    return true;
  // Taken before the child starts; it becomes part of the record further down.
  const Json before = factrecord::identity(python);
  // One budget covers activation and import together: if activation takes 3 seconds, the child
  // gets the budget less 3.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(HAS_MPL_BUDGET_S));
  std::optional<core::Environment> env = runtime::probe_env(python, bundled);
  env = launcher::activate_env(python, env, HAS_MPL_BUDGET_S);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Throws instead of returning false, because nothing was learnt about matplotlib and callers
  // would treat false as a verdict against the interpreter.
  if (left.count() <= 0) throw launcher::LauncherUnavailable("经 Conda 激活取环境用完了预检的时间预算；请稍后再试");
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args(bundled)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(matplotlib_check());
  o.env = env;
  o.stderr_mode = core::Stdio::Null;
  // Counts checks that reach the child process, not recalls from disk, so tests can tell whether a
  // record was used.
  S().probes++;
  const factrecord::Probed probed = factrecord::run_probe(o, left);
  const core::RunResult& r = probed.run;
  // Exit status 0 already means usable. The parsing below only decides whether the verdict can be
  // recorded.
  if (r.started && !r.timed_out && r.status == 0) {
    // Recorded only when the check said what it read (its last line).
    const std::string out = core::trim(core::decode_utf8_lossy(r.out));
    // The import may print text of its own first, so only what follows the last newline is parsed:
    // "notice\n{...}" leaves "{...}".
    const size_t nl = out.find_last_of('\n');
    auto said = core::try_parse_json(nl == std::string::npos ? out : out.substr(nl + 1));
    const std::string file = said && said->is_object() ? core::json_str(*said, "file") : "";
    if (!file.empty() && fs::path(file).is_absolute()) {
      const Json facts{{"file", file}, {"executable", core::json_str(*said, "executable")}};
      // The interpreter's part as it was before the check, matplotlib's
      // folders as they are after it.
      Json interpreter = factrecord::identity(python, matplotlib_folders(facts));
      // If the interpreter was replaced while the child ran, its later identity would vouch for a
      // program that was never checked. With the earlier values such a record fails to match at
      // the next recall.
      interpreter["interpreter"] = before["interpreter"];
      interpreter["context"] = before["context"];
      interpreter["env"] = before["env"];
      // When no identity object comes back, the verdict still holds for this call but isn't
      // written to disk.
      if (Json identity = factrecord::recorded_identity(interpreter, *said, probed); identity.is_object())
        factrecord::remember(matplotlib_kind(bundled), python, identity, facts);
    }
    return true;
  }
  // Gives the launcher a chance to throw first, so that its own trouble isn't cached as a missing
  // matplotlib.
  launcher::raise_if_unlocated(python);
  return false;
}

int matplotlib_probes_for_tests() { return S().probes.load(); }

Hooks installed_hooks() { return hooks(); }

// Replaces the whole set. To add one hook, start from installed_hooks and change the copy, or the
// others are lost.
void set_hooks(Hooks h) {
  std::lock_guard<std::mutex> g(S().hooks_mu);
  S().hooks = std::move(h);
}

ResolvedInterpreter select_worker_python() {
  {
    // A kept selection is reused while its file exists and its launch context is the same, without
    // another matplotlib check. The chain isn't read meanwhile, so changed settings show only
    // after the selection is dropped, for example by reset_worker_python.
    std::lock_guard<std::mutex> g(S().selection_mu);
    if (S().selection) {
      const Selection& sel = *S().selection;
      if (exists_file(sel.python)) {
        if (launcher::context_key(sel.python) == sel.context) return {sel.python, sel.source};
      } else {
        log::warning(LOGGER, "已选定的渲染解释器不在了，重新选择: %s", sel.python);
      }
      S().selection.reset();
    }
  }
  // The first activation failure is kept while later candidates are tried. It is thrown only if
  // none works, since it tells the user more than the general error.
  std::optional<WorkerError> conda_failure;
  std::set<std::string> tried;
  for (const auto& [python, source] : prioritized_candidates()) {
    const bool is_explicit = source == SOURCE_ENV_OVERRIDE || source == SOURCE_CONFIGURED;
    if (!exists_file(python)) {
      // Only a configured path raises an error when missing; a missing path from another source is
      // passed over.
      if (source == SOURCE_CONFIGURED) throw explicit_error(source, python, "missing");
      continue;
    }
    // Compares the path text. An interpreter that is both on PATH and in the fixed list is checked
    // once, under the source that came first.
    if (!tried.insert(python).second) continue;
    bool usable;
    try {
      usable = has_matplotlib_once(python, source == SOURCE_BUNDLED);
    } catch (const launcher::CaptureDeferred&) {
      // Rethrown ahead of the next handler so that it ends the search, and is neither wrapped as a
      // launcher error nor treated as one failed candidate.
      throw;
    } catch (const runtime::ActivationUnavailable& e) {
      if (is_explicit) throw launcher_error(e);
      if (!conda_failure) conda_failure = launcher_error(e);
      continue;
    }
    if (usable) {
      {
        std::lock_guard<std::mutex> g(S().selection_mu);
        S().selection = Selection{python, source, launcher::context_key(python)};
      }
      log::info(LOGGER, "渲染解释器: %s（来源 %s）", python, logsafe::known(source, pool::PYTHON_SOURCES));
      return {python, source};
    }
    // An explicit choice that can't import matplotlib stops the search; other candidates fall
    // through to the next.
    if (is_explicit) throw explicit_error(source, python, "no_matplotlib");
  }
  if (conda_failure) throw *conda_failure;
  throw no_python_error();
}

std::string find_worker_python() { return select_worker_python().python; }

// Null when the thread has no pin or when its pin belongs to another project.
Json scoped_pin(const std::string& project) {
  if (t_pin.is_null() || t_pin_key.empty()) return nullptr;
  return t_pin_key == projectenv::project_key(project) ? t_pin : Json(nullptr);
}

// Overwrites without checking; a null decision or an empty key clears the pin. Save
// current_scoped_pin first if the previous pin has to be restored.
void set_scoped_pin(const std::string& key, const Json& decision) {
  t_pin_key = key;
  t_pin = decision;
}

std::pair<std::string, Json> current_scoped_pin() { return {t_pin_key, t_pin}; }

ResolvedInterpreter resolve_worker_python(const std::string& project, const std::optional<std::string>& script,
                                          bool discover) {
  // 1. Without a project there is no pin or record to look up, so the default chain decides.
  if (project.empty()) return select_worker_python();
  // 2. A pinned decision of this thread.
  Json pin = scoped_pin(project);
  if (pin.is_object() && !core::json_str(pin, "python").empty()) {
    std::string p = pin["python"].get<std::string>();
    // The file must exist; generation and launch context are compared only if the pin carries
    // them. A mismatch throws rather than choosing another interpreter, because the pinned
    // decision was made for that exact environment.
    bool matches = exists_file(p);
    std::string gen = core::json_str(pin, "generation"), ctx = core::json_str(pin, "launch_context");
    if (matches && !gen.empty() && projectenv::environment_generation(p) != gen) matches = false;
    if (matches && !ctx.empty() && launcher::context_key(p) != ctx) matches = false;
    if (!matches) throw WorkerError("这个项目的解释器在检测之后变了，请重新准备再运行。", "", "environment_changed");
    return {p, core::json_str(pin, "source")};
  }
  // 3. An explicit global choice.
  if (explicit_global_in_effect()) return select_worker_python();
  // 4, 5. The project record.
  Json record = projectenv::remembered_record(project);
  // This record names no interpreter: it says that the project follows the default chain.
  if (record.is_object() && core::json_str(record, "mode") == projectenv::MODE_DEFAULT) return select_worker_python();
  if (record.is_object()) {
    const bool stops = stops_when_unusable(record);
    const std::string path = core::json_str(record, "path");
    const std::string trigger = core::json_str(record, "trigger");
    std::string reason;
    if (!core::json_bool(record, "exists")) {
      reason = "missing";
    } else if (projectenv::generation_changed(record)) {
      reason = "rebuilt";
    } else {
      std::optional<bool> usable = cached_verdict(path);
      if (!usable) {
        // Fingerprint first, check second, so a change during the check makes the cached verdict
        // stale.
        Json fp = projectenv::interpreter_fingerprint(path);
        try {
          usable = has_matplotlib_once(path, is_bundled(path));
        } catch (const launcher::CaptureDeferred&) {
          throw;
        } catch (const runtime::ActivationUnavailable& e) {
          throw launcher_error(e);
        }
        cache_verdict(path, *usable, fp);
      }
      if (*usable) return {path, remembered_source(project, path)};
      reason = "no_matplotlib";
    }
    // Either the run stops here, or the record is dropped and control falls through to first-open
    // adoption and the default chain.
    if (stops) throw project_error(path, reason, trigger);
    store_invalidated(project, record, reason);
  }
  // 6. First open in the legacy mode.
  if (discover && projectenv::legacy_adoption_enabled()) {
    Json outcome = projectenv::first_open_candidate(project, script);
    if (core::json_bool(outcome, "ok")) {
      std::string python = core::json_str(outcome, "python");
      projectenv::RememberArgs r;
      r.python = python;
      r.automatic = true;
      r.trigger = projectenv::TRIGGER_FIRST_OPEN;
      r.health = outcome["health"];
      projectenv::remember(project, r);
      // Stores a positive verdict on the strength of the candidate's ok, so the next resolve
      // needn't start a matplotlib check while the fingerprint stays the same.
      note_project_python_ok(python);
      log::info(LOGGER, "首开采用项目自带的环境: %s（%s）", python, core::json_str(outcome, "venv"));
      return {python, remembered_source(project, python)};
    }
  }
  return select_worker_python();
}

// Tests only that the files exist. A missing override falls through to the configured path, and a
// missing configured path gives no value.
std::optional<ResolvedInterpreter> explicit_worker_python() {
  if (auto env = worker_python_env())
    if (exists_file(*env)) return ResolvedInterpreter{*env, SOURCE_ENV_OVERRIDE};
  auto configured = config::worker_python();
  if (configured && !is_fallback_venv(*configured) && exists_file(*configured))
    return ResolvedInterpreter{*configured, SOURCE_CONFIGURED};
  return std::nullopt;
}

// A quick answer that may differ from resolve_worker_python: neither matplotlib nor the
// environment's generation is checked, and the default chain isn't searched.
std::optional<ResolvedInterpreter> peek_worker_python(const std::string& project) {
  if (auto e = explicit_worker_python()) return e;
  if (project.empty()) return std::nullopt;
  Json record = projectenv::remembered_record(project);
  if (!record.is_object() || core::json_str(record, "mode") == projectenv::MODE_DEFAULT) return std::nullopt;
  if (!core::json_bool(record, "exists")) return std::nullopt;
  std::string path = core::json_str(record, "path");
  return ResolvedInterpreter{path, remembered_source(project, path)};
}

// Answers for the project's record alone. No value means that a global choice outranks it, that
// there is no usable record, or that the project follows the default chain. A stale record that
// stops runs raises the same error as resolve_worker_python; another stale one is left in place,
// not invalidated here.
std::optional<ResolvedInterpreter> peek_project_resolution(const std::string& project) {
  if (explicit_global_in_effect()) return std::nullopt;
  Json record = projectenv::remembered_record(project);
  if (!record.is_object() || core::json_str(record, "mode") == projectenv::MODE_DEFAULT) return std::nullopt;
  std::string path = core::json_str(record, "path");
  std::string reason;
  if (!core::json_bool(record, "exists")) reason = "missing";
  else if (projectenv::generation_changed(record)) reason = "rebuilt";
  if (!reason.empty()) {
    if (stops_when_unusable(record)) throw project_error(path, reason, core::json_str(record, "trigger"));
    return std::nullopt;
  }
  return ResolvedInterpreter{path, remembered_source(project, path)};
}

// A best guess without a matplotlib check. Exceptions are swallowed, and an empty string means
// that nothing was found.
std::string likely_worker_python(const std::string& project) {
  try {
    if (auto p = peek_worker_python(project)) return p->python;
    for (const auto& [python, source] : prioritized_candidates())
      if (exists_file(python)) return python;
  } catch (...) {
  }
  return "";
}

// The current selection is asked first because it kept the source it was chosen under, while one
// interpreter can match several of the tests below. What matches none is reported as system.
std::string source_of(const std::string& python) {
  {
    std::lock_guard<std::mutex> g(S().selection_mu);
    if (S().selection && same_python(S().selection->python, python) && !S().selection->source.empty())
      return S().selection->source;
  }
  if (auto env = worker_python_env(); env && same_python(*env, python)) return SOURCE_ENV_OVERRIDE;
  if (auto configured = config::worker_python(); configured && same_python(*configured, python))
    return is_fallback_venv(*configured) ? SOURCE_MANAGED_VENV : SOURCE_CONFIGURED;
  if (is_bundled(python)) return SOURCE_BUNDLED;
  return SOURCE_SYSTEM;
}

// The bundled test comes first, then the hook for managed environments, then the location: an
// interpreter outside the project is system, one inside is the project's venv. A throwing hook
// counts as "not managed".
std::string remembered_source(const std::string& project, const std::string& python) {
  if (is_bundled(python)) return SOURCE_BUNDLED;
  auto h = hooks();
  if (h.is_managed_python) {
    try {
      if (h.is_managed_python(project, python)) return SOURCE_MANAGED_PROJECT_ENV;
    } catch (...) {
    }
  }
  if (projectenv::project_relative(project, python).empty()) return SOURCE_SYSTEM;
  return SOURCE_PROJECT_VENV;
}

// Without a budget this filters the default chain. With one, each PATH entry looked at and each
// candidate tested is charged, so the list may be cut short.
std::vector<std::pair<std::string, std::string>> system_python_candidates(scanbudget::Budget* budget) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!budget) {
    for (const auto& c : prioritized_candidates())
      if ((c.second == SOURCE_CURRENT_PROCESS || c.second == SOURCE_SYSTEM)) {
        std::error_code ec;
        if (fs::is_regular_file(c.first, ec)) out.push_back(c);
      }
    return out;
  }
  std::vector<std::string> paths;
  // PATH look-up that skips network and redirected entries, one charge a try.
  scanbudget::PathWalker walker(false, budget);
  std::vector<std::string> fixed = {"/opt/homebrew/opt/python@3.13/libexec/bin/python3", "/opt/homebrew/bin/python3"};
  for (const auto& f : fixed) paths.push_back(f);
  // Set when the budget runs out during the PATH walk; the framework glob and the HOME folders are
  // then skipped.
  bool stop = false;
  if (auto path = core::env_get("PATH")) {
    for (const auto& entry : core::split(*path, ':')) {
      if (entry.empty() || core::starts_with(entry, "//")) continue;
      if (walker.redirected(entry)) continue;
      if (!budget->charge_entry()) {
        stop = true;
        break;
      }
      fs::path cand = fs::path(entry) / "python3";
      std::error_code ec;
      // Takes the first executable python3 and ends the walk, as a shell's look-up would.
      if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) {
        paths.push_back(cand.string());
        break;
      }
    }
  }
  paths.push_back("/usr/bin/python3");
  if (!stop) {
    for (const auto& m : glob_desc("/Library/Frameworks/Python.framework/Versions/*/bin/python3")) paths.push_back(m);
    if (auto home = core::env_nonempty("HOME"))
      for (const char* d : {"anaconda3", "miniconda3", "mambaforge"})
        paths.push_back((fs::path(*home) / d / "bin" / "python3").string());
  }
  for (const auto& p : paths) {
    if (core::starts_with(p, "//")) continue;
    // Running out here keeps the candidates found so far.
    if (!budget->charge_entry()) break;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) out.emplace_back(p, SOURCE_SYSTEM);
  }
  budget->stop_reason();
  return out;
}

// Runs no check itself: call it only when the interpreter is already known to work.
void note_project_python_ok(const std::string& python) {
  cache_verdict(python, true, projectenv::interpreter_fingerprint(python));
}

void forget_python_verdict(const std::string& python) {
  {
    std::lock_guard<std::mutex> g(S().project_mu);
    // Compares only the path part of the key, so verdicts from different launch contexts all go.
    for (auto it = S().verdicts.begin(); it != S().verdicts.end();)
      it = it->first.first == python ? S().verdicts.erase(it) : std::next(it);
  }
  // What the recorded check saw cannot see this either.
  factrecord::forget(matplotlib_kind(false), python);
  factrecord::forget(matplotlib_kind(true), python);
}

void matplotlib_import_failed(const std::string& python) {
  log::warning(LOGGER, "渲染进程 import 不到 matplotlib，重新检查这个解释器: %s", python);
  judge_afresh(python);
}

// Clears the verdicts, the remembered version and, if it is this interpreter, the current
// selection. Leaving one of them would let the old answer return without a new check.
void judge_afresh(const std::string& python) {
  forget_python_verdict(python);
  interpreterversion::forget(python);
  std::lock_guard<std::mutex> g(S().selection_mu);
  if (S().selection && same_python(S().selection->python, python)) S().selection.reset();
}

void invalidate_remembered(const std::string& project, const Json& record, const std::string& reason) {
  store_invalidated(project, record, reason.empty() ? "cannot_run" : reason);
}

// Hands the fact over once: a second call for the same project returns null until another
// invalidation.
Json consume_invalidated(const std::string& project) {
  std::lock_guard<std::mutex> g(S().project_mu);
  auto it = S().invalidated.find(projectenv::project_key(project));
  if (it == S().invalidated.end()) return nullptr;
  Json fact = it->second;
  S().invalidated.erase(it);
  return fact;
}

Json first_open_outcome(const std::string& project) { return projectenv::cached_first_open(project); }

// Drops the disk records as well as the in-memory answers, so the next resolve has to check again.
// Hooks, pins and checks in progress are left alone.
void reset_worker_python() {
  pool::reset_unreadable_installs();
  factrecord::forget(matplotlib_kind(false));
  factrecord::forget(matplotlib_kind(true));
  {
    std::lock_guard<std::mutex> g(S().selection_mu);
    S().selection.reset();
  }
  {
    std::lock_guard<std::mutex> g(S().project_mu);
    S().verdicts.clear();
    S().invalidated.clear();
  }
  interpreterversion::reset();
  projectenv::reset_cache();
}

}  // namespace quorvel::workerpython
