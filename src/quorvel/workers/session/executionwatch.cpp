/*
 * Tracks whether a request entered the user's code by combining marker files with the ids found in
 * replies. A watch registers itself in the worker's map, a kept thread polls its marker, and both
 * that thread and the reply path end in `record_execution`, which moves the worker's facts forward
 * and calls the observer. The worker's `execution_mu` guards the map, the facts and the watch
 * flags, while the poller has its own mutex for stopping. Expected order is construction, `sent`,
 * `acknowledge`, `finish`; the destructor finishes a watch that was left open.
 */
#include "quorvel/workers/session/executionwatch.h"

#include "core/strutil.h"
#include "core/threadcache.h"
#include "core/log.h"
#include "quorvel/workers/runs/executionfact.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorvel::pool {

namespace {

constexpr const char* EXECUTIONWATCH_LOGGER = "quorvel.pool";


long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A worker without a spec does not count as safe, so its executions are recorded but not reported
// to the observer.
bool safe_worker(const WorkerSession& w) { return w.spec && w.spec->fields().profile == execsetup::PROFILE_SAFE; }

std::mutex g_observer_mu;
ExecutionObserver g_observer;

// Returns a copy, so the observer later runs without `g_observer_mu` held and may itself register
// another one.
ExecutionObserver current_observer() {
  std::lock_guard<std::mutex> g(g_observer_mu);
  return g_observer;
}

}  // namespace

const std::vector<std::string> EXECUTING_COMMANDS = {"build", "export", "render", "override", "render_png",
                                                     "preview_png"};
const std::vector<std::string> NOTHING_RAN_CODES = {"queue_full",      "bad_request",      "spawn_failed",
                                                    "unknown_session", "queue_superseded", "handshake_timeout"};

// The polling thread's side of a watch. Once `stop` is set (under `mu`) the
// thread touches neither the watch nor the worker again, so a thread that
// does not end within the join wait can be left to finish on its own.
struct ExecutionWatch::Poller {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool exited = false;
};

ExecutionSnapshot execution_facts(WorkerSession& w) {
  std::lock_guard<std::recursive_mutex> g(w.execution_mu);
  return {w.execution_id, w.execution_started_ns, w.execution_observation_unknown, w.execution_unknown_started_ns};
}

void register_execution_observer(ExecutionObserver observer) {
  std::lock_guard<std::mutex> g(g_observer_mu);
  g_observer = std::move(observer);
}

ExecutionObserver installed_execution_observer() {
  std::lock_guard<std::mutex> g(g_observer_mu);
  return g_observer;
}

long long execution_started_ns(const std::string& execution_id) { return executionfact::started_ns(execution_id); }

bool record_execution(WorkerSession& w, const std::string& execution_id) {
  if (!executionfact::valid_id(execution_id)) return false;
  long long start = executionfact::started_ns(execution_id);
  {
    std::lock_guard<std::recursive_mutex> g(w.execution_mu);
    // An older or the same execution changes nothing.
    if (start <= w.execution_started_ns) return false;
    w.execution_id = execution_id;
    w.execution_started_ns = start;
    // With an unknown dispatch at 500, an execution that started at 400 leaves the mark set, and
    // one that started at 600 clears it.
    w.execution_observation_unknown = w.execution_unknown_started_ns > start;
  }
  if (!safe_worker(w)) return true;
  // The worker's lock was released above, so this function does not hold it during the observer
  // call.
  ExecutionObserver observer = current_observer();
  if (!observer) return true;
  try {
    observer(w, execution_id);
  } catch (const std::exception& e) {
    log::warning(EXECUTIONWATCH_LOGGER, "Execution observer failed");
    log::debug(EXECUTIONWATCH_LOGGER, "execution observer: %s", e.what());
  } catch (...) {
    log::warning(EXECUTIONWATCH_LOGGER, "Execution observer failed");
  }
  return true;
}

std::optional<std::string> refresh_execution(WorkerSession& w) {
  std::vector<std::string> keys;
  {
    // Only the keys are copied out: a watch may end and leave the map while the files are being
    // read, so a kept pointer could dangle.
    std::lock_guard<std::recursive_mutex> g(w.execution_mu);
    for (const auto& [key, watch] : w.execution_watches) keys.push_back(key);
  }
  // The files are read outside the worker's lock.
  for (const auto& key : keys)
    if (auto id = executionfact::read(w.out_dir, key)) ExecutionWatch::observe(w, key, *id);
  std::lock_guard<std::recursive_mutex> g(w.execution_mu);
  return w.execution_id;
}

bool execution_inflight_unobserved(WorkerSession& w) {
  std::lock_guard<std::recursive_mutex> g(w.execution_mu);
  for (const auto& [key, watch] : w.execution_watches)
    if (watch->can_start_ && watch->sent_ && !watch->acknowledged_ && !watch->observed_) return true;
  return false;
}

void stopped_execution(WorkerSession& w) {
  refresh_execution(w);
  std::lock_guard<std::recursive_mutex> g(w.execution_mu);
  for (const auto& [key, watch] : w.execution_watches) watch->mark_unknown();
}

void ExecutionWatch::observe(WorkerSession& w, const std::string& key, const std::string& execution_id) {
  {
    std::lock_guard<std::recursive_mutex> g(w.execution_mu);
    // The lookup may find nothing when the watch has ended since its marker was read; the
    // execution is still recorded on the worker.
    auto it = w.execution_watches.find(key);
    if (it != w.execution_watches.end()) it->second->observed_ = true;
  }
  record_execution(w, execution_id);
}

ExecutionWatch::ExecutionWatch(WorkerSession& w, const std::string& command) : worker_(w) {
  if (!core::contains(EXECUTING_COMMANDS, command) || w.out_dir.empty()) return;
  key_ = executionfact::new_watch();
  // A direct worker that is already built answers from its figures, so only its first build can
  // start the script. Other control planes count as able to start it on any request.
  can_start_ = std::string(w.control_plane()) != "python" || !w.built;
  {
    std::lock_guard<std::recursive_mutex> g(w.execution_mu);
    w.execution_watches[*key_] = this;
  }
  try {
    // Shared between the watch and the thread, so the mutex and flags outlive whichever of them
    // ends first.
    auto poller = std::make_shared<Poller>();
    // A kept thread: a render's watch lasts milliseconds, and starting a
    // thread for each one was a tenth of a millisecond of every render.
    core::run_on_kept_thread([poller, worker = &w, key = *key_, dir = w.out_dir] {
      std::unique_lock<std::mutex> lk(poller->mu);
      auto interval = std::chrono::duration<double>(EXECUTION_POLL_INTERVAL);
      // The first read comes after one interval. A request that ends sooner relies on the final
      // read in `finish`.
      while (!poller->cv.wait_for(lk, interval, [&] { return poller->stop; })) {
        // Unlocked during the file read, so `stop_poller` can set the flag without waiting for the
        // disk.
        lk.unlock();
        std::optional<std::string> id = executionfact::read(dir, key);
        lk.lock();
        if (poller->stop) break;
        // `observe` runs with the poller's mutex held. `stop_poller` needs that mutex, so a
        // request cannot finish while its observer call is still running here.
        if (id) {
          // A request has one execution: nothing more to poll for.
          observe(*worker, key, *id);
          break;
        }
      }
      poller->exited = true;
      poller->cv.notify_all();
    }, EXECUTION_POLL_THREAD);
    poller_ = std::move(poller);
  } catch (const std::exception&) {
    log::warning(EXECUTIONWATCH_LOGGER, "Execution observation polling could not start");
  }
}

ExecutionWatch::~ExecutionWatch() {
  try {
    finish();
  } catch (...) {
  }
}

void ExecutionWatch::sent() {
  std::lock_guard<std::recursive_mutex> g(worker_.execution_mu);
  sent_ = true;
  sent_ns_ = now_ns();
}

void ExecutionWatch::acknowledge(const Json& data) {
  if (!data.is_object()) return;
  auto it = data.find("execution_id");
  if (it == data.end()) return;
  // A null id is an answer too: it acknowledges the request without recording an execution, so
  // `mark_unknown` will skip it. A missing or malformed id changes nothing.
  if (it->is_null()) {
    std::lock_guard<std::recursive_mutex> g(worker_.execution_mu);
    acknowledged_ = true;
    return;
  }
  if (!it->is_string() || !executionfact::valid_id(it->get_ref<const std::string&>())) return;
  std::string id = it->get<std::string>();
  {
    std::lock_guard<std::recursive_mutex> g(worker_.execution_mu);
    acknowledged_ = true;
    observed_ = true;
  }
  record_execution(worker_, id);
}

void ExecutionWatch::refresh() {
  if (!key_) return;
  if (auto id = executionfact::read(worker_.out_dir, *key_)) observe(worker_, *key_, *id);
}

void ExecutionWatch::mark_unknown() {
  if (!key_ || !can_start_ || !sent_ || acknowledged_ || observed_) return;
  // An execution that started at or after this dispatch is already known, so the dispatch adds no
  // doubt. Sent at 300 with a known start of 350, it returns here.
  if (sent_ns_ <= worker_.execution_started_ns) return;
  // Watches may end out of order; the maximum keeps the latest unknown dispatch.
  worker_.execution_unknown_started_ns = std::max(worker_.execution_unknown_started_ns, sent_ns_);
  worker_.execution_observation_unknown = true;
}

void ExecutionWatch::finish(const std::optional<std::string>& error_code) {
  if (finished_) return;
  // Set before the work, so the destructor's call after an explicit `finish` cannot judge the
  // request again without its error code.
  finished_ = true;
  try {
    // The poller stops first; the read after it catches a marker written since the last poll.
    stop_poller();
    refresh();
  } catch (const std::exception& e) {
    log::debug(EXECUTIONWATCH_LOGGER, "execution watch end: %s", e.what());
  }
  if (!key_) return;
  {
    std::lock_guard<std::recursive_mutex> g(worker_.execution_mu);
    if (!error_code || !core::contains(NOTHING_RAN_CODES, *error_code)) mark_unknown();
    // The map holds a raw pointer to this watch, so the entry has to go before the object does,
    // even when the steps above threw.
    worker_.execution_watches.erase(*key_);
  }
  std::error_code ec;
  fs::remove(executionfact::marker_path(worker_.out_dir, *key_), ec);
}

void ExecutionWatch::stop_poller() {
  if (!poller_) return;
  {
    std::lock_guard<std::mutex> g(poller_->mu);
    poller_->stop = true;
  }
  poller_->cv.notify_all();
  {
    // A poller stuck in a file read is left to end on its own: it stops
    // before touching the watch or the worker again.
    std::unique_lock<std::mutex> lk(poller_->mu);
    poller_->cv.wait_for(lk, std::chrono::duration<double>(EXECUTION_JOIN_WAIT), [&] { return poller_->exited; });
  }
  poller_.reset();
}

}  // namespace quorvel::pool
