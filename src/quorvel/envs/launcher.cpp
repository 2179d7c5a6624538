/*
 * Works out which environment variables activating a Conda environment changes, so its interpreter
 * can be started with them. An interpreter path leads to its prefix, the prefix to a known
 * installation root and the root to a conda executable. With those found, activated_delta runs
 * `conda run` under a time budget and caches the difference from the engine's own environment;
 * merge_env applies it to a caller's base. The cache key includes a fingerprint of the prefix, so
 * a changed environment is captured again. Interpreters without a launcher start directly.
 */
#include "quorvel/envs/launcher.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel::launcher {

namespace {

constexpr const char* LOGGER = "quorvel.engine";
using Clock = std::chrono::steady_clock;

// Shells change these on their own, so they would show up as differences that activation did not
// cause. capture skips them both as changed and as removed variables.
const std::set<std::string> VOLATILE = {"_", "PS1", "PS2", "PWD", "SHLVL", "OLDPWD"};

// Links are followed, so a link to an executable file passes; a dangling link or an error counts
// as no.
bool executable_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// Also works when the last parts of the path do not exist. After an error the path is only folded
// as text, with links left in place.
std::string real_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : r.string();
}

// The length check keeps "/" itself from becoming empty.
std::string strip_trailing(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path made absolute without resolving links.
std::string absolute_text(const std::string& python) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(python), ec);
  if (ec) return python;
  return abs.lexically_normal().string();
}

std::string conda_exe_in(const fs::path& root) {
  return (runtime::host_windows() ? root / "Scripts" / "conda.exe" : root / "bin" / "conda").string();
}

// Raw candidate roots (step 2), each resolved, duplicates dropped.
std::vector<std::string> raw_candidate_roots() {
  // The order is the precedence: CONDA_EXE, then PATH, then the home folder, then system folders.
  // installation_roots keeps it, so the first matching root wins in owning_root.
  std::vector<std::string> raw;
  auto from_exe = [&](const std::string& exe) {
    if (exe.empty()) return;
    std::error_code ec;
    // Links are resolved before going two levels up: /usr/local/bin/conda linking to
    // /opt/conda/bin/conda has to give /opt/conda, not /usr/local.
    fs::path real = fs::weakly_canonical(fs::path(exe), ec);
    if (ec) real = fs::path(exe);
    raw.push_back(real.parent_path().parent_path().string());
  };
  if (auto e = core::env_nonempty("CONDA_EXE")) from_exe(*e);
  from_exe(core::which("conda"));
  std::string home;
  if (auto h = core::env_nonempty("HOME")) home = *h;
  if (!home.empty()) {
    for (const char* n : {"miniconda3", "anaconda3", "miniforge3", "mambaforge", "opt/miniconda3", "opt/anaconda3"})
      raw.push_back((fs::path(home) / n).string());
  }
  for (const char* n :
       {"/opt/conda", "/opt/miniconda3", "/opt/anaconda3", "/opt/miniforge3", "/usr/local/miniconda3",
        "/usr/local/anaconda3", "/opt/homebrew/Caskroom/miniforge/base", "/opt/homebrew/Caskroom/miniconda/base",
        "/opt/homebrew/anaconda3"})
    raw.push_back(n);
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Duplicates are compared after resolving, so two links to one installation count once, at the
  // earlier place.
  for (const auto& r : raw) {
    if (r.empty()) continue;
    std::string real = strip_trailing(real_or_self(r));
    if (seen.insert(real).second) out.push_back(real);
  }
  return out;
}

bool holds_conda_meta(const std::string& root) { return runtime::is_dir(fs::path(root) / "conda-meta"); }

// Whether a prefix belongs to a root: it is the root, or its parent is the
// root's envs folder.
bool belongs_to(const std::string& prefix, const std::string& root) {
  // root is expected in the resolved form that raw_candidate_roots gives. For /opt/conda, the
  // prefixes /opt/conda and /opt/conda/envs/a belong to it; /opt/conda/envs/a/b and an environment
  // in a project folder do not.
  std::string real = strip_trailing(real_or_self(prefix));
  if (real == root) return true;
  return strip_trailing(fs::path(real).parent_path().string()) == strip_trailing((fs::path(root) / "envs").string());
}

std::optional<std::string> owning_root(const std::string& prefix) {
  for (const auto& root : installation_roots())
    if (belongs_to(prefix, root)) return root;
  return std::nullopt;
}

// Bare names such as "python3", relative paths and anything starting with a dash are refused,
// since their prefix would depend on PATH or the current folder.
bool conda_shaped(const std::string& python) {
  if (disabled()) return false;
  if (python.empty() || python[0] == '-' || !fs::path(python).is_absolute()) return false;
  return conda_prefix_of(python).has_value();
}

// ok tells a missing file from an empty one, which also has size 0.
struct StatPart {
  bool ok = false;
  long long size = 0;
  long long mtime_ns = 0;
};
StatPart stat_part(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Describes a folder by the names, sizes and modification times of its entries, not their
// contents. A missing or unreadable folder gives nullopt, an empty one an empty text, so
// prefix_state can tell them apart.
std::optional<std::string> listing(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<std::string> rows;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    StatPart s = stat_part(it->path());
    rows.push_back(it->path().filename().string() + ":" + (s.ok ? std::to_string(s.size) : "-") + ":" +
                   (s.ok ? std::to_string(s.mtime_ns) : "-"));
  }
  if (ec) return std::nullopt;
  // Directory order is not fixed; unsorted rows could change the fingerprint of an unchanged
  // folder.
  std::sort(rows.begin(), rows.end());
  return core::join(rows, "/");
}

// ---------------------------------------------------------------- cache

using CacheKey = std::tuple<std::string, std::string, std::string>;
// One per cache key, so captures of different environments do not wait for each other. The mutex
// is timed so that a waiter can give up at its own deadline.
struct Gate {
  std::timed_mutex mu;
};
// mu guards deltas and gates, files_mu guards files. mu is held only for lookups and stores, not
// during a capture, which can take seconds. captures is atomic because capture raises it without a
// lock.
struct CacheState {
  std::mutex mu;
  std::map<CacheKey, Delta> deltas;
  std::map<CacheKey, std::shared_ptr<Gate>> gates;
  std::mutex files_mu;
  std::set<std::string> files;
  std::atomic<int> captures{0};
};
CacheState& C() {
  // Allocated and never destroyed, so the exit handler registered by startup can still use it
  // while static objects are being torn down.
  static CacheState& c = *new CacheState;
  return c;
}

// Per thread: a NoCapture scope on one thread does not stop another from capturing.
thread_local bool t_no_capture = false;

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(std::llround(s))); }

fs::path results_dir() { return config::data_dir() / RESULTS_DIRNAME; }

void remember_file(const std::string& f) {
  std::lock_guard<std::mutex> g(C().files_mu);
  C().files.insert(f);
}
void remove_file(const std::string& f) {
  std::error_code ec;
  fs::remove(f, ec);
  std::error_code ec2;
  // The name is forgotten only once the file is no longer seen; otherwise the exit handler tries
  // again.
  if (!fs::exists(f, ec2)) {
    std::lock_guard<std::mutex> g(C().files_mu);
    C().files.erase(f);
  }
}

// Descendants of a process from `ps`, grouped by depth (1 = children).
std::vector<std::vector<long>> descendants(long root) {
  core::SpawnOptions o;
  o.argv = {"ps", "-A", "-o", "pid=,ppid="};
  o.stdin_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  core::RunResult r = core::run_process(o, std::chrono::milliseconds(1000));
  std::vector<std::vector<long>> levels;
  // Without a usable process list the result is empty, and the caller still signals the root
  // process itself.
  if (!r.started || r.timed_out || r.status != 0) return levels;
  std::multimap<long, long> children;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    long pid, ppid;
    std::string extra;
    if (!(ls >> pid >> ppid) || (ls >> extra)) continue;
    children.emplace(ppid, pid);
  }
  std::vector<long> frontier{root};
  // Stops a process from being listed twice and keeps a cycle in the table from looping forever.
  // With root 10, children 11 and 12, and 13 below 11, the levels are {11, 12} and {13}.
  std::set<long> seen{root};
  while (!frontier.empty()) {
    std::vector<long> next;
    for (long p : frontier) {
      auto range = children.equal_range(p);
      for (auto it = range.first; it != range.second; ++it)
        if (seen.insert(it->second).second) next.push_back(it->second);
    }
    if (next.empty()) break;
    levels.push_back(next);
    frontier = next;
  }
  return levels;
}

// Kills a capture's tree, leaves first, within the kill budget.
void kill_capture_tree(core::Process& proc) {
  auto start = Clock::now();
  auto budget = std::chrono::duration<double>(KILL_BUDGET);
  // The tree is read before the first kill: once a parent dies its children get another parent and
  // could no longer be traced to this capture. The time spent on `ps` counts against the budget.
  auto levels = descendants(proc.pid());
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (Clock::now() - start >= budget) break;
    for (long pid : *it) ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Waits at most 0.1 s per level, less when the budget is nearly used up.
    auto pause = std::min<std::chrono::duration<double>>(std::chrono::duration<double>(0.1),
                                                        budget - (Clock::now() - start));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  ::kill(proc.pid(), SIGKILL);
  proc.signal_tree(SIGKILL);
  if (!proc.wait_for(std::chrono::milliseconds(1000)))
    log::warning(LOGGER, "Conda 激活超时收尾：进程 %s 在期限内没能收掉", std::to_string(proc.pid()));
}

// Hands the environment over through a file because activation scripts may print to stdout, which
// is discarded here.
const char* CAPTURE_PROGRAM =
    "import json, os, sys\n"
    "with open(sys.argv[1], 'w', encoding='utf-8') as f:\n"
    "    json.dump(dict(os.environ), f)\n";

// One run of `conda run` (step 8) within `limit` seconds.
Delta capture(const std::string& python, const CondaLauncher& l, double limit) {
  // Counts attempts, including those that fail below.
  C().captures++;
  sweep_stale();
  std::error_code ec;
  core::makefolders::make(results_dir(), ec);
  std::string result = (results_dir() / ("activated-" + core::random_hex(8) + ".json")).string();
  // Creating the file before the child starts fixes its mode at 0600; the child's open for writing
  // truncates it and keeps that mode. An environment can hold credentials, so other accounts must
  // not read it. O_EXCL refuses a name that already exists.
  int fd = ::open(result.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LauncherUnavailable(std::string("无法经 Conda 激活取环境：") + std::strerror(errno));
  ::close(fd);
  remember_file(result);
  // Removes the result on each way out, including the throws below, so the captured variables do
  // not stay on disk.
  struct Cleanup {
    std::string f;
    ~Cleanup() { remove_file(f); }
  } cleanup{result};
  core::SpawnOptions o;
  // -I and -S keep PYTHONPATH and site-packages code, .pth lines included, out of the helper
  // interpreter. --prefix selects the environment by path, so it needs no registered name.
  o.argv = {l.conda_exe, "run", "--no-capture-output", "--prefix", l.prefix, python, "-I", "-S", "-c",
            CAPTURE_PROGRAM, result};
  o.stdin_mode = core::Stdio::Null;
  o.stdout_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  o.new_process_group = true;
  std::optional<core::Process> proc;
  try {
    proc.emplace(core::Process::spawn(o));
  } catch (const std::system_error& e) {
    throw LauncherUnavailable(std::string("无法经 Conda 激活取环境：") + e.code().message());
  }
  // Rounding could turn a tiny remainder such as 0.0002 s into 0 ms; at least 1 ms is waited.
  auto status = proc->wait_for(std::chrono::milliseconds(std::max<long long>(1, std::llround(limit * 1000))));
  if (!status) {
    kill_capture_tree(*proc);
    throw LauncherUnavailable("经 Conda 激活取环境超时（" + whole_seconds(limit) + "s）；请检查这个环境的 activate.d 脚本");
  }
  auto fail = [&] {
    return LauncherUnavailable("经 Conda 激活取环境失败（conda run 退出码 " + std::to_string(*status) +
                               "）；请检查 Conda 安装与这个环境");
  };
  if (*status != 0) throw fail();
  auto text = atomicio::try_read_file(result);
  if (!text) throw fail();
  // The file was created empty, so a run that exits with 0 but wrote nothing is caught here.
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) throw fail();
  // The difference is taken against the engine's own environment. With PATH=/usr/bin here and
  // /opt/conda/bin:/usr/bin in the result, the delta stores the whole new PATH, not just the added
  // part.
  Environment own = core::current_environment();
  Delta delta;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (VOLATILE.count(it.key()) || !it.value().is_string()) continue;
    std::string v = it.value().get<std::string>();
    auto o2 = own.find(it.key());
    if (o2 == own.end() || o2->second != v) delta[it.key()] = v;
  }
  // nullopt marks a variable that activation removed; merge_env erases it.
  for (const auto& [k, v] : own)
    if (!VOLATILE.count(k) && !parsed->contains(k)) delta[k] = std::nullopt;
  return delta;
}

}  // namespace

CondaLauncher::CondaLauncher(std::string exe, std::string pre) : conda_exe(std::move(exe)), prefix(std::move(pre)) {
  if (conda_exe.empty() || prefix.empty()) throw std::invalid_argument("CondaLauncher 需要 conda_exe 与 prefix");
}

Json CondaLauncher::public_json() const { return Json{{"kind", kind}, {"conda_exe", conda_exe}, {"prefix", prefix}}; }

// Only 0, no, off and false switch activation off, regardless of case and surrounding blanks. An
// unset, empty or unknown value leaves it on.
bool disabled() {
  auto v = core::env_get(ENV_DISABLE);
  if (!v) return false;
  std::string t = core::to_lower_ascii(core::trim(*v));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

// /opt/conda/envs/a/bin/python gives /opt/conda/envs/a when that folder holds conda-meta. Links
// are left alone, since resolving them could lead into another prefix. On Windows python.exe sits
// directly in the prefix, so its own folder is tried first.
std::optional<std::string> conda_prefix_of(const std::string& python) {
  if (python.empty()) return std::nullopt;
  fs::path abs = fs::path(absolute_text(python));
  std::vector<fs::path> candidates;
  if (runtime::host_windows()) candidates = {abs.parent_path(), abs.parent_path().parent_path()};
  else candidates = {abs.parent_path().parent_path()};
  for (const auto& c : candidates)
    if (!c.empty() && runtime::is_dir(c / "conda-meta")) return c.string();
  return std::nullopt;
}

// A fingerprint of what can change the result of an activation: package history, the stored state
// and the activation scripts. Missing parts are written as "-", and when none can be read the
// result is empty. Contents are not read, so an edit that keeps both size and modification time
// goes unnoticed.
std::string prefix_state(const std::string& prefix) {
  fs::path p(prefix);
  auto part = [](const StatPart& s) {
    return s.ok ? std::to_string(s.size) + ":" + std::to_string(s.mtime_ns) : std::string("-");
  };
  StatPart history = stat_part(p / "conda-meta" / "history");
  StatPart meta = stat_part(p / "conda-meta");
  StatPart state = stat_part(p / "conda-meta" / "state");
  auto act = listing(p / "etc" / "conda" / "activate.d");
  auto deact = listing(p / "etc" / "conda" / "deactivate.d");
  if (!history.ok && !meta.ok && !state.ok && !act && !deact) return "";
  std::string text = "history=" + part(history) + "\nmeta=" + part(meta) + "\nstate=" + part(state) +
                     "\nactivate.d=" + (act ? *act : "-") + "\ndeactivate.d=" + (deact ? *deact : "-") + "\n";
  return core::sha256_hex(text).substr(0, 16);
}

std::string env_state_of(const std::string& python) {
  auto prefix = conda_prefix_of(python);
  return prefix ? prefix_state(*prefix) : "";
}

std::vector<std::string> installation_roots() {
  std::vector<std::string> out;
  for (const auto& r : raw_candidate_roots())
    if (holds_conda_meta(r) && executable_file(conda_exe_in(r))) out.push_back(r);
  return out;
}

// The conda of the owning installation comes first, so an environment is not run by an unrelated
// conda while its own is usable.
std::optional<std::string> find_conda_exe(const std::string& prefix) {
  std::vector<std::string> candidates;
  if (auto root = owning_root(prefix)) candidates.push_back(conda_exe_in(*root));
  if (auto e = core::env_nonempty("CONDA_EXE")) candidates.push_back(*e);
  candidates.push_back(core::which("conda"));
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string low = core::to_lower_ascii(c);
    // Batch wrappers are passed over even when executable, and the search goes on with the next
    // candidate.
    if (core::ends_with(low, ".bat") || core::ends_with(low, ".cmd")) continue;
    if (!executable_file(c)) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(c, ec);
    return ec ? c : abs.lexically_normal().string();
  }
  return std::nullopt;
}

// nullopt means a direct start. A conda from CONDA_EXE or PATH is not enough by itself: the prefix
// must also belong to a known installation, or a project folder shaped like a Conda environment
// could have its activation scripts run.
std::optional<CondaLauncher> launcher_for_interpreter(const std::string& python) {
  if (!conda_shaped(python)) return std::nullopt;
  std::string prefix = *conda_prefix_of(python);
  if (!owning_root(prefix)) return std::nullopt;
  auto exe = find_conda_exe(prefix);
  if (!exe) return std::nullopt;
  return CondaLauncher(*exe, prefix);
}

std::optional<std::string> unlocated_conda_prefix(const std::string& python) {
  if (!conda_shaped(python) || launcher_for_interpreter(python)) return std::nullopt;
  std::string prefix = *conda_prefix_of(python);
  static std::mutex mu;
  // Keeps the warning to one per prefix for the life of the process; the prefix is returned on
  // every call regardless.
  static std::set<std::string> warned;
  bool first;
  {
    std::lock_guard<std::mutex> g(mu);
    first = warned.insert(prefix).second;
  }
  if (first)
    log::warning(LOGGER, "Conda 环境 %s 不会经激活启动（找不到 conda，或不在用户的 conda 安装里），按直接启动", prefix);
  return prefix;
}

void raise_if_unlocated(const std::string& python) {
  if (unlocated_conda_prefix(python))
    throw LauncherUnavailable(
        "这是一个 Conda 环境，但找不到 conda 可执行文件，没法确认它能不能运行；请检查 Conda 安装，或设置 "
        "CONDA_EXE（或把 conda 放进 PATH）");
}

void raise_if_trusted_root_unusable(const std::string& python) {
  if (!conda_shaped(python) || launcher_for_interpreter(python)) return;
  std::string prefix = *conda_prefix_of(python);
  // Goes through the raw roots because installation_roots has already dropped those without a
  // usable conda, which are the ones sought here. An environment outside such a broken
  // installation passes without an exception.
  for (const auto& root : raw_candidate_roots()) {
    if (!holds_conda_meta(root) || executable_file(conda_exe_in(root))) continue;
    if (belongs_to(prefix, root))
      throw LauncherUnavailable(
          "这个 Conda 环境所在的 Conda 安装里找不到可用的 conda 可执行文件（可能被改名或删除），没法激活它；请修复或重装 "
          "Conda");
  }
}

// The text changes whenever the way of starting or the prefix's fingerprint changes, for example
// "conda|/opt/conda/bin/conda|/opt/conda/envs/a|" followed by the fingerprint. An interpreter
// outside Conda gives plain "direct".
std::string context_key(const std::string& python) {
  if (auto l = launcher_for_interpreter(python))
    return std::string("conda|") + l->conda_exe + "|" + l->prefix + "|" + prefix_state(l->prefix);
  if (python.empty()) return "direct";
  if (auto prefix = conda_prefix_of(python)) return "direct|" + prefix_state(*prefix);
  return "direct";
}

// Looks in the cache, waits at the key's gate, looks again and only then captures, so concurrent
// callers for one environment share a single run. The fingerprint in the key is taken before the
// capture and checked again after it.
Delta activated_delta(const std::string& python, const CondaLauncher& l, std::optional<double> timeout) {
  CacheKey key{l.prefix, prefix_state(l.prefix), l.conda_exe};
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard<std::mutex> g(C().mu);
    auto hit = C().deltas.find(key);
    if (hit != C().deltas.end()) return hit->second;
    auto& slot = C().gates[key];
    if (!slot) slot = std::make_shared<Gate>();
    gate = slot;
  }
  // Comes after the lookup, so a thread inside a NoCapture scope still gets cached results; only a
  // miss is refused, before it can block on the gate.
  if (t_no_capture) throw CaptureDeferred("激活缓存在起会话前失效了（环境刚被修改）；出锁重新预热");
  double budget = timeout ? *timeout : CAPTURE_TIMEOUT;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
  std::unique_lock<std::timed_mutex> held(gate->mu, std::defer_lock);
  // With no budget left the gate is tried once without waiting.
  bool got = budget <= 0 ? held.try_lock() : held.try_lock_until(deadline);
  if (!got)
    throw LauncherUnavailable("经 Conda 激活取环境超时（" + whole_seconds(budget) + "s，另一个请求正在捕获同一个环境）");
  {
    std::lock_guard<std::mutex> g(C().mu);
    // Whoever held the gate before may have stored the result in the meantime.
    auto hit = C().deltas.find(key);
    if (hit != C().deltas.end()) return hit->second;
  }
  // Waiting at the gate uses up the budget: of 30 s, 12 s of waiting leave 18 s for the capture.
  double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left <= 0) throw LauncherUnavailable("经 Conda 激活取环境超时（" + whole_seconds(budget) + "s）");
  Delta delta = capture(python, l, left);
  // If the environment changed during the run, the variables may mix both states, so they are
  // neither returned nor cached.
  if (prefix_state(l.prefix) != std::get<1>(key))
    throw LauncherUnavailable("经 Conda 激活取环境时这个环境正在被修改；请稍后再试");
  log::info(LOGGER, "Conda 激活环境已捕获：%d 个变量（不落盘）", std::to_string(delta.size()));
  // The gate is still held here, so the next waiter finds the entry. The order is gate first, then
  // mu; taking a gate while holding mu could deadlock.
  std::lock_guard<std::mutex> g(C().mu);
  C().deltas[key] = delta;
  return delta;
}

std::optional<Environment> merge_env(const std::optional<CondaLauncher>& l, const std::string& python,
                                     const std::optional<Environment>& base, std::optional<double> timeout) {
  // Without a launcher a missing base can stay missing; only a Windows Conda prefix gets folders
  // added to PATH.
  if (!l) return with_prefix_dll_path(python, base);
  Delta delta = activated_delta(python, *l, timeout);
  // The delta was measured against the engine's environment, so without a base it is applied to
  // that one.
  Environment env = base ? *base : core::current_environment();
  for (const auto& [k, v] : delta) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  return env;
}

std::optional<Environment> activate_env(const std::string& python, const std::optional<Environment>& base,
                                        std::optional<double> timeout) {
  // Must precede the launcher lookup, which gives nullopt for a broken installation and would lead
  // to an unactivated start.
  raise_if_trusted_root_unusable(python);
  return merge_env(launcher_for_interpreter(python), python, base, timeout);
}

runtime::EnvFor activating() {
  return [](const std::string& python, const std::optional<Environment>& base, std::chrono::milliseconds limit) {
    return activate_env(python, base, std::chrono::duration<double>(limit).count());
  };
}

// Hands back the time left for the caller's own work: a budget of 10 s and a capture of 4 s leave
// 6. Nothing left counts as a failure, so the caller does not start a child without time to run.
std::pair<std::optional<Environment>, double> activate_within(const std::string& python,
                                                              const std::optional<Environment>& base,
                                                              double budget) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
  auto env = activate_env(python, base, budget);
  double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left <= 0) throw LauncherUnavailable("经 Conda 激活取环境用完了这次探测的时间预算；请稍后再试");
  return {env, left};
}

// Fills the cache so that a later call inside a NoCapture scope finds its entry; the result itself
// is dropped.
void prewarm(const std::string& python, std::optional<double> timeout) {
  raise_if_trusted_root_unusable(python);
  if (auto l = launcher_for_interpreter(python)) activated_delta(python, *l, timeout);
}

// Saves the earlier value, so leaving an inner scope does not lift an outer one. The flag belongs
// to the thread, so a scope has to end on the thread it began on.
NoCapture::NoCapture() : previous_(t_no_capture) { t_no_capture = true; }
NoCapture::~NoCapture() { t_no_capture = previous_; }
bool in_no_capture() { return t_no_capture; }

// Finds a CaptureDeferred wrapped in other exceptions by following the nested pointers. An
// exception without a nested one ends the search, as do 64 levels.
bool is_capture_deferred(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 64; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const CaptureDeferred&) {
      return true;
    } catch (const std::nested_exception& n) {
      current = n.nested_ptr();
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool is_unavailable(const Json& verdict) {
  return verdict.is_object() && core::json_str(verdict, "code") == UNAVAILABLE_CODE;
}

std::vector<std::string> prefix_dll_dirs(const std::string& python, std::optional<bool> windows) {
  if (!windows.value_or(runtime::host_windows())) return {};
  // With a launcher nothing is added, since activation sets PATH itself.
  if (!conda_shaped(python) || launcher_for_interpreter(python)) return {};
  fs::path prefix(*conda_prefix_of(python));
  std::vector<std::string> out;
  for (const fs::path& d : {prefix, prefix / "Library" / "mingw-w64" / "bin", prefix / "Library" / "usr" / "bin",
                            prefix / "Library" / "bin", prefix / "Scripts"})
    if (runtime::is_dir(d)) out.push_back(d.string());
  return out;
}

// Without a base, delta decides what the result holds: true gives an environment with PATH alone,
// false the full current one.
std::optional<Environment> with_prefix_dll_path(const std::string& python, const std::optional<Environment>& base,
                                                bool delta, std::optional<bool> windows) {
  bool win = windows.value_or(runtime::host_windows());
  auto dirs = prefix_dll_dirs(python, win);
  if (dirs.empty()) return base;
  Environment source = base ? *base : (delta ? Environment{} : core::current_environment());
  std::string var = "PATH";
  std::optional<std::string> current;
  // Windows often spells the name "Path"; the spelling found is reused so that the result does not
  // carry two variables differing only in case.
  for (const auto& [k, v] : source)
    if (core::to_lower_ascii(k) == "path") {
      var = k;
      current = v;
      break;
    }
  if (!current) current = core::env_get("PATH").value_or("");
  const char sep = win ? ';' : ':';
  auto fold = [&](const std::string& s) { return win ? core::to_lower_ascii(s) : s; };
  std::set<std::string> present;
  for (const auto& e : core::split(*current, sep))
    if (!e.empty()) present.insert(fold(e));
  std::vector<std::string> add;
  // Folders already on PATH are not repeated. With "C:\env;C:\x" and the folders C:\env and
  // C:\env\Scripts, the result is "C:\env\Scripts;C:\env;C:\x".
  for (const auto& d : dirs)
    if (!present.count(fold(d))) add.push_back(d);
  // Nothing to add hands back the base as it came, a missing one included.
  if (add.empty()) return base;
  std::string value = core::join(add, std::string(1, sep));
  if (!current->empty()) value += std::string(1, sep) + *current;
  source[var] = value;
  return source;
}

// Spares recent files, as they may belong to a capture that is still running. A missing folder
// ends the loop at once, and an entry that vanishes midway is skipped through its own error code.
void sweep_stale() {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(results_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    if (std::chrono::duration<double>(now - t).count() > STALE_RESULT_AGE) fs::remove_all(it->path(), e2);
  }
}

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    sweep_stale();
    std::thread([] {
      // The second sweep can catch leftovers that were still too young for the first.
      std::this_thread::sleep_for(std::chrono::seconds(185));
      sweep_stale();
    }).detach();
    std::atexit([] {
      std::set<std::string> files;
      {
        std::lock_guard<std::mutex> g(C().files_mu);
        // Copied under the lock so that no file is removed while holding it. This handler runs on
        // a normal exit; files of a killed process are left to sweep_stale.
        files = C().files;
      }
      for (const auto& f : files) {
        std::error_code ec;
        fs::remove(f, ec);
      }
    });
  });
}

void reset_for_tests() {
  std::lock_guard<std::mutex> g(C().mu);
  // Gates stay, so a capture in progress keeps excluding others for its key.
  C().deltas.clear();
  C().captures = 0;
}

int captures_run_for_tests() { return C().captures.load(); }

}  // namespace quorvel::launcher
