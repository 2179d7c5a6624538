/*
 * Hands out render sessions keyed by project folder, script and options, reusing a live one or
 * starting a new one, and retires those that are stale, evicted, cancelled or invalidated. acquire
 * is the main path: it settles interpreter and environment outside the pool lock, then decides
 * under the lock to reuse, start or go round again. Supervised sessions on their way out wait in a
 * ledger and direct ones in a retiring list, and a new session of the same key waits for both,
 * since it uses the same folder. One-shot sessions stay out of the table but reserve their folders
 * against the cache prune.
 */
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/session/zudiruz_client.h"

#include "core/atomicio.h"
#include "core/filestamp.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/patchcanon.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/common/projectmutex.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/base/config.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/base/logsafe.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>

namespace quorvel::pool {

// TimingTable::rounded walks this list, so it fixes which segments are reported. A segment whose
// name is missing here is still measured but does not show up in the timings.
const std::vector<std::string> ACQUIRE_SEGMENTS = {
    "resolve_python_ms",    "env_decide_ms",      "probe_matplotlib_ms", "probe_facts_ms", "probe_base_python_ms",
    "probe_login_shell_ms", "probe_user_envs_ms", "launcher_prewarm_ms", "watch_sync_ms",  "retire_wait_ms",
    "pool_wait_ms",         "spawn_gate_ms",      "env_probe_ms",        "fingerprint_ms", "spawn_ms",
    "handshake_ms",         "evict_ms"};

namespace {

constexpr const char* POOL_LOGGER = "quorvel.pool";
constexpr int COLD_START_RING = 8;
// Seconds to wait before each attempt to delete a tree: four attempts, with at most 0.35 s of
// sleep in total.
constexpr double RMTREE_BACKOFF[] = {0, 0.05, 0.1, 0.2};
// prune_engine_cache renames a folder to this prefix before deleting it, and a later prune
// recognises leftovers by it.
constexpr const char* TRASH_PREFIX = ".trash-";

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, used for leases and the age of the capacity value, so a change of
// the system time does not move them. last_used and the health ring take core::now_seconds
// instead; values of the two must not be compared.
double mono_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Linux takes at most 15 characters and rejects a longer name outright, so it is cut:
// "zr-engine-cache-prune" becomes "zr-engine-cache".
void name_thread(const char* name) { pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str()); }

bool is_direct(const WorkerSession& s) { return std::string(s.control_plane()) == "python"; }

// Tenths of a millisecond: the whole count over ten, so that 0.6 is written
// as 0.6 and not as the product of 6 and an inexact 0.1.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

// ----------------------------------------------------------- pool state

struct PoolState {
  std::mutex lock;  // the pool lock: table, ledger, one-shot set, fence marks
  // Sessions in service, plus fenced ones that stay as placeholders until their close is
  // confirmed, so that no second session can take their key.
  std::map<WorkerKey, SessionPtr> workers;
  // The ledger: supervised sessions whose close is not yet confirmed. acquire opens no new session
  // for a key listed here until confirm_retirements has succeeded for it.
  std::map<WorkerKey, std::vector<SessionPtr>> pending_retirements;
  // Full folder paths of one-shot sessions. A path is entered before its session starts and leaves
  // after the folder is removed; both the prune and the capacity told to the supervisor count on
  // it.
  std::set<std::string> oneshot_bases;
  // Direct sessions taken out of the table whose process is still being
  // shut down. The next session of the key starts in the same folder, so
  // its start waits for them (outside the pool lock).
  std::map<WorkerKey, std::vector<SessionPtr>> retiring;
  // Waited on with the pool lock and signalled by end_retiring.
  std::condition_variable retired;
  // The size of the table as an atomic, so that max_alive can read it without taking the pool
  // lock.
  std::atomic<int> table_size{0};
};

PoolState& S() {
  // Allocated once and not destroyed: detached threads may still use the lock and the maps while
  // the process exits. The other state holders in this file do the same.
  static PoolState& s = *new PoolState;
  return s;
}

// Call under the pool lock after every change to the table; otherwise max_alive works with an old
// number of live sessions.
void note_table_size() { S().table_size = static_cast<int>(S().workers.size()); }

// --------------------------------------------------------------- timings

struct TimingTable {
  std::mutex mu;
  std::map<std::string, double> ms;
  void add(const std::string& name, double v) {
    std::lock_guard<std::mutex> g(mu);
    // Adds up, because acquire may pass through the same segment on several rounds of its loop.
    ms[name] += v;
  }
  Json rounded() {
    std::lock_guard<std::mutex> g(mu);
    Json out = Json::object();
    for (const auto& name : ACQUIRE_SEGMENTS) {
      auto it = ms.find(name);
      if (it != ms.end()) out[name] = round_tenth(it->second);
    }
    return out;
  }
};

// The table that Segment writes to on this thread. It is null outside an acquisition, where a
// segment records nothing; run_probes_concurrently hands it on to its helper threads.
thread_local std::shared_ptr<TimingTable> t_current;
thread_local std::shared_ptr<TimingTable> t_last;
// The number of acquisitions that have ended on this thread. acquire_mark takes it beforehand, and
// acquire_timings compares it to tell whether one has ended since.
thread_local long long t_count = 0;
// Weak, so that a thread's memory of its last session does not keep that session alive.
thread_local std::weak_ptr<WorkerSession> t_last_session;
thread_local bool t_last_created = false;

// Installs a fresh table for one acquisition and, on every exit, keeps it
// as the thread's last one and restores the outer table.
class AcquisitionTiming {
 public:
  AcquisitionTiming() : saved_(t_current), own_(std::make_shared<TimingTable>()) { t_current = own_; }
  ~AcquisitionTiming() {
    t_current = saved_;
    t_last = own_;
    t_count += 1;
  }
  TimingTable& table() { return *own_; }

 private:
  std::shared_ptr<TimingTable> saved_;
  std::shared_ptr<TimingTable> own_;
};

// The segment ends after the returned lock has been taken, so pool_wait_ms holds exactly the time
// spent waiting for it.
std::unique_lock<std::mutex> pool_lock() {
  Segment seg("pool_wait_ms");
  return std::unique_lock<std::mutex>(S().lock);
}

// ---------------------------------------------------------------- health

struct Health {
  std::mutex mu;
  long long created = 0, evicted = 0, seq = 0;
  struct Entry {
    long long seq;
    double at;
    std::string cause;
    Json timings;
  };
  std::deque<Entry> ring;
};
Health& H() {
  static Health& h = *new Health;
  return h;
}

void record_health(bool created, int evicted, const std::string& cause, const Json& timings) {
  // A plain reuse that evicted nothing leaves no trace. Evictions are counted without a new
  // session too, but only a new session enters the ring.
  if (!created && evicted == 0) return;
  Health& h = H();
  std::lock_guard<std::mutex> g(h.mu);
  h.evicted += evicted;
  if (created) {
    h.created += 1;
    h.seq += 1;
    h.ring.push_back({h.seq, core::now_seconds(), cause, timings});
    while (h.ring.size() > static_cast<size_t>(COLD_START_RING)) h.ring.pop_front();
  }
}

// ---------------------------------------------------------------- hooks

struct HookState {
  std::mutex mu;
  PoolHooks hooks;
  // One counter serves all four lists, so an id belongs to a single hook and unregister_hook can
  // look through every list without knowing its kind.
  int next_id = 1;
  std::vector<std::pair<int, SpawnGate>> gates;
  std::vector<std::pair<int, EnvironmentDecider>> deciders;
  std::vector<std::pair<int, EnvironmentPrefetch>> prefetchers;
  std::vector<std::pair<int, NoopCheck>> noop_checks;
  ColdAcquireObserver observer;
};
HookState& HS() {
  static HookState& h = *new HookState;
  return h;
}

template <typename T>
std::vector<T> values_of(const std::vector<std::pair<int, T>>& list) {
  // Copies the functions, so that callers can run them after releasing the hook mutex. A hook that
  // registered or removed another hook under that mutex would block on itself.
  std::vector<T> out;
  for (const auto& [id, f] : list) out.push_back(f);
  return out;
}

// Compares by text only: "." and ".." fold away, but links are not resolved, so two links to one
// interpreter count as different. If the absolute path cannot be formed, the text is used as
// given.
std::string same_python_text(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

PoolHooks default_hooks() {
  PoolHooks h;
  h.resolve_worker_python = [](const std::string& project, const std::string& script) {
    return services().resolve_for_worker(project, script, nullptr);
  };
  h.same_python = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && same_python_text(a) == same_python_text(b);
  };
  // By default a decision still holds when it names an interpreter and that path still exists;
  // nothing else about the environment is checked.
  h.decision_matches = [](const Json& d) {
    if (!decision_pins(d)) return false;
    std::error_code ec;
    return fs::exists(d["python"].get<std::string>(), ec);
  };
  h.decision_matches_worker = [](const Json& d, const WorkerSession& s) {
    if (!decision_pins(d)) return false;
    return same_python_text(d["python"].get<std::string>()) == same_python_text(s.python);
  };
  h.generation_stale = [](const WorkerSession&) { return false; };
  h.overlay_changed = [](const WorkerSession&, const std::string&) { return false; };
  h.remap_generation = [](const std::string& project) { return services().remap_snapshot(project).first; };
  h.workdir_gate = [](const std::string&, const std::string&) {};
  h.workdir_needs_confirmation = [](const std::string&, const std::string&) { return false; };
  h.prewarm_launcher = [](const std::string&) {};
  h.try_project_env = [](const std::string&, const std::string&, const std::string& module) {
    return Json{{"ok", false}, {"code", "project_env_not_found"}, {"module", module}};
  };
  h.pin_scope = [](const std::string&, const Json&) { return std::shared_ptr<void>(); };
  h.reset_supervisor_client = [] {};
  return h;
}

}  // namespace

PoolHooks pool_hooks() {
  std::lock_guard<std::mutex> g(HS().mu);
  // The defaults are filled in on first use, and an empty resolve_worker_python is the mark for
  // that. set_pool_hooks therefore has to store a full set of hooks.
  if (!HS().hooks.resolve_worker_python) HS().hooks = default_hooks();
  return HS().hooks;
}

// Hooks left empty get the default, not the hook that was set before, so passing an empty
// PoolHooks goes back to the defaults.
void set_pool_hooks(PoolHooks hooks) {
  PoolHooks d = default_hooks();
#define QV_KEEP(f) \
  if (!hooks.f) hooks.f = d.f;
  QV_KEEP(resolve_worker_python) QV_KEEP(same_python) QV_KEEP(decision_matches) QV_KEEP(decision_matches_worker)
  QV_KEEP(generation_stale) QV_KEEP(overlay_changed) QV_KEEP(remap_generation) QV_KEEP(workdir_gate)
  QV_KEEP(workdir_needs_confirmation) QV_KEEP(prewarm_launcher) QV_KEEP(try_project_env)
  QV_KEEP(reset_supervisor_client) QV_KEEP(pin_scope)
#undef QV_KEEP
  std::lock_guard<std::mutex> g(HS().mu);
  HS().hooks = std::move(hooks);
}

int register_spawn_gate(SpawnGate gate) {
  std::lock_guard<std::mutex> g(HS().mu);
  HS().gates.emplace_back(HS().next_id, std::move(gate));
  return HS().next_id++;
}
int register_environment_decider(EnvironmentDecider decider) {
  std::lock_guard<std::mutex> g(HS().mu);
  HS().deciders.emplace_back(HS().next_id, std::move(decider));
  return HS().next_id++;
}
int register_environment_prefetch(EnvironmentPrefetch prefetch) {
  std::lock_guard<std::mutex> g(HS().mu);
  HS().prefetchers.emplace_back(HS().next_id, std::move(prefetch));
  return HS().next_id++;
}
int register_environment_noop_check(NoopCheck check) {
  std::lock_guard<std::mutex> g(HS().mu);
  HS().noop_checks.emplace_back(HS().next_id, std::move(check));
  return HS().next_id++;
}
void unregister_hook(int id) {
  std::lock_guard<std::mutex> g(HS().mu);
  auto drop = [id](auto& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& p) { return p.first == id; }), list.end());
  };
  drop(HS().gates);
  drop(HS().deciders);
  drop(HS().prefetchers);
  drop(HS().noop_checks);
}
HookCounts hook_counts() {
  std::lock_guard<std::mutex> g(HS().mu);
  return {HS().gates.size(), HS().deciders.size(), HS().prefetchers.size(), HS().noop_checks.size(),
          static_cast<bool>(HS().observer)};
}
// There is one observer and a new one replaces the old. It has no id, so it is removed by setting
// an empty function and not through unregister_hook.
void set_cold_acquire_observer(ColdAcquireObserver observer) {
  std::lock_guard<std::mutex> g(HS().mu);
  HS().observer = std::move(observer);
}

bool environment_decision_is_noop(const std::string& project, const std::string& script) {
  std::vector<NoopCheck> checks;
  {
    std::lock_guard<std::mutex> g(HS().mu);
    checks = values_of(HS().noop_checks);
  }
  // Without a check nobody can vouch that the decision changes nothing, so the answer is no, and a
  // prewarm that needs a decision is skipped. With several checks all of them must agree.
  if (checks.empty()) return false;
  for (const auto& c : checks)
    if (!c(project, script)) return false;
  return true;
}

bool decision_pins(const Json& d) {
  return d.is_object() && d.contains("python") && d["python"].is_string() && !d["python"].get<std::string>().empty();
}

// ------------------------------------------------------------------ keys

std::string norm_dir(const std::string& figures_dir) {
  std::string p = figures_dir;
  if (!p.empty() && p[0] == '~') {
    if (auto home = core::env_nonempty("HOME")) p = *home + p.substr(1);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  std::string text = ec ? p : abs.string();
  // Links are resolved when the folder exists, so two ways to reach one project share a key. A
  // folder that does not exist keeps its absolute text.
  fs::path real = fs::canonical(abs, ec);
  if (!ec) text = real.string();
  return config::normalize_path_identity(text);
}

// The hash goes into both the session key and the folder name, so the same context must always
// serialise to the same text. Anything but an object is refused, since it cannot describe an
// artifact.
std::string artifact_identity(const Json& artifact_source) {
  if (!artifact_source.is_object())
    throw WorkerError("selected-artifact context must be an object", "", "artifact_source_unavailable");
  return core::sha256_hex(core::dump_json(artifact_source, {core::DumpOptions::Separators::Compact, -1, false, true}));
}

WorkerKey worker_key(const std::string& script_name, const std::string& figures_dir,
                     const std::optional<Json>& artifact_source, const std::optional<execsetup::RunSelection>& run,
                     const std::optional<std::vector<std::string>>& write_roots) {
  // The folder and the script always come first, and other code reads them as key[0] and key[1].
  // The optional parts follow and give each variant of a script a session of its own; worker_base
  // builds the folder name from the same parts and has to keep in step.
  WorkerKey k{norm_dir(figures_dir), script_name};
  if (artifact_source) k.push_back(artifact_identity(*artifact_source));
  if (run) k.push_back("run:" + run->key());
  if (write_roots) k.push_back(execsetup::write_roots_key(write_roots));
  return k;
}

std::string key_text(const WorkerKey& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // A NUL cannot occur in a path, so the joined parts stay distinct: ("ab", "c") and ("a", "bc")
    // give different texts.
    if (i) out.push_back('\0');
    out += key[i];
  }
  return out;
}

namespace {
bool same_script(const WorkerKey& k, const std::string& identity, const std::string& script) {
  // Looks at the first two parts only, so it matches every variant of the script: plain, artifact,
  // run and write roots.
  return k.size() >= 2 && k[0] == identity && k[1] == script;
}
}  // namespace

// -------------------------------------------------------------- capacity

namespace {
struct CapState {
  std::mutex mu;
  bool have = false;
  double at = 0;
  int value = 0;
  std::function<std::optional<long long>()> probe;
};
CapState& CS() {
  static CapState& c = *new CapState;
  return c;
}
}  // namespace

// Memory held by live sessions is already missing from `available`, so it is added back before
// dividing. With room for four more sessions and two alive, the budget is six estimates, which the
// safety factor then reduces and the division rounds down. An unknown or non-positive figure gives
// the minimum.
int cap_from_available(std::optional<long long> available, long long live) {
  if (!available || *available <= 0) return MIN_ALIVE;
  double budget = static_cast<double>(*available) + static_cast<double>(std::max(0LL, live)) * SESSION_MEMORY_ESTIMATE;
  long long fit = static_cast<long long>(std::floor(budget * MEMORY_SAFETY_FACTOR / SESSION_MEMORY_ESTIMATE));
  return static_cast<int>(std::clamp<long long>(fit, MIN_ALIVE, MAX_ALIVE_CEILING));
}

int max_alive() {
  if (auto v = core::env_get(MAX_ALIVE_ENV)) {
    std::string t = core::trim(*v);
    static const std::regex whole(R"([+-]?[0-9]+)");
    // Only a whole number overrides the probe. Empty text or something like "8x" is passed over,
    // and the capacity then comes from memory.
    if (!t.empty() && std::regex_match(t, whole)) {
      long long n;
      try {
        n = std::stoll(t);
      } catch (...) {
        // A number too large for long long still has a clear direction: a huge positive one means
        // the limit, a huge negative one means 1.
        n = t[0] == '-' ? 1 : MAX_ALIVE_ENV_LIMIT;
      }
      return static_cast<int>(std::clamp<long long>(n, 1, MAX_ALIVE_ENV_LIMIT));
    }
  }
  CapState& c = CS();
  std::function<std::optional<long long>()> probe;
  {
    std::lock_guard<std::mutex> g(c.mu);
    double now = mono_s();
    if (c.have && now - c.at < MAX_ALIVE_REFRESH) return c.value;
    probe = c.probe;
  }
  // The probe runs without the mutex, so a slow one does not block threads that could use the
  // cached value.
  long long live = S().table_size.load();
  std::optional<long long> avail = probe ? probe() : sysprobe::available_memory_bytes();
  int cap = cap_from_available(avail, live);
  std::lock_guard<std::mutex> g(c.mu);
  // Small drops are ignored so that the capacity does not flutter and evict sessions. Were the
  // hysteresis 2, a held value of 8 would stay 8 at a measured 7 and fall at 6. Rises are taken at
  // once.
  if (c.have && cap > c.value - MAX_ALIVE_HYSTERESIS && cap < c.value) cap = c.value;
  c.have = true;
  c.at = mono_s();
  c.value = cap;
  return cap;
}

void set_memory_probe(std::function<std::optional<long long>()> probe) {
  std::lock_guard<std::mutex> g(CS().mu);
  CS().probe = std::move(probe);
  CS().have = false;
}

void expire_capacity_cache() {
  std::lock_guard<std::mutex> g(CS().mu);
  // Ages the value but keeps it, so the next max_alive probes again with the hysteresis still in
  // force. reset_capacity_cache makes it forget the old value as well.
  CS().at -= 2 * MAX_ALIVE_REFRESH;
}

void reset_capacity_cache() {
  std::lock_guard<std::mutex> g(CS().mu);
  CS().have = false;
}

// --------------------------------------------------------------- purpose


// ------------------------------------------------------ timing segments

Segment::Segment(std::string name) : name_(std::move(name)), start_(Clock::now()) {}
Segment::~Segment() {
  if (!t_current) return;
  t_current->add(name_, std::chrono::duration<double, std::milli>(Clock::now() - start_).count());
}

long long acquire_mark() { return t_count; }

Json acquire_timings(long long mark, const SessionPtr& session) {
  // Gives an empty object unless an acquisition has ended on this thread since the mark and it
  // returned this very session; timings of an unrelated acquisition are thus not passed off as
  // this one's.
  if (t_count <= mark || !t_last || !session) return Json::object();
  if (t_last_session.lock() != session) return Json::object();
  return t_last->rounded();
}

// Runs the first task on the calling thread and each of the others on a thread of its own, or all
// in turn when there are fewer than two or the pool lock is taken. In turn, an exception stops the
// remaining tasks; side by side, all of them run to their end first.
void run_probes_concurrently(const std::vector<std::function<void()>>& tasks) {
  bool serial = tasks.size() < 2;
  if (!serial) {
    std::unique_lock<std::mutex> probe(S().lock, std::try_to_lock);
    serial = !probe.owns_lock();  // someone holds the pool lock
  }
  if (serial) {
    for (const auto& t : tasks) t();
    return;
  }
  std::vector<std::future<void>> side;
  auto table = t_current;
  for (size_t i = 1; i < tasks.size(); ++i) {
    auto p = std::make_shared<std::promise<void>>();
    side.push_back(p->get_future());
    std::thread([p, task = tasks[i], table] {
      name_thread("quorvel-probe");
      // Lets segments measured on the helper thread count towards the caller's acquisition; the
      // table has its own mutex for this.
      t_current = table;
      try {
        task();
        p->set_value();
      } catch (...) {
        p->set_exception(std::current_exception());
      }
    }).detach();
  }
  std::exception_ptr first;
  try {
    tasks[0]();
  } catch (...) {
    first = std::current_exception();
  }
  // Every helper is waited for even after a failure, because the tasks may refer to local
  // variables of the caller. The first exception in task order is the one rethrown.
  for (auto& f : side) {
    try {
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// -------------------------------------------------------- retirement ledger

namespace {

// Under the pool lock.
void remember_retirements(const WorkerKey& key, const std::vector<SessionPtr>& sessions) {
  auto& list = S().pending_retirements[key];
  for (const auto& s : sessions) {
    if (!s || is_direct(*s)) continue;
    // acquire may enter the same fenced session on several rounds, so duplicates are kept out.
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  // The lookup above creates an entry even when only direct sessions were passed. An empty list is
  // removed again, so that a key in the ledger always has something to confirm.
  if (list.empty()) S().pending_retirements.erase(key);
}

// Under the pool lock: takes the keys' sessions out of service; fenced
// supervised sessions stay in the table as placeholders.
std::vector<std::pair<WorkerKey, SessionPtr>> detach_for_retirement(const std::vector<WorkerKey>& keys) {
  std::vector<std::pair<WorkerKey, SessionPtr>> taken;
  for (const auto& key : keys) {
    auto it = S().workers.find(key);
    if (it == S().workers.end() || !it->second) continue;
    SessionPtr s = it->second;
    // Another thread is already ending this session and will settle its table entry itself.
    if (s->closing) continue;
    // A fenced session may still be running, so its entry stays and keeps the key taken until
    // forget_retirement removes it.
    if (!s->fenced) S().workers.erase(it);
    s->retired = true;
    taken.emplace_back(key, s);
  }
  note_table_size();
  return taken;
}

// The end of a confirmed close: the session leaves the ledger and, if it was a placeholder, the
// table. The entry is removed only if it still holds this session, so a newer one under the key is
// left alone.
void forget_retirement(const WorkerKey& key, const SessionPtr& s) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().pending_retirements.find(key);
  if (it != S().pending_retirements.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
    if (list.empty()) S().pending_retirements.erase(it);
  }
  auto w = S().workers.find(key);
  if (w != S().workers.end() && w->second == s && !s->closing) {
    S().workers.erase(w);
    s->fenced = false;
    note_table_size();
  }
}

bool in_ledger(const WorkerKey& key, const SessionPtr& s) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().pending_retirements.find(key);
  return it != S().pending_retirements.end() && std::find(it->second.begin(), it->second.end(), s) != it->second.end();
}

// Outside the lock: force-closes each in turn; an unconfirmed close fails.
void confirm_retirements(const WorkerKey& key, const std::vector<SessionPtr>& sessions) {
  // Stops at the first close that is not confirmed. That session is fenced and stays in the
  // ledger, so the next acquisition of the key tries again, while the ones before it are already
  // forgotten.
  for (const auto& s : sessions) {
    bool confirmed = false;
    try {
      confirmed = s->force_kill();
    } catch (...) {
      confirmed = false;
    }
    if (!confirmed) {
      s->fenced = true;
      throw WorkerError("无法确认旧渲染会话已关闭，请重试", "", "session_dead", "", s->script_name);
    }
    forget_retirement(key, s);
  }
}

// Direct sessions: registered as retiring (under the pool lock) so that the
// next session of the key waits for the folder; removed when gone.
void add_retiring(const WorkerKey& key, const SessionPtr& s) { S().retiring[key].push_back(s); }

void end_retiring(const WorkerKey& key, const SessionPtr& s) {
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().retiring.find(key);
    if (it != S().retiring.end()) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), s), list.end());
      if (list.empty()) S().retiring.erase(it);
    }
  }
  // Signalled after the lock is released; acquire and shutdown_all check the retiring list again
  // when they wake.
  S().retired.notify_all();
}

// Shuts a direct session down; with `bounded`, a session whose request
// lock is still held (a build in flight) after 10 s is killed, so that a
// stuck script never keeps its key's next session waiting. Returns whether
// the process is gone.
std::atomic<double> g_retire_grace{SHUTDOWN_JOIN_TIMEOUT};

bool close_direct(const SessionPtr& s, bool bounded) {
  // shutdown runs on a thread of its own so that the wait for it can be limited. The promise is
  // shared, because that thread may outlast this function's use of it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([s, done] {
    try {
      s->shutdown();
    } catch (const std::exception& e) {
      log::warning(POOL_LOGGER, "worker 优雅关停失败，保留会话退役屏障: %s", e.what());
    } catch (...) {
    }
    done->set_value();
  }).detach();
  if (!bounded) {
    f.wait();
    return true;
  }
  if (f.wait_for(std::chrono::duration<double>(g_retire_grace.load())) == std::future_status::ready) return true;
  log::warning(POOL_LOGGER, "worker 关停未确认，强制 kill: %s", s->script_name);
  bool confirmed = false;
  try {
    confirmed = s->force_kill();
  } catch (...) {
    confirmed = false;
  }
  // Once the process is killed, shutdown should have nothing left to wait for. Waiting for it here
  // means it no longer works on the folder when the key is given free.
  f.wait();
  return confirmed;
}

// The longest an evicted session stays open for the figure snapshot
// captures of its live figure.
constexpr double EVICTED_CAPTURE_WAIT_S = 120.0;

// The graceful close of one retired session, on its own detached thread.
// An evicted session first lets the captures of its live figure end.
void shutdown_retired(const WorkerKey& key, const SessionPtr& s, bool bounded) {
  // Only an eviction waits for captures. A session that was retired because it is stale or
  // unwanted goes straight to its close.
  if (s->evicted && !s->retired && !s->wait_for_captures(EVICTED_CAPTURE_WAIT_S))
    log::warning(POOL_LOGGER, "worker 淘汰前的图快照未在时限内完成: %s", s->script_name);
  if (is_direct(*s)) {
    // The retiring entry is removed whatever the close reported, because the next session of the
    // key would otherwise wait for it without end.
    close_direct(s, bounded);
    end_retiring(key, s);
    return;
  }
  bool confirmed = false;
  // For a supervised session only a confirmed close clears the ledger. After an exception or an
  // unconfirmed close the entry remains, and the next acquisition or shutdown has to deal with it.
  try {
    confirmed = s->shutdown();
  } catch (const std::exception& e) {
    log::warning(POOL_LOGGER, "worker 优雅关停失败，保留会话退役屏障: %s", e.what());
    return;
  } catch (...) {
    return;
  }
  if (confirmed) forget_retirement(key, s);
}

std::shared_ptr<std::promise<void>> start_graceful(const WorkerKey& key, const SessionPtr& s, bool bounded,
                                                   std::shared_future<void>* out = nullptr) {
  auto p = std::make_shared<std::promise<void>>();
  // The future is taken before the thread starts. It becomes ready after the whole retirement,
  // including the removal from the ledger or the retiring list.
  if (out) *out = p->get_future().share();
  std::thread([key, s, bounded, p] {
    shutdown_retired(key, s, bounded);
    p->set_value();
  }).detach();
  return p;
}

// Under the pool lock: takes sessions for retirement, enters supervised
// ones in the ledger and registers direct ones as retiring.
void enter_retirements(const std::vector<std::pair<WorkerKey, SessionPtr>>& taken) {
  for (const auto& [key, s] : taken) {
    if (is_direct(*s)) add_retiring(key, s);
    else remember_retirements(key, {s});
  }
}

// A retired session's graceful close lets a build in flight run on to its
// own limit; only the engine's exit (and the next session of the same key)
// ends it sooner.
void close_detached(const std::vector<std::pair<WorkerKey, SessionPtr>>& taken) {
  for (const auto& [key, s] : taken) start_graceful(key, s, false);
}

// Counts 1, 2, 3 and so on per key for the life of the process, even when the table is emptied. A
// WorkerTarget noted earlier therefore does not match a later session of the same key.
long long next_generation(const WorkerKey& key) {
  static std::mutex& mu = *new std::mutex;
  static std::map<WorkerKey, long long>& gens = *new std::map<WorkerKey, long long>;
  std::lock_guard<std::mutex> g(mu);
  return ++gens[key];
}

// ------------------------------------------------------- rebuild reasons

struct Reason {
  // The text goes to the log and the cause to the health ring. An empty cause means that the
  // session can be reused.
  std::string text, cause;
  explicit operator bool() const { return !cause.empty(); }
};
// The reasons that are named in the diagnostics log (not the aliases').
constexpr std::array<std::string_view, 7> NAMED_REASONS = {"已死",       "入口已变",     "渲染解释器已变",
                                                           "环境代已变", "叠加环境已变", "改指表已变",
                                                           "脚本已变"};

// Whether the script on disk is no longer the source the session's last
// build ran: its stamp and, where the stamp moved or has not settled, its
// bytes against the SHA-256 the worker reported for the build (core
// `filestamp`, the same check the project watcher makes of every script).
// A render asked right after an edit thus never answers the old figure while
// the watcher has not yet seen the change, also after an edit that keeps the
// size and the modification time.
fs::path script_file(const WorkerSession& s) {
  std::string rel;
  try {
    rel = figcapture::normalize_relative_script(Json(s.script_name));
  } catch (...) {
    rel = s.script_name;
  }
  return fs::path(s.figures_dir) / rel;
}

std::atomic<double> g_source_settle{core::STAMP_SETTLE_SECONDS};

// Whether a build's source can be compared with the script on disk at all.
bool comparable_build(const WorkerSession& s) {
  // Nothing can be compared before the first build, or when the worker reported no hash for it.
  if (!s.built || !s.last_build_source_sha256 || s.figures_dir.empty() || s.script_name.empty()) return false;
  return !(s.spec && (*s.spec)->script_source);  // a stand-in source runs in the script's place
}

bool source_changed(WorkerSession& s) {
  if (!comparable_build(s)) return false;
  core::SeenContent seen{*s.last_build_source_sha256, s.build_source_signature};
  // Gone or unreadable: the watcher and the next build say so.
  const core::Content verdict = core::compare_content(script_file(s), seen, g_source_settle.load());
  // On an equal verdict the stamp is kept for the next check. On any other verdict the session
  // keeps its old stamp, so the doubt is not forgotten.
  if (verdict == core::Content::same) s.build_source_signature = seen.trusted;
  return verdict == core::Content::changed;
}

// Whether the session's last build ran the bytes the script holds now.
bool built_from_current_source(const WorkerSession& s) {
  // Stricter than source_changed: it always reads and hashes the file and ignores the stamp. A
  // file that cannot be read counts as not matching, so invalidate does not spare the session.
  if (!comparable_build(s)) return false;
  auto bytes = atomicio::try_read_file(script_file(s));
  return bytes && core::sha256_hex(*bytes) == *s.last_build_source_sha256;
}

std::vector<std::pair<std::string, std::string>> current_aliases(const WorkerSession& s) {
  return registry::stem_aliases_for(s.figures_dir, s.script_name);
}

Reason rebuild_reason(WorkerSession& s, const std::string& entry, const std::string& wanted, const Json& pinned,
                      const PoolHooks& h) {
  // The first match is the one reported, so the order decides which cause is logged. The script
  // check, which may have to read the file, comes last.
  if (!s.alive()) return {"已死", "dead"};
  if (s.entry != entry) return {"入口已变", "entry_changed"};
  // An empty `wanted` means that no interpreter was found, which says nothing against the session
  // that is already running.
  if (!wanted.empty() && !h.same_python(s.python, wanted)) return {"渲染解释器已变", "interpreter_changed"};
  if (h.generation_stale(s) || (decision_pins(pinned) && !h.decision_matches_worker(pinned, s)))
    return {"环境代已变", "env_generation_changed"};
  if (h.overlay_changed(s, wanted)) return {"叠加环境已变", "overlay_changed"};
  std::vector<std::pair<std::string, std::string>> started;
  if (s.spec) started = (*s.spec)->stem_aliases;
  if (started != current_aliases(s)) return {"图名别名已变", "other"};
  if (s.remap_generation != h.remap_generation(s.figures_dir)) return {"改指表已变", "remap_changed"};
  if (source_changed(s)) return {"脚本已变", "script_changed"};
  return {};
}

// A quick look that tells acquire whether an environment decision is due. It checks less than
// rebuild_reason, which has the last word; where the two differ, acquire goes round again with
// force_decision set.
bool reusable(const WorkerKey& key, const std::string& entry, const std::string& wanted, const PoolHooks& h) {
  auto lk = pool_lock();
  auto it = S().workers.find(key);
  if (it == S().workers.end() || !it->second) return false;
  WorkerSession& s = *it->second;
  return s.alive() && s.entry == entry && h.same_python(s.python, wanted) && !h.generation_stale(s) &&
         s.remap_generation == h.remap_generation(s.figures_dir);
}

// ------------------------------------------------------ session start

SessionPtr construct_session(const WorkerOptions& o, const std::map<std::string, std::string>& extra_env,
                             const char* fallback_warning) {
  // Tries the supervisor first and falls back to a direct session when it has no path, is
  // unavailable, returns nothing or fails in one of the ways caught below. Other exceptions reach
  // the caller.
  SupervisedFactory factory = supervised_factory();
  if (factory && zudiruz_path()) {
    try {
      if (SessionPtr s = factory(o, extra_env)) return s;
    } catch (const ZudiruzUnavailable& e) {
      log::warning(POOL_LOGGER, fallback_warning, e.message());
    } catch (const WorkerError& e) {
      // These two codes concern the environment and not the supervisor, so the caller hears of
      // them instead of getting a direct session.
      if (e.code() == "environment_changed" || e.code() == healthprobe::CODE_UNSUPPORTED_PYTHON) throw;
      log::warning(POOL_LOGGER, fallback_warning, e.message());
    } catch (const std::system_error& e) {
      log::warning(POOL_LOGGER, fallback_warning, e.what());
    }
  }
  return std::make_shared<EngineWorker>(o);
}

// Under the pool lock: the one way a pool session starts.
SessionPtr new_worker(const WorkerKey& key, const AcquireArgs& a, const Json& pinned, const PoolHooks& h) {
  {
    Segment seg("spawn_gate_ms");
    // The gates run before anything is constructed, and one that throws prevents the start. The
    // pin lives to the end of this block and so covers the spawn gates.
    h.workdir_gate(a.figures_dir, a.script_name);
    std::shared_ptr<void> pin = h.pin_scope(a.figures_dir, pinned);
    std::vector<SpawnGate> gates;
    {
      std::lock_guard<std::mutex> g(HS().mu);
      gates = values_of(HS().gates);
    }
    for (const auto& gate : gates) gate(a.figures_dir, a.script_name);
  }
  WorkerOptions o;
  o.script_name = a.script_name;
  o.figures_dir = a.figures_dir;
  o.entry = a.entry;
  o.artifact_source = a.artifact_source;
  o.run = a.run;
  o.write_roots = a.write_roots;
  if (decision_pins(pinned)) o.pinned = pinned;
  // The folder depends only on the parts of the key, so an earlier session of the same key has to
  // be gone before this one starts.
  o.base_dir = worker_base(a.figures_dir, a.script_name, a.artifact_source, a.run, a.write_roots);
  o.execution_replaces_current = true;
  o.generation = next_generation(key);
  SessionPtr s = construct_session(o, {}, "zudiruz 会话建立失败，回退到 Python 渲染池: %s");
  // The session measured its own start; adding those times makes them appear in the timings of
  // this acquisition.
  if (t_current)
    for (const auto& [name, ms] : s->timings_ms) t_current->add(name, ms);
  return s;
}

// Under the pool lock: evicts beyond the capacity; returns the evicted.
std::vector<std::pair<WorkerKey, SessionPtr>> evict(const SessionPtr& acquired, int cap) {
  std::vector<std::pair<WorkerKey, SessionPtr>> live;
  for (const auto& [key, s] : S().workers)
    if (s && s->alive()) live.emplace_back(key, s);
  std::vector<std::pair<WorkerKey, SessionPtr>> out;
  if (static_cast<int>(live.size()) <= cap) return out;
  // Puts sessions used only by background work first and, within each group, the least recently
  // used first.
  std::stable_sort(live.begin(), live.end(), [](const auto& x, const auto& y) {
    bool bx = x.second->background_only, by = y.second->background_only;
    if (bx != by) return bx;
    return x.second->last_used < y.second->last_used;
  });
  // Only the first n candidates are looked at. With five live sessions and a capacity of three,
  // two are considered; if one of them is leased, only the other goes, and the pool stays above
  // its capacity for now.
  size_t n = live.size() - static_cast<size_t>(cap);
  double now = mono_s();
  for (size_t i = 0; i < n; ++i) {
    const auto& [key, s] = live[i];
    // Spared are the session just acquired, those whose close is being settled elsewhere, and
    // those another caller was handed a moment ago and may not have used yet.
    if (s == acquired || s->fenced || s->closing || s->lease_until > now) continue;
    S().workers.erase(key);
    s->evicted = true;
    log::info(POOL_LOGGER, "worker LRU 淘汰: %s", s->script_name);
    if (is_direct(*s)) add_retiring(key, s);
    out.emplace_back(key, s);
  }
  note_table_size();
  return out;
}

// Whether the key has a live session, read without waiting for the pool
// lock (a session start may hold it): only a heuristic reads this.
bool peek_live(const WorkerKey& key) {
  std::unique_lock<std::mutex> lk(S().lock, std::try_to_lock);
  // A taken lock reads as "no live session". The worst result is a prefetch that was not needed.
  if (!lk.owns_lock()) return false;
  auto it = S().workers.find(key);
  return it != S().workers.end() && it->second && it->second->alive();
}

int live_under_other_keys(const WorkerKey& key) {
  int n = 0;
  for (const auto& [k, s] : S().workers)
    if (k != key && s && s->alive()) ++n;
  return n;
}

WorkerError session_dead(const std::string& message, const std::string& script) {
  return WorkerError(message, "", "session_dead", "", script);
}

void schedule_prune();

}  // namespace

// ------------------------------------------------------------ acquisition

namespace {
// The supervisor keeps as many sessions as this pool does: its capacity of
// resident sessions and the one-shot sessions open now. Told before each
// acquisition, so a supervised pool never loses a session it believes warm
// to the supervisor's own eviction.
void tell_supervisor_capacity(int cap) {
  size_t oneshots = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    oneshots = S().oneshot_bases.size();
  }
  // Sessions whose live figure a capture still saves stay open beyond the
  // pool's capacity until it ends (an evicted one included).
  zudiruz_client::set_session_capacity(static_cast<long long>(cap) + static_cast<long long>(oneshots) +
                                       static_cast<long long>(sessions_with_captures_pending()));
}
}  // namespace

// Goes round until one pass settles everything. Work that must not happen under the pool lock is
// noted in a variable (to_confirm, watch_sync_needed, force_decision), and the next pass does it
// before looking at the table afresh. What was read under the lock on an earlier pass is not
// relied on again.
Acquired acquire(const AcquireArgs& a) {
  AcquisitionTiming timing;
  SessionPtr result;
  bool created = false;
  // Cleared first, so that after a failed acquisition acquired_here and acquire_timings do not
  // answer with the session of an earlier one.
  t_last_session.reset();
  t_last_created = false;
  if (a.artifact_source) artifact_identity(*a.artifact_source);
  const WorkerKey key = worker_key(a.script_name, a.figures_dir, a.artifact_source, a.run, a.write_roots);
  const std::string purpose = current_purpose();
  const bool background = purpose != PURPOSE_FOREGROUND;
  const PoolHooks h = pool_hooks();
  // A decision that names no interpreter is dropped here, so from now on a pinned value is either
  // usable or null.
  Json pinned = decision_pins(a.pinned) ? a.pinned : Json(nullptr);
  bool decided = false, force_decision = false, watch_synced = false, watch_sync_needed = false;
  std::vector<SessionPtr> to_confirm;
  std::string cause = "new";
  int evicted_count = 0;
  int deferred_captures = 0;
  std::vector<std::pair<WorkerKey, SessionPtr>> evicted;
  for (;;) {
    const int cap = max_alive();
    tell_supervisor_capacity(cap);
    if (!to_confirm.empty()) {
      Segment seg("retire_wait_ms");
      auto list = std::move(to_confirm);
      to_confirm.clear();
      confirm_retirements(key, list);
    }
    // Gives the observer a chance to react before a session is started or a failed build is tried
    // again. It runs at most once per acquisition, which keeps the loop from coming back here
    // without end.
    if (watch_sync_needed) {
      ColdAcquireObserver observer;
      {
        std::lock_guard<std::mutex> g(HS().mu);
        observer = HS().observer;
      }
      if (observer) {
        Segment seg("watch_sync_ms");
        observer(a.figures_dir, a.script_name);
      }
      watch_synced = true;
      watch_sync_needed = false;
    }
    std::vector<EnvironmentDecider> deciders;
    std::vector<EnvironmentPrefetch> prefetchers;
    {
      std::lock_guard<std::mutex> g(HS().mu);
      deciders = values_of(HS().deciders);
      prefetchers = values_of(HS().prefetchers);
    }
    // Nothing is left to decide once the deciders have run, when none is registered, or when the
    // caller pinned an interpreter.
    const bool env_decided = decided || deciders.empty() || decision_pins(pinned);
    // 5. The wanted interpreter.
    std::string wanted;
    // With `absorb`, a missing interpreter just leaves `wanted` empty, because a decider may still
    // provide one. An error that carries an "explicit" object is rethrown even then, and so is
    // every other error.
    auto resolve = [&](bool absorb) {
      Segment seg("resolve_python_ms");
      if (decision_pins(pinned)) {
        wanted = pinned["python"].get<std::string>();
        return;
      }
      try {
        wanted = h.resolve_worker_python(a.figures_dir, a.script_name).python;
      } catch (const WorkerError& e) {
        if (!absorb || e.code() != "no_worker_python" || e.extra.value("explicit", Json(nullptr)).is_object()) throw;
        wanted.clear();
      }
    };
    // The prefetch only saves time, so it is left out for a prewarm, for a key that already has a
    // live session, and for a folder that still needs confirmation.
    bool prefetch = !env_decided && !prefetchers.empty() && purpose != PURPOSE_PREWARM && !peek_live(key);
    if (prefetch) {
      bool needs;
      try {
        needs = h.workdir_needs_confirmation(a.figures_dir, a.script_name);
      } catch (...) {
        // If the question itself fails, the folder is treated as unconfirmed and no prefetch is
        // started for it.
        needs = true;
      }
      prefetch = !needs;
    }
    if (prefetch) {
      // The first task runs on this thread and is the one that writes `wanted`;
      // run_probes_concurrently returns only after the others have ended, so the references they
      // hold stay valid.
      std::vector<std::function<void()>> tasks{[&] { resolve(!env_decided); }};
      for (const auto& p : prefetchers)
        if (auto task = p(a.figures_dir, a.script_name)) tasks.push_back(task);
      run_probes_concurrently(tasks);
    } else {
      resolve(!env_decided);
    }
    // 6. An environment decision when one is due.
    if (!env_decided && (force_decision || wanted.empty() || !reusable(key, a.entry, wanted, h))) {
      // A prewarm must not settle an environment question on its own. It goes on only if the
      // registered checks say that the decision would change nothing.
      if (purpose == PURPOSE_PREWARM && !environment_decision_is_noop(a.figures_dir, a.script_name))
        throw WorkerError("environment decision needed; prewarm skipped", "", "prewarm_environment_needs_decision", "",
                          a.script_name);
      {
        Segment seg("env_decide_ms");
        for (const auto& d : deciders) {
          Json r = d(a.figures_dir, a.script_name);
          // All deciders run, and the last one that names an interpreter wins.
          if (decision_pins(r)) pinned = r;
        }
      }
      // The decision may have changed the interpreter. This time a missing one is an error,
      // because nothing further could supply it.
      resolve(false);
      decided = true;
    }
    // 7, 8, 9.
    if (decision_pins(pinned) && !h.decision_matches(pinned))
      throw WorkerError("这个项目的解释器在检测之后变了，请重新准备再运行。", "", "environment_changed", "",
                        a.script_name);
    // An early refusal that saves the work below. It is made again under the pool lock just before
    // a session starts, since an install may begin in between.
    if (!wanted.empty() && envlease::is_mutating(wanted))
      throw WorkerError("这个 Python 环境正在安装依赖，请稍候再试。", "", "environment_mutating", "", a.script_name);
    if (!wanted.empty()) {
      Segment seg("launcher_prewarm_ms");
      h.prewarm_launcher(wanted);
    }
    // 10. Under the pool lock.
    bool start_over = false;
    std::vector<std::pair<WorkerKey, SessionPtr>> stale;
    {
      auto lk = pool_lock();
      auto it = S().workers.find(key);
      SessionPtr cur = it != S().workers.end() ? it->second : nullptr;
      if (cur && cur->fenced) {
        // Another thread is killing this session right now, so the caller is told to retry instead
        // of killing it a second time.
        if (cur->closing) throw session_dead("旧渲染会话正在关闭，请重试", a.script_name);
        remember_retirements(key, {cur});
        // Copied while the lock is held; the next pass confirms the closes without it and then
        // reads the table again.
        to_confirm = S().pending_retirements[key];
        continue;
      }
      Reason reason;
      if (cur) reason = rebuild_reason(*cur, a.entry, wanted, pinned, h);
      const bool need_new = !cur || bool(reason);
      // Background work gives way when the sessions of other scripts already fill the pool,
      // because starting one more would evict a figure that is still warm.
      if (background && need_new && live_under_other_keys(key) >= cap) {
        Json x = Json::object();
        x["deferred"] = true;
        throw WorkerError("后台补渲染暂缓：会话已满，保留旧画面", "", "background_render_deferred", "", a.script_name, x);
      }
      if ((need_new || cur->build_failed) && !watch_synced) {
        watch_sync_needed = true;
        continue;
      }
      if (need_new) {
        // An earlier session of this key may still be running. It has to be confirmed closed
        // before a new one may use the same folder.
        auto led = S().pending_retirements.find(key);
        if (led != S().pending_retirements.end() && !led->second.empty()) {
          to_confirm = led->second;
          continue;
        }
        size_t total = 0;
        for (const auto& [k, list] : S().pending_retirements) total += list.size();
        // Closes that were never confirmed may still occupy memory. Once as many of them as the
        // capacity have piled up, no new session is started for any key.
        if (static_cast<int>(total) >= cap) throw session_dead("旧渲染会话尚未确认关闭，请重试", a.script_name);
        // `reusable` had found the session good enough, but the full check did not. The next pass
        // makes the environment decision that was skipped.
        if (!env_decided) {
          force_decision = true;
          continue;
        }
      }
      // A reused session with a failed build is about to run the script again, so the folder is
      // checked here; for a new session new_worker does this.
      if (!need_new && cur->build_failed) {
        Segment seg("spawn_gate_ms");
        h.workdir_gate(a.figures_dir, a.script_name);
      }
      if (reason) {
        // Kept across passes: the replacement is created on a later round, and record_health then
        // still knows why.
        cause = reason.cause;
        log::warning(POOL_LOGGER, "worker %s，重建: %s", logsafe::known(reason.text, NAMED_REASONS),
                     a.script_name);
        // The stale session leaves the table here; it is shut down outside
        // the pool lock so that no other render waits for it.
        S().workers.erase(key);
        note_table_size();
        if (is_direct(*cur)) {
          add_retiring(key, cur);
          stale.emplace_back(key, cur);
        } else {
          // Through the ledger: the next pass confirms its close before a
          // new session with the same command line and environment is opened.
          remember_retirements(key, {cur});
          to_confirm = S().pending_retirements[key];
        }
        start_over = true;
      } else {
        SessionPtr session = cur;
        if (need_new) {
          // A direct session of this key still shutting down shares the
          // folder. Its graceful close waits for a build in flight, which
          // may run on to its own limit; the new session is wanted now, so
          // the old one gets the retirement grace and is then ended (a
          // supervised one is ended at this point too). The pool lock is
          // released meanwhile.
          if (S().retiring.count(key)) {
            // wait_for releases the pool lock while it waits, so the shutting-down session can
            // reach end_retiring.
            Segment seg("retire_wait_ms");
            auto gone = [&] { return !S().retiring.count(key); };
            if (!S().retired.wait_for(lk, std::chrono::duration<double>(g_retire_grace.load()), gone)) {
              // A copy, because the list may change once the lock is released for the kills.
              std::vector<SessionPtr> old = S().retiring[key];
              lk.unlock();
              for (const auto& r : old) {
                log::warning(POOL_LOGGER, "worker 关停未确认，强制 kill: %s", r->script_name);
                try {
                  r->force_kill();
                } catch (...) {
                }
              }
              lk.lock();
              // The kill does not empty the list itself. The session's closing thread does so
              // through end_retiring, and this waits for that.
              S().retired.wait(lk, gone);
            }
            // The lock was free for a while, so another thread may have started a session for the
            // key; the table is read again.
            continue;
          }
          // An install registers its lease before it looks for sessions to shut down, and that
          // search takes this same lock. So either the lease is seen here, or the new session is
          // in the table in time to be found by the search.
          if (!wanted.empty() && envlease::is_mutating(wanted))
            throw WorkerError("这个 Python 环境正在安装依赖，请稍候再试。", "", "environment_mutating", "",
                              a.script_name);
          // No Conda capture under the pool lock: a stale activation cache
          // leaves the lock, is captured afresh before it, and starts over.
          try {
            launcher::NoCapture no_capture;
            session = new_worker(key, a, pinned, h);
          } catch (...) {
            // Two postponed captures lead to another pass; the third is passed on to the caller,
            // so a cache that keeps going stale cannot loop for ever.
            if (!launcher::is_capture_deferred(std::current_exception()) || ++deferred_captures > 2) throw;
            continue;
          }
          // The new session came up on another interpreter than the pinned one. It is closed
          // before it reaches the table, so nobody else can be given it.
          if (decision_pins(pinned) && !h.decision_matches_worker(pinned, *session)) {
            try {
              session->shutdown();
            } catch (...) {
            }
            throw WorkerError("这个项目的解释器在检测之后变了，请重新准备再运行。", "", "environment_changed", "",
                              a.script_name);
          }
          S().workers[key] = session;
          note_table_size();
          created = true;
          session->background_only = background;
        }
        // Background use does not renew last_used, so it does not push a session ahead of those
        // the user works with. The first foreground use also lifts the background mark for good.
        if (!background) {
          session->last_used = core::now_seconds();
          session->background_only = false;
        }
        // Keeps another thread's eviction away from the session between this return and the
        // caller's first use of it. The lease is set before evict runs and before the lock is
        // released.
        session->lease_until = mono_s() + ACQUIRE_LEASE;
        {
          Segment seg("evict_ms");
          evicted = evict(session, cap);
        }
        evicted_count = static_cast<int>(evicted.size());
        result = session;
      }
    }
    for (const auto& [k, s] : stale) start_graceful(k, s, true);
    if (start_over) continue;
    break;
  }
  // 11.
  for (const auto& [k, s] : evicted) start_graceful(k, s, false);
  // The segment ran in any case; without an eviction its time is removed, so evict_ms appears only
  // when something was evicted.
  if (evicted_count == 0) {
    std::lock_guard<std::mutex> g(timing.table().mu);
    timing.table().ms.erase("evict_ms");
  }
  record_health(created, evicted_count, cause, timing.table().rounded());
  if (created) schedule_prune();
  t_last_session = result;
  t_last_created = created;
  return {result, created};
}

SessionPtr get(const AcquireArgs& args) {
  AcquireArgs a = args;
  // Ignores a pinned decision in the arguments, so the interpreter is always worked out afresh;
  // callers who want to pin one use acquire.
  a.pinned = nullptr;
  return acquire(a).session;
}

SessionPtr peek(const std::string& script_name, const std::string& figures_dir,
                const std::optional<execsetup::RunSelection>& run, const std::optional<Json>& artifact_source,
                const std::optional<std::vector<std::string>>& write_roots) {
  // Looks without touching: neither last_used nor the lease is renewed, so the session can still
  // be evicted straight afterwards. A dead session reads as none.
  WorkerKey key = worker_key(script_name, figures_dir, artifact_source, run, write_roots);
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().workers.find(key);
  if (it == S().workers.end() || !it->second || !it->second->alive()) return nullptr;
  return it->second;
}

std::optional<bool> acquired_here(const SessionPtr& session) {
  // Answers only for the session this thread acquired last; for any other the thread cannot know
  // who created it.
  if (!session || t_last_session.lock() != session) return std::nullopt;
  return t_last_created;
}

bool is_fenced(const WorkerSession& session) { return session.fenced; }

int alive_count() {
  std::lock_guard<std::mutex> g(S().lock);
  int n = 0;
  for (const auto& [k, s] : S().workers)
    if (s && s->alive()) ++n;
  return n;
}

// ---------------------------------------------------------------- builds

bool should_try_project_env(const WorkerError& error) {
  return error.code() == "missing_dependency" && error.install_route != "unsupported_platform";
}

Json try_project_env(const std::string& project, const std::string& script, const std::string& module) {
  // Checked before mark_attempted, so an unusable name does not spend the project's single
  // attempt.
  if (!healthprobe::valid_module_name(module))
    return Json{{"ok", false}, {"code", projectenv::CODE_NOT_FOUND}, {"module", module}};
  // Once per (project, script) until the user retries by hand: a build
  // never switches twice, and a switch never loops back.
  if (!projectenv::mark_attempted(project, script))
    return Json{{"ok", false}, {"code", PROJECT_ENV_ALREADY_ATTEMPTED}, {"module", module}};
  Json outcome = pool_hooks().try_project_env(project, script, module);
  // The script's sessions still run on the old interpreter. Retiring them makes the next
  // acquisition start on the new one.
  if (outcome.value("ok", false)) {
    InvalidateOptions o;
    o.figures_dir = project;
    invalidate(script, o);
  }
  return outcome;
}

namespace {
// Makes one attempt and, after a missing module that a switch to the project's environment could
// cure, exactly one more. any_created spans both attempts, so the result also tells of a session
// created by the attempt that failed.
BuildResult build_impl(const BuildArgs& args, bool owned) {
  bool any_created = false;
  auto once = [&](bool first) -> BuildResult {
    AcquireArgs a;
    a.script_name = args.script_name;
    a.figures_dir = args.figures_dir;
    a.entry = args.entry;
    a.run = args.run;
    a.write_roots = args.write_roots;
    // The pinned decision holds for the first attempt only. The retry follows a change of
    // environment, and the old pin would lead it back to the interpreter without the module.
    if (owned && first) a.pinned = args.pinned;
    Acquired got = acquire(a);
    any_created = any_created || got.created;
    if (args.before_build) args.before_build(got.session);
    if (args.on_acquired) args.on_acquired(got.session, got.created);
    Json reply = got.session->ensure_built();
    return {got.session, reply, any_created};
  };
  try {
    return once(true);
  } catch (WorkerError& e) {
    if (!args.allow_project_env || !should_try_project_env(e)) throw;
    Json outcome = try_project_env(args.figures_dir, args.script_name, e.module);
    if (!outcome.value("ok", false)) {
      // Caught by reference, so the rethrown error carries this outcome to the caller.
      e.extra["project_env"] = outcome;
      throw;
    }
  }
  // Placed after the handler, so an error of the second attempt goes straight to the caller
  // without another switch.
  if (args.before_retry) args.before_retry();
  return once(false);
}
}  // namespace

BuildResult build(const BuildArgs& args) { return build_impl(args, false); }
BuildResult build_owned(const BuildArgs& args) { return build_impl(args, true); }

// ---------------------------------------------------- invalidation, exit

std::vector<WorkerTarget> invalidation_targets(const std::optional<std::string>& script_name,
                                               const std::string& figures_dir) {
  // Notes which sessions exist now, by key, pointer and generation. Passed back to invalidate
  // later, the list matches only these sessions and not a replacement started in the meantime.
  std::string identity = norm_dir(figures_dir);
  std::vector<WorkerTarget> out;
  std::lock_guard<std::mutex> g(S().lock);
  for (const auto& [key, s] : S().workers) {
    if (key.empty() || key[0] != identity) continue;
    if (script_name && (key.size() < 2 || key[1] != *script_name)) continue;
    out.push_back({key, s, s ? std::optional<long long>(s->generation) : std::nullopt});
  }
  return out;
}

std::vector<SessionPtr> refresh_owner_execution(const std::string& project_root, const std::string& script,
                                                const std::optional<execsetup::RunSelection>& run) {
  // Without a run selection this is empty and matches only sessions that have no run configuration
  // either.
  std::string run_config = run ? run->config_id() : "";
  std::vector<SessionPtr> candidates;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& [key, s] : S().workers) {
      if (!s || !s->execution_replaces_current || !s->spec) continue;
      const execsetup::SetupFields& f = s->spec->fields();
      if (f.profile != execsetup::PROFILE_SAFE || f.target_kind != execsetup::TARGET_SCRIPT) continue;
      if (f.target == script && f.run_config == run_config) candidates.push_back(s);
    }
  }
  // Real paths are resolved outside the pool lock.
  std::string root = norm_dir(project_root);
  std::vector<SessionPtr> owned;
  for (const auto& s : candidates) {
    if (norm_dir(s->spec->fields().project_root) != root) continue;
    refresh_execution(*s);
    owned.push_back(s);
  }
  return owned;
}

namespace {
bool matches_target(const WorkerKey& key, const SessionPtr& s, const std::vector<WorkerTarget>& targets) {
  // Key, pointer and generation must all agree, so a session that took over the key since the list
  // was made does not match.
  for (const auto& t : targets)
    if (t.key == key && t.worker == s && t.generation == (s ? std::optional<long long>(s->generation) : std::nullopt))
      return true;
  return false;
}
}  // namespace

// First picks the keys (every project, one exact variant, or all variants of the script), then
// drops those the options spare, and finally kills the rest or retires them. The kill happens
// under the pool lock, while the graceful closes start after it is released.
void invalidate(const std::string& script_name, const InvalidateOptions& o) {
  std::vector<std::pair<WorkerKey, SessionPtr>> taken;
  {
    std::unique_lock<std::mutex> lk(S().lock);
    std::vector<WorkerKey> keys;
    if (!o.figures_dir) {
      for (const auto& [key, s] : S().workers)
        if (key.size() >= 2 && key[1] == script_name) keys.push_back(key);
    } else if (o.run || o.only_run) {
      // With only_run and no run given, the exact key is that of the plain session, so run
      // variants of the script are left alone.
      WorkerKey exact = worker_key(script_name, *o.figures_dir, std::nullopt, o.run, o.write_roots);
      if (S().workers.count(exact)) keys.push_back(exact);
    } else {
      std::string identity = norm_dir(*o.figures_dir);
      for (const auto& [key, s] : S().workers)
        if (same_script(key, identity, script_name)) keys.push_back(key);
    }
    std::vector<WorkerKey> kept;
    for (const auto& key : keys) {
      SessionPtr s = S().workers[key];
      if (o.targets && !matches_target(key, s, *o.targets)) continue;
      if (o.preserve && !o.force && matches_target(key, s, *o.preserve)) continue;
      // A live session that has not built yet has its first build still ahead of it, so there is
      // no old figure to throw away.
      if (o.spare_unbuilt && s && s->alive() && !s->built && !s->build_failed && !s->fenced && !s->closing) continue;
      // Spares a session whose last build ran exactly the bytes now on disk. `force` overrides
      // this, as it does for `preserve`.
      if (o.spare_current_source && !o.force && s && s->alive() && !s->fenced && !s->closing &&
          built_from_current_source(*s))
        continue;
      kept.push_back(key);
    }
    // The lock stays held through the kill, so no acquisition can take the key before the outcome
    // is known. The first failure ends the loop with an exception; sessions handled before it are
    // already out of the table.
    if (o.force) {
      for (const auto& key : kept) {
        SessionPtr s = S().workers[key];
        if (!s) continue;
        if (s->closing) throw session_dead("旧渲染会话正在关闭，请重试", script_name);
        bool confirmed = false;
        try {
          confirmed = s->force_kill();
        } catch (...) {
          remember_retirements(key, {s});
          throw;
        }
        if (!confirmed) {
          // Fenced and in the ledger, and still in the table: the next acquisition must confirm
          // the close first.
          s->fenced = true;
          remember_retirements(key, {s});
          throw session_dead("无法确认旧渲染会话已关闭，请重试", script_name);
        }
        auto led = S().pending_retirements.find(key);
        if (led != S().pending_retirements.end()) {
          auto& list = led->second;
          list.erase(std::remove(list.begin(), list.end(), s), list.end());
          if (list.empty()) S().pending_retirements.erase(led);
        }
        S().workers.erase(key);
        note_table_size();
      }
      return;
    }
    taken = detach_for_retirement(kept);
    enter_retirements(taken);
  }
  close_detached(taken);
}

void invalidate_project(const std::string& figures_dir, const std::optional<std::vector<WorkerTarget>>& targets) {
  std::string identity = norm_dir(figures_dir);
  std::vector<std::pair<WorkerKey, SessionPtr>> taken;
  {
    std::lock_guard<std::mutex> g(S().lock);
    std::vector<WorkerKey> keys;
    // Takes every script and variant of the project; with `targets`, only those sessions that were
    // noted earlier and are still the same.
    for (const auto& [key, s] : S().workers)
      if (!key.empty() && key[0] == identity && (!targets || matches_target(key, s, *targets))) keys.push_back(key);
    taken = detach_for_retirement(keys);
    enter_retirements(taken);
  }
  close_detached(taken);
}

// Ends one session at once. A direct one leaves the table immediately, while a supervised one
// stays as a fenced placeholder until the kill is confirmed. The result is false when nothing
// matched, when another cancel is already running, or when the kill was not confirmed.
bool force_cancel(const std::string& script_name, const std::string& figures_dir,
                  const std::optional<Json>& artifact_source, const SessionPtr& expected_worker,
                  const std::optional<execsetup::RunSelection>& run,
                  const std::optional<std::vector<std::string>>& write_roots) {
  WorkerKey key = worker_key(script_name, figures_dir, artifact_source, run, write_roots);
  SessionPtr s;
  bool direct;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().workers.find(key);
    if (it == S().workers.end() || !it->second) return false;
    // The caller meant a particular session; if the key has passed to another one since, that one
    // must not be killed.
    if (expected_worker && it->second != expected_worker) return false;
    s = it->second;
    direct = is_direct(*s);
    if (direct) {
      S().workers.erase(it);
      note_table_size();
      add_retiring(key, s);
    } else {
      if (s->closing) return false;
      s->fenced = true;
      // Marks the kill as in progress, so that acquire, invalidate and a second cancel keep their
      // hands off. Each way out of the kill below has to clear it, or the key would stay refused.
      s->closing = true;
    }
  }
  log::info(POOL_LOGGER, "强制取消 worker 会话: %s", script_name);
  bool confirmed = false;
  try {
    confirmed = s->force_kill();
  } catch (...) {
    // The exception must not leave the key stuck: a direct session is taken off the retiring list
    // that others wait for, and a supervised one enters the ledger for a later attempt.
    if (direct) {
      end_retiring(key, s);
    } else {
      std::lock_guard<std::mutex> g(S().lock);
      s->closing = false;
      remember_retirements(key, {s});
    }
    throw;
  }
  if (direct) {
    end_retiring(key, s);
  } else {
    std::lock_guard<std::mutex> g(S().lock);
    s->closing = false;
    if (confirmed) {
      s->fenced = false;
      auto it = S().workers.find(key);
      // The lock was free during the kill, so the entry is removed only if it still holds this
      // session.
      if (it != S().workers.end() && it->second == s) {
        S().workers.erase(it);
        note_table_size();
      }
    } else {
      remember_retirements(key, {s});
    }
  }
  if (!confirmed) {
    log::warning(POOL_LOGGER, "强制取消未被确认，会话保持围栏: %s", script_name);
    return false;
  }
  return true;
}

bool force_cancel_input(const std::string& rendezvous_folder, const std::string& figures_dir) {
  std::string identity = norm_dir(figures_dir);
  std::string wanted = norm_dir(rendezvous_folder);
  WorkerKey key;
  SessionPtr s;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& [k, w] : S().workers) {
      if (!w || k.empty() || k[0] != identity) continue;
      // A session is recognised by its own script-input folder. Both sides pass through norm_dir,
      // so links and relative spellings do not matter.
      if (norm_dir((w->out_dir / "script-input").string()) != wanted) continue;
      if (w->closing) return false;
      key = k;
      s = w;
      break;
    }
    // The copies, not the table's entry: erasing it destroys `k` and `w`.
    if (s && !s->fenced) {
      S().workers.erase(key);
      note_table_size();
      if (is_direct(*s)) add_retiring(key, s);
    }
  }
  // From here on the answer is true even if the kill is not confirmed, since it tells that a
  // session was found. An unconfirmed supervised one is fenced and goes to the ledger.
  if (!s) return false;
  // The build it runs ends as stopped by the user, not as a dead session.
  s->stopped_by_user = true;
  bool confirmed = false;
  try {
    confirmed = s->force_kill();
  } catch (...) {
  }
  if (is_direct(*s)) {
    end_retiring(key, s);
  } else if (!confirmed) {
    std::lock_guard<std::mutex> g(S().lock);
    s->fenced = true;
    remember_retirements(key, {s});
  }
  return true;
}

// Returns how many sessions were taken out of service, without waiting for them to close. Sessions
// that another thread is already closing are not counted.
int shutdown_workers_using(const std::string& python) {
  PoolHooks h = pool_hooks();
  std::vector<std::pair<WorkerKey, SessionPtr>> taken;
  {
    std::lock_guard<std::mutex> g(S().lock);
    std::vector<WorkerKey> keys;
    for (const auto& [key, s] : S().workers)
      if (s && h.same_python(s->python, python)) keys.push_back(key);
    taken = detach_for_retirement(keys);
    enter_retirements(taken);
  }
  close_detached(taken);
  return static_cast<int>(taken.size());
}

int safe_workers_using(const std::string& python) {
  PoolHooks h = pool_hooks();
  std::lock_guard<std::mutex> g(S().lock);
  int n = 0;
  for (const auto& [key, s] : S().workers)
    if (s && h.same_python(s->python, python)) ++n;
  return n;
}

struct MutatingState {
  std::unique_ptr<envlease::Mutating> scope;
};

MutatingEnvironment::MutatingEnvironment(const std::string& key, const std::optional<std::string>& python,
                                         bool shutdown)
    : state_(std::make_unique<MutatingState>()) {
  // The lease comes first. If it is refused, the exception leaves before any session is touched;
  // once it is held, no new session can start on the interpreter while the existing ones are being
  // retired.
  state_->scope = std::make_unique<envlease::Mutating>(key, python);
  if (python && shutdown) shutdown_workers_using(*python);
}
// Defined here because the unique_ptr needs the complete MutatingState to delete it; deleting it
// ends the lease.
MutatingEnvironment::~MutatingEnvironment() = default;

namespace {

struct ShutdownItem {
  WorkerKey key;
  SessionPtr session;
  // Set when a graceful close was started for this item. It is empty for sessions that were
  // already in the ledger, which have no thread to wait for.
  std::optional<std::shared_future<void>> thread;
};

void finish_shutdown(const std::vector<ShutdownItem>& items) {
  for (const auto& item : items) {
    const SessionPtr& s = item.session;
    // The closes run side by side, so while one is waited for the others get on with theirs; the
    // limit counts anew for each item.
    if (item.thread) item.thread->wait_for(std::chrono::duration<double>(SHUTDOWN_JOIN_TIMEOUT));
    bool unconfirmed;
    if (is_direct(*s)) {
      // A wait of zero seconds only asks whether the close has finished.
      unconfirmed = item.thread && item.thread->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
      if (!item.thread) unconfirmed = s->alive();
    } else {
      // A confirmed graceful close has removed the session from the ledger, so one still listed
      // has not been confirmed.
      unconfirmed = in_ledger(item.key, s);
    }
    if (!unconfirmed) {
      if (!is_direct(*s)) forget_retirement(item.key, s);
      continue;
    }
    log::warning(POOL_LOGGER, "worker 关停未确认，强制 kill: %s", s->script_name);
    bool confirmed = false;
    try {
      confirmed = s->force_kill();
    } catch (...) {
      confirmed = false;
    }
    if (confirmed) {
      if (!is_direct(*s)) forget_retirement(item.key, s);
    } else {
      // Only a supervised session is fenced, since only those are settled later through the
      // ledger.
      s->fenced = !is_direct(*s);
      log::warning(POOL_LOGGER, "worker 强制关停未确认，保留会话退役屏障: %s", s->script_name);
    }
  }
}

}  // namespace

void shutdown_all(const std::optional<std::string>& figures_dir, bool wait) {
  std::optional<std::string> identity;
  if (figures_dir) identity = norm_dir(*figures_dir);
  std::vector<ShutdownItem> ledger_items;
  std::vector<std::pair<WorkerKey, SessionPtr>> taken;
  std::vector<ShutdownItem> retiring_items;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& [key, list] : S().pending_retirements) {
      if (identity && (key.empty() || key[0] != *identity)) continue;
      for (const auto& s : list) ledger_items.push_back({key, s, std::nullopt});
    }
    // A full shutdown takes every session, including fenced ones and those being closed, and
    // empties the table. For a single project detach_for_retirement applies its usual exceptions.
    if (!identity) {
      for (const auto& [key, s] : S().workers)
        if (s) {
          s->retired = true;
          taken.emplace_back(key, s);
        }
      S().workers.clear();
      note_table_size();
    } else {
      std::vector<WorkerKey> keys;
      for (const auto& [key, s] : S().workers)
        if (!key.empty() && key[0] == *identity) keys.push_back(key);
      taken = detach_for_retirement(keys);
    }
    // Direct sessions already on their way out are finished too at exit.
    for (const auto& [key, list] : S().retiring) {
      if (identity && (key.empty() || key[0] != *identity)) continue;
      for (const auto& s : list) retiring_items.push_back({key, s, std::nullopt});
    }
    // Done after both lists above were copied; otherwise the sessions just taken would also turn
    // up as ledger or retiring items and be handled twice.
    enter_retirements(taken);
  }
  std::vector<ShutdownItem> items = ledger_items;
  for (const auto& [key, s] : taken) {
    ShutdownItem item{key, s, std::nullopt};
    std::shared_future<void> f;
    // Bounded, unlike an ordinary retirement: a direct session with a build in flight is killed
    // after the grace, so that the exit is not held up by a long script.
    start_graceful(key, s, true, &f);
    item.thread = f;
    items.push_back(item);
  }
  if (wait) {
    finish_shutdown(items);
    // Direct sessions retired before: their graceful closes wait for builds
    // in flight, which get the same grace as the sessions above and are then
    // ended.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(SHUTDOWN_JOIN_TIMEOUT));
    // All these sessions share one deadline, so the grace is spent once and not once per session.
    for (const auto& item : retiring_items) {
      auto gone = [&] {
        auto it = S().retiring.find(item.key);
        return it == S().retiring.end() ||
               std::find(it->second.begin(), it->second.end(), item.session) == it->second.end();
      };
      std::unique_lock<std::mutex> lk(S().lock);
      if (S().retired.wait_until(lk, grace_end, gone)) continue;
      lk.unlock();
      log::warning(POOL_LOGGER, "worker 关停未确认，强制 kill: %s", item.session->script_name);
      try {
        item.session->force_kill();
      } catch (...) {
      }
      lk.lock();
      // The kill only ends the process; the closing thread still has to take the session off the
      // list. The wait is limited, so a stuck thread cannot block the exit.
      S().retired.wait_for(lk, std::chrono::duration<double>(REAP_TIMEOUT * 2), gone);
    }
    // Only when everything is shut down, and after the sessions have closed, because closing
    // supervised ones goes through the supervisor.
    if (!identity) {
      try {
        pool_hooks().reset_supervisor_client();
      } catch (...) {
      }
    }
    return;
  }
  // Direct sessions need no follow-up here, since their own closing thread kills them after the
  // grace. Supervised ones have no such step, so a detached thread checks the ledger and kills
  // what is left.
  std::vector<ShutdownItem> later;
  for (const auto& item : items)
    if (!is_direct(*item.session)) later.push_back(item);
  if (!later.empty()) std::thread([later] { finish_shutdown(later); }).detach();
}

std::string control_plane_of(const WorkerSession& session) {
  std::string declared = session.control_plane();
  if (declared == "python") return "python_pool";
  if (declared.empty()) return "python_pool";
  return declared;
}

Json control_plane() {
  auto path = zudiruz_path();
  Json out = Json::object();
  out["selected"] = path ? "zudiruz" : "python";
  out["path"] = path ? Json(*path) : Json(nullptr);
  Json sessions = Json::array();
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& [key, s] : S().workers)
      if (s) sessions.push_back(is_direct(*s) ? "python" : "zudiruz");
  }
  out["sessions"] = sessions;
  return out;
}

std::string stem_patch_hash(const WorkerSession& session, const std::string& stem) {
  auto it = session.last_patch_hash_by_stem.find(stem);
  if (it != session.last_patch_hash_by_stem.end()) return it->second;
  // A built session without an entry for the figure has no patches on it, so it gets the hash of
  // an empty list. Before the first build there is no figure, hence the empty text.
  return session.built ? patchspec::patch_hash(Json::array()) : std::string();
}

// ------------------------------------------------------- one-shot, cache

std::string cache_digest(const std::string& figures_dir) { return core::sha1_hex(norm_dir(figures_dir)).substr(0, 8); }

// Turns a script path into one folder name: "figs\a b.py" becomes "figs_a_b.py", with the first
// eight hex digits of the project's SHA-1 and a hyphen in front. The digest keeps scripts of the
// same name in different projects apart.
std::string cache_slug(const std::string& identity, const std::string& script_name) {
  std::string p = script_name;
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Every run of characters other than word characters, dot and hyphen
  // becomes one underscore; bytes of multi-byte UTF-8 characters count as
  // word characters, so that letters of any script stay.
  std::string safe;
  bool in_run = false;
  for (unsigned char c : p) {
    bool word = std::isalnum(c) || c == '_' || c == '.' || c == '-' || c >= 0x80;
    if (word) {
      safe.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      safe.push_back('_');
      in_run = true;
    }
  }
  // The first 60 characters (code points, not bytes).
  size_t chars = 0, cut = safe.size();
  for (size_t i = 0; i < safe.size(); ++i) {
    // Only bytes that start a character are counted, as UTF-8 continuation bytes have the top bits
    // 10. The cut lies before the 61st character, so none is split in the middle.
    if ((static_cast<unsigned char>(safe[i]) & 0xC0) != 0x80) {
      if (chars == 60) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  safe.resize(cut);
  return core::sha1_hex(identity).substr(0, 8) + "-" + safe;
}

fs::path worker_base(const std::string& figures_dir, const std::string& script_name,
                     const std::optional<Json>& artifact_source, const std::optional<execsetup::RunSelection>& run,
                     const std::optional<std::vector<std::string>>& write_roots) {
  // Follows the parts of worker_key. A part that entered the key but not this name would let two
  // sessions share one folder.
  std::string name = cache_slug(norm_dir(figures_dir), script_name);
  if (artifact_source) name += "-artifact-" + artifact_identity(*artifact_source);
  if (run) name += "-run-" + run->key();
  if (write_roots) name += "-" + execsetup::write_roots_key(write_roots);
  return engine_cache_dir() / name;
}

std::string script_sha1(const std::string& figures_dir, const std::string& script_name) {
  std::ifstream in(fs::path(figures_dir) / script_name, std::ios::binary);
  if (!in) return "";
  std::string data;
  char buf[65536];
  // The last block is usually short: the read then fails but gcount is above zero, so its bytes
  // are still appended before the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  // A read error gives the same empty text as a missing file, not the hash of half a script. An
  // empty file has a hash of its own.
  if (in.bad()) return "";
  return core::sha1_hex(data);
}

namespace {

bool remove_tree(const fs::path& path, const std::string& script) {
  std::string last;
  for (double wait : RMTREE_BACKOFF) {
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    std::error_code ec;
    fs::remove_all(path, ec);
    // A folder that is already gone counts as removed. Other errors lead to the next attempt,
    // since files may still be held for a moment by a process that is ending.
    if (!ec || ec == std::errc::no_such_file_or_directory) return true;
    last = ec.message();
  }
  log::warning(POOL_LOGGER, "一次性 worker 目录删除失败（%d 次尝试后放弃）: path=%s script=%s error=%r",
               static_cast<int>(std::size(RMTREE_BACKOFF)), path.string(), script.empty() ? "?" : script,
               "'" + last + "'");
  return false;
}

std::atomic<double> g_last_prune{0};
std::mutex g_prune_pause_mu;
std::function<void()> g_prune_pause;

void schedule_prune() {
  double now = core::now_seconds();
  if (now - g_last_prune.load() < PRUNE_INTERVAL) return;
  // Stamped before the thread starts, so acquisitions that follow closely do not start further
  // prunes while this one is running.
  g_last_prune = now;
  std::thread([] {
    name_thread("zr-engine-cache-prune");
    prune_engine_cache();
  }).detach();
}

}  // namespace

namespace {

// The worker's isolation entries: the staging folder, then one entry per
// write-back target (absolute paths, as the replay must not change them).
std::vector<std::string> isolation_entries(const fs::path& staging, const std::vector<std::string>& targets) {
  // An empty list would isolate nothing although isolation was asked for, so it is refused and not
  // ignored.
  if (targets.empty()) throw std::invalid_argument("isolate_writes 至少要有一个目标文件");
  std::vector<std::string> entries = {"isolate-dir:" + staging.string()};
  for (const auto& t : targets) {
    if (t.empty() || !fs::path(t).is_absolute()) throw std::invalid_argument("isolate_writes 的目标必须是绝对路径: " + t);
    entries.push_back("isolate-file:" + t);
  }
  return entries;
}

}  // namespace

SessionPtr one_shot(const OneShotArgs& a) {
  if (a.isolate_writes && a.write_roots)
    throw std::invalid_argument("isolate_writes 不能与 write_roots 同用");
  // Sixteen random bytes give 32 hex digits. The worker receives all of them in its environment,
  // while the folder name carries only the first eight.
  std::string nonce = core::random_hex(16);
  fs::path dir = engine_cache_dir() /
                 ("_replay-" + nonce.substr(0, 8) + "-" + cache_slug(norm_dir(a.figures_dir), a.script_name));
  {
    // The folder is reserved before anything is created in it, so a prune running at the same time
    // cannot take it away.
    std::lock_guard<std::mutex> g(S().lock);
    S().oneshot_bases.insert(dir.string());
  }
  // Told after the reservation, so the number already includes this session and the supervisor
  // need not evict a pool session to make room.
  tell_supervisor_capacity(max_alive());
  try {
    WorkerOptions o;
    o.script_name = a.script_name;
    o.figures_dir = a.figures_dir;
    o.entry = a.entry;
    o.artifact_source = a.artifact_source;
    o.run = a.run;
    // With isolated targets the replay's writes to those project files land
    // in copies under the session's own `isolate` folder.
    o.write_roots = a.isolate_writes ? std::optional(isolation_entries(dir / "isolate", *a.isolate_writes))
                                     : a.write_roots;
    if (decision_pins(a.pinned)) o.pinned = a.pinned;
    o.base_dir = dir;
    o.execution_replaces_current = false;
    o.generation = 1;
    SessionPtr s = construct_session(o, {{"QUORVEL_REPLAY_NONCE", nonce}},
                                     "zudiruz 一次性会话建立失败，回退到 Python 渲染池: %s");
    // Anything but an array counts as no recorded answers, so the policy always carries a list.
    s->script_input_policy = Json{{"replay", a.script_inputs.is_array() ? a.script_inputs : Json::array()}};
    return s;
  } catch (...) {
    // Also reached when the isolation targets are refused. The folder is removed while it is still
    // reserved, and only then is its name given free.
    remove_tree(dir, a.script_name);
    std::lock_guard<std::mutex> g(S().lock);
    S().oneshot_bases.erase(dir.string());
    throw;
  }
}

void discard(const SessionPtr& session) {
  if (!session) return;
  try {
    // The worker has to be gone before its folder is deleted, or it could still be writing there.
    // A failed shutdown is logged and the folder is removed all the same.
    session->shutdown();
  } catch (const std::exception& e) {
    log::warning(POOL_LOGGER, "一次性 worker 关停失败: %s", session->script_name + ": " + e.what());
  } catch (...) {
  }
  remove_tree(session->base, session->script_name);
  {
    std::lock_guard<std::mutex> g(S().lock);
    // Given free last, so the prune leaves the folder alone during the deletion. Erasing an
    // unknown path does nothing, which makes a second discard harmless.
    S().oneshot_bases.erase(session->base.string());
  }
  tell_supervisor_capacity(max_alive());
}

namespace {
std::set<std::string> busy_dirs() {
  // Call under the pool lock. Holds folder names and not paths, to match the entries that the
  // prune finds in the cache root.
  std::set<std::string> busy;
  for (const auto& [k, s] : S().workers)
    if (s) busy.insert(s->base.filename().string());
  for (const auto& [k, list] : S().retiring)
    for (const auto& s : list) busy.insert(s->base.filename().string());
  for (const auto& b : S().oneshot_bases) busy.insert(fs::path(b).filename().string());
  return busy;
}

long long tree_size(const fs::path& dir) {
  long long total = 0;
  std::error_code ec;
  // An error ends the walk and the sum so far is returned, so for a tree that changes meanwhile
  // the size is an estimate.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto n = it->file_size(e2);
      if (!e2) total += static_cast<long long>(n);
    }
  }
  return total;
}
}  // namespace

// Returns how many session folders were deleted; errors that get through give 0, as a prune must
// not disturb the caller. It works in three steps: measure without the lock, rename under it,
// delete without it again.
int prune_engine_cache(long long max_bytes, int keep) {
  try {
    fs::path root = engine_cache_dir();
    std::set<std::string> busy;
    {
      std::lock_guard<std::mutex> g(S().lock);
      busy = busy_dirs();
    }
    struct Dir {
      std::string name;
      fs::file_time_type mtime;
      long long size;
    };
    std::vector<Dir> idle;
    std::vector<fs::path> trash;
    int count = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
      if (ec) return 0;
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      std::string name = it->path().filename().string();
      if (core::starts_with(name, TRASH_PREFIX)) {
        trash.push_back(it->path());  // left by an earlier run
        continue;
      }
      // Busy folders count towards `keep` too, while only idle ones add to the size. With keep at
      // 3 and five folders of which two are busy, the two oldest idle ones go, provided the size
      // budget then holds as well.
      ++count;
      if (busy.count(name)) continue;
      auto mtime = fs::last_write_time(it->path(), e2);
      if (e2) continue;
      idle.push_back({name, mtime, tree_size(it->path())});
    }
    std::sort(idle.begin(), idle.end(), [](const Dir& x, const Dir& y) { return x.mtime < y.mtime; });
    long long total = 0;
    for (const auto& d : idle) total += d.size;
    std::function<void()> pause;
    {
      std::lock_guard<std::mutex> g(g_prune_pause_mu);
      pause = g_prune_pause;
    }
    // Lets a test act between the measuring and the renaming, which is where a folder can become
    // busy.
    if (pause) pause();
    // Oldest first, under the pool lock, each folder still not in use is
    // renamed to a trash name until both budgets hold; a session that starts
    // later makes a fresh folder, so deleting the trash outside the lock never
    // hits it. A folder that became busy or could not be moved keeps counting,
    // so the next oldest one goes in its place.
    std::vector<fs::path> to_delete;
    {
      std::lock_guard<std::mutex> g(S().lock);
      std::set<std::string> now_busy = busy_dirs();
      for (const auto& d : idle) {
        if (total <= max_bytes && count <= keep) break;
        // The first look is out of date by now. A session that started during the measuring has
        // registered its folder, and renaming it would pull it away from under the worker.
        if (now_busy.count(d.name)) continue;
        fs::path from = root / d.name;
        fs::path to = root / (std::string(TRASH_PREFIX) + core::random_hex(4) + "-" + d.name);
        std::error_code e3;
        fs::rename(from, to, e3);
        if (e3) {
          log::warning(POOL_LOGGER, "引擎缓存目录删除失败，跳过: %s", from.string());
          continue;
        }
        total -= d.size;
        --count;
        to_delete.push_back(to);
      }
    }
    // Out of the cache from the rename on; a tree that cannot be deleted
    // now stays a trash folder, which the next prune deletes.
    int removed = 0;
    for (const auto& path : to_delete) {
      std::error_code e4;
      fs::remove_all(path, e4);
      if (e4) log::warning(POOL_LOGGER, "引擎缓存目录删除失败，跳过: %s", path.string());
      else ++removed;
    }
    // Leftovers of earlier runs were already out of the cache, so they are not part of the
    // returned number.
    for (const auto& path : trash) {
      std::error_code e5;
      fs::remove_all(path, e5);
    }
    if (removed)
      log::info(POOL_LOGGER, "引擎缓存清理: 删除 %d 个会话目录（预算 %dMB / %d 个）", removed,
                static_cast<long long>(max_bytes / (1024 * 1024)), keep);
    return removed;
  } catch (...) {
    return 0;
  }
}

// ------------------------------------------------------- health snapshot

Json health_snapshot() {
  Json alive = nullptr, pending = nullptr;
  bool busy = true;
  {
    std::unique_lock<std::mutex> lk(S().lock, std::defer_lock);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    // std::mutex has no timed lock, so it is polled every 5 ms for up to half a second. A health
    // query thus still answers while a session start holds the lock; alive and pending_retirements
    // are then null and lock_busy is true.
    while (!(lk.owns_lock() || lk.try_lock())) {
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (lk.owns_lock()) {
      busy = false;
      int n = 0;
      for (const auto& [k, s] : S().workers)
        if (s && s->alive()) ++n;
      size_t p = 0;
      for (const auto& [k, list] : S().pending_retirements) p += list.size();
      alive = n;
      pending = static_cast<long long>(p);
    }
  }
  Json ring = Json::array();
  long long created, evicted;
  {
    Health& h = H();
    std::lock_guard<std::mutex> g(h.mu);
    double now = core::now_seconds();
    for (const auto& e : h.ring)
      ring.push_back(Json{{"seq", e.seq},
                          {"age_s", std::max(0LL, static_cast<long long>(now - e.at))},
                          {"cause", e.cause},
                          {"timings", e.timings}});
    created = h.created;
    evicted = h.evicted;
  }
  return Json{{"max_alive", max_alive()},        {"alive", alive},
              {"pending_retirements", pending},  {"lock_busy", busy},
              {"sessions_created", created},     {"lru_evictions", evicted},
              {"recent_cold_starts", ring}};
}

// --------------------------------------------------------------- prewarm

Prewarmer::Foreground::Foreground(Prewarmer& p) : p_(p) {
  // A count and not a flag, because several foreground renders may overlap; prewarming stays off
  // until the last one has ended.
  std::lock_guard<std::mutex> g(p_.mu_);
  p_.foreground_ += 1;
}
Prewarmer::Foreground::~Foreground() {
  std::lock_guard<std::mutex> g(p_.mu_);
  p_.foreground_ -= 1;
}

// Starts at most one prewarm at a time and normally one per project and panel. The refusals are
// checked in order, and only an accepted request is remembered, so one refused as busy or full may
// be made again.
std::string Prewarmer::request(const std::string& project, const std::string& panel, std::function<void()> work,
                               int alive, int cap) {
  auto key = std::make_pair(project, panel);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (attempted_.count(key)) return PREWARM_ALREADY;
    if (running_) return PREWARM_BUSY;
    if (foreground_ > 0) return PREWARM_FOREGROUND;
    if (alive >= cap) return PREWARM_POOL_FULL;
    attempted_.insert(key);
    running_ = true;
    std::thread([this, key, work = std::move(work)] {
      name_thread("quorvel-prewarm");
      bool skip;
      {
        // A foreground render may have begun since the request was accepted. The prewarm then
        // steps aside and forgets the attempt, so it can be asked for later; work that ran and
        // failed is not forgotten.
        std::lock_guard<std::mutex> g2(mu_);
        skip = foreground_ > 0;
        if (skip) attempted_.erase(key);
      }
      if (!skip) {
        try {
          work();
        } catch (const std::exception& e) {
          log::info(POOL_LOGGER, "后台预热失败（已忽略）: %s", e.what());
        } catch (...) {
          log::info(POOL_LOGGER, "后台预热失败（已忽略）: %s", "unknown");
        }
      }
      std::lock_guard<std::mutex> g3(mu_);
      running_ = false;
      // Signalled with the mutex held, so join cannot return before the notification has been
      // made.
      cv_.notify_all();
    }).detach();
  }
  return PREWARM_STARTED;
}

void Prewarmer::join() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !running_; });
}

Prewarmer& prewarmer() {
  static Prewarmer& p = *new Prewarmer;
  return p;
}

SessionPtr prewarm(const AcquireArgs& args) {
  // The purpose lasts until get has returned. It makes acquire treat the session as background
  // work, which may throw when the pool is full or an environment decision is due.
  AcquirePurpose scope(PURPOSE_PREWARM);
  return get(args);
}

// ------------------------------------------------------------ test seams

void reset_for_tests() {
  zudiruz_client::set_session_capacity(std::nullopt);
  // Holds the sessions until the function returns, so if these are the last references their
  // destructors run without the pool lock.
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (auto& [k, s] : S().workers) all.push_back(s);
    S().workers.clear();
    S().pending_retirements.clear();
    S().retiring.clear();
    S().oneshot_bases.clear();
    note_table_size();
  }
  // The retiring lists are gone, so anyone waiting for one to empty has to look again.
  S().retired.notify_all();
  {
    Health& h = H();
    std::lock_guard<std::mutex> g(h.mu);
    h.created = h.evicted = h.seq = 0;
    h.ring.clear();
  }
  projectenv::reset_cache();
  reset_capacity_cache();
  g_last_prune = core::now_seconds();  // no background prune during tests
  g_source_settle = core::STAMP_SETTLE_SECONDS;
}

void set_retire_grace_for_tests(double seconds) { g_retire_grace = seconds; }

void set_source_settle_for_tests(double seconds) { g_source_settle = seconds; }

void set_prune_pause_for_tests(std::function<void()> pause) {
  std::lock_guard<std::mutex> g(g_prune_pause_mu);
  g_prune_pause = std::move(pause);
}

void remap_landing(const fs::path& project, const std::vector<std::optional<long long>>& generations,
                  const std::function<void()>& block) {
  // Held across both the check and the block, so whoever changes the table under the same mutex
  // cannot come between them. The mutex is recursive, so the block may take it again on this
  // thread.
  std::lock_guard<std::recursive_mutex> g(projectmutex::project_mutex(project));
  long long now = pool_hooks().remap_generation(project.string());
  // Entries without a value are skipped. A single one that differs from the present generation
  // stops everything before the block has run.
  for (const auto& gen : generations)
    if (gen && *gen != now) throw http::RemapChanged::between(std::to_string(*gen), std::to_string(now));
  block();
}

}  // namespace quorvel::pool
