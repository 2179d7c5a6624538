/*
 * Keeps one scan record per project in `records_` and runs each scan on a detached thread.
 * `ensure` stores a new record and starts the thread; `run` scans without holding `mu_` and takes
 * the lock only to store the report. It stores only if the map still holds the same record, so
 * replacing or dropping a record is enough to void a late result. Snapshots are built under `mu_`,
 * while the progress counters they show are atomics that the scan thread keeps raising. Callers
 * that wait use a separate mutex in the record, so they never block the storing.
 */
#include "quorvel/project/scan/scanservice.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <tuple>

namespace quorvel::scanservice {

namespace {

constexpr const char* LOGGER = "quorvel.project_scan";

using Shape = std::tuple<std::string, long, long, long>;

}  // namespace

// Shared by the map and the scan thread, so a dropped record lives on until its scan returns.
// `state`, `report` and `finished_at` change together under `mu_`; `done` is guarded by `done_mu`.
// During a scan the cache belongs to the scan thread.
struct ScanService::Record {
  std::string project_id;
  fs::path root;
  long long epoch = 0;
  std::string scan_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<scanbudget::Budget> budget;
  std::string state = "running";
  std::optional<Json> report;
  std::optional<double> finished_at;
  projscan::ParseCache cache;
  long long seq = 1;
  std::optional<Shape> shape;
  std::string reason;
  // The end of the scan thread, for `wait`.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

ScanService::ScanService(Runner runner, std::function<double()> clock)
    : runner_(std::move(runner)), clock_(std::move(clock)) {
  if (!runner_)
    runner_ = [](const fs::path& root, projscan::ParseCache& cache, scanbudget::Budget& budget) {
      projscan::ScanOptions o;
      o.cache = &cache;
      o.budget = &budget;
      return projscan::scan(root, o);
    };
  if (!clock_) clock_ = [] { return core::monotonic_seconds(); };
}

ScanService::~ScanService() = default;

Json ScanService::snapshot_locked(Record& r) {
  const scanbudget::Budget& b = *r.budget;
  // Entries are compared in steps of 256, so going from 10 to 255 keeps the number and reaching
  // 256 raises it. The shape starts empty, so the first snapshot always counts as a change and
  // answers with 2.
  Shape now{r.state, b.scripts.load(), b.assets.load(), b.entries.load() / 256};
  if (r.shape != now) {
    ++r.seq;
    r.shape = now;
  }
  Json s = Json{{"scan_version", projscan::SCAN_VERSION}, {"project_id", r.project_id}, {"scan_id", r.scan_id},
                {"epoch", r.epoch},  {"observation_seq", r.seq},  {"reason", r.reason}};
  // `run` sets the report and the final state under one lock, so a missing report means that the
  // scan has not ended.
  if (!r.report) {
    s["state"] = "running";
    s["phase"] = "scanning";
    s["outcome"] = Json{{"kind", "scanning"}};
    s["budget"] = b.snapshot();
    s["issues"] = b.issues();
    s["found"] = Json{{"scripts", b.scripts.load()}, {"assets", b.assets.load()}};
    s["checks"] = Json::array(
        {Json{{"id", "scripts"}, {"status", "unknown"}, {"detail", {{"count", 0}, {"unchecked", 0}}}},
         Json{{"id", "environment"}, {"status", "unknown"}, {"code", "no_candidates"}, {"detail", {{"candidates", 0}}}},
         Json{{"id", "dependencies"},
              {"status", "unknown"},
              {"code", "no_declarations"},
              {"detail", {{"files", 0}, {"requirements", 0}}}}});
    s["actions"] = Json::array({Json{{"id", "cancel_scan"}, {"kind", "cancel_scan"}}});
    return s;
  }
  for (const auto& [k, v] : r.report->items())
    if (k != "scan_version") s[k] = v;
  return s;
}

Json ScanService::ensure(const std::string& project_id, const fs::path& root, const std::string& reason, bool force,
                         const Publish& publish) {
  std::shared_ptr<Record> rec;
  Json snap;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = records_.find(project_id);
    if (it != records_.end() && it->second->root == root) {
      Record& old = *it->second;
      // A running scan is answered even with `force`, so a project folder is not scanned twice at
      // once.
      if (old.state == "running") return snapshot_locked(old);
      // Only complete and partial results are reused; after any other end the next call scans
      // again. With the 30 s limit, a result finished at 100.0 is answered at 129.9 and renewed at
      // 130.0.
      if ((old.state == "complete" || old.state == "partial") && !force && old.finished_at &&
          clock_() - *old.finished_at < projscan::FRESH_S)
        return snapshot_locked(old);
    }
    rec = std::make_shared<Record>();
    rec->project_id = project_id;
    rec->root = root;
    rec->reason = core::contains(projscan::REASONS, reason) ? reason : "manual";
    // The counter is kept apart from the records and survives `drop`, so a project that is opened
    // again gets a higher epoch than its earlier scans.
    rec->epoch = ++epochs_[project_id];
    rec->scan_id = core::random_hex(6);
    // The budget's callback holds only the flag. Holding the record would make a cycle, since the
    // record owns the budget, and neither would ever be freed.
    auto flag = rec->cancel;
    rec->budget = std::make_unique<scanbudget::Budget>(scanbudget::Limits{}, [flag] { return flag->load(); });
    // The earlier scan of this root has ended, or the call would have returned above, so its cache
    // is no longer being written and can be copied.
    if (it != records_.end() && it->second->root == root) rec->cache = it->second->cache;
    records_[project_id] = rec;
    // Taken before the thread starts, so the caller gets the running state even if the scan ends
    // at once.
    snap = snapshot_locked(*rec);
  }
  auto announce = [publish, rec] {
    if (!publish) return;
    try {
      publish("project.scan", Json{{"pj", rec->project_id}, {"scan_id", rec->scan_id}, {"epoch", rec->epoch}});
    } catch (const std::exception& e) {
      log::debug(LOGGER, "project.scan 提示发布失败: %s", std::string(e.what()));
    }
  };
  // Called without `mu_`, so a slow receiver does not hold up other callers.
  announce();
  std::thread t([this, rec, publish] { run(rec, publish); });
  // Linux allows 15 characters for a thread name, which this one fills exactly.
  pthread_setname_np(t.native_handle(), "quorvel-project");
  // The thread keeps using `this`, so the service must outlive every scan it starts.
  t.detach();
  return snap;
}

void ScanService::run(std::shared_ptr<Record> rec, Publish publish) {
  std::optional<Json> report;
  // An exception that left a thread function would end the process. Here it leaves `report` empty,
  // which becomes the failed report below.
  try {
    report = runner_(rec->root, rec->cache, *rec->budget);
  } catch (const std::exception& e) {
    log::error(LOGGER, "项目扫描失败: %s", std::string(e.what()));
  } catch (...) {
    log::error(LOGGER, "项目扫描失败");
  }
  bool stored = false;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = records_.find(rec->project_id);
    // Compares the record itself, not the project id: after a `drop` and a new `ensure` the id is
    // there again, but with another record.
    if (it != records_.end() && it->second == rec) {
      if (report && report->is_object()) {
        rec->state = core::json_str(*report, "state", "failed");
        rec->report = *report;
      } else {
        rec->state = "failed";
        const scanbudget::Budget& b = *rec->budget;
        rec->report = Json{{"state", "failed"},
                           {"phase", "action_required"},
                           {"outcome", {{"kind", "failed"}, {"code", "project_scan_failed"}}},
                           {"budget", b.snapshot()},
                           {"issues", b.issues()},
                           {"checks", Json::array()},
                           {"actions", Json::array({Json{{"id", "rescan"}, {"kind", "rescan"}}})},
                           {"scripts", Json::array()},
                           {"targets", Json::array()},
                           {"default_target", nullptr},
                           {"target_choice", "none"},
                           {"assets", {{"count", 0}, {"pdf", 0}, {"raster", 0}, {"browsable", false}}},
                           {"evidence_revision", ""}};
      }
      rec->finished_at = clock_();
      stored = true;
    }
  }
  if (stored && publish) {
    try {
      publish("project.scan", Json{{"pj", rec->project_id}, {"scan_id", rec->scan_id}, {"epoch", rec->epoch}});
    } catch (const std::exception& e) {
      log::debug(LOGGER, "project.scan 提示发布失败: %s", std::string(e.what()));
    }
  }
  {
    // Set for voided scans too, or a `wait` that already holds this record would sit out its whole
    // timeout.
    std::lock_guard<std::mutex> g(rec->done_mu);
    rec->done = true;
  }
  rec->done_cv.notify_all();
}

std::optional<Json> ScanService::get(const std::string& project_id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = records_.find(project_id);
  if (it == records_.end()) return std::nullopt;
  return snapshot_locked(*it->second);
}

std::optional<Json> ScanService::cancel(const std::string& project_id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = records_.find(project_id);
  if (it == records_.end()) return std::nullopt;
  // Only asks for the end. The state stays "running" until the runner returns and `run` stores its
  // report.
  if (it->second->state == "running") it->second->cancel->store(true);
  return snapshot_locked(*it->second);
}

void ScanService::drop(const std::string& project_id) {
  std::shared_ptr<Record> rec;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = records_.find(project_id);
    if (it == records_.end()) return;
    rec = it->second;
    records_.erase(it);
  }
  rec->cancel->store(true);
}

std::optional<Json> ScanService::wait(const std::string& project_id, double timeout) {
  std::shared_ptr<Record> rec;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = records_.find(project_id);
    if (it != records_.end()) rec = it->second;
  }
  if (rec) {
    // `mu_` is released by now, because `run` needs it to store the result before it sets `done`.
    // The condition also covers a scan that ended before the wait began.
    std::unique_lock<std::mutex> lk(rec->done_mu);
    rec->done_cv.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return rec->done; });
  }
  // Looks the project up again, so the answer may be a newer scan, one still running after the
  // timeout, or nothing after a `drop`.
  return get(project_id);
}

ScanService& scans() {
  // Never destroyed: a scan thread may still store its result at exit.
  static ScanService& s = *new ScanService;
  return s;
}

}  // namespace quorvel::scanservice
