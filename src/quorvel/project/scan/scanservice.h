// The import scan service: runs the read-only import scan of each open
// project on a background thread (`quorvel-project-scan`), one scan record
// per project, answers snapshots of a running or finished scan, reuses a
// result younger than 30 s, cancels, drops a closed project's scan (its late
// result is then voided) and announces `project.scan`. `scans()` is the one
// process-wide instance.
#pragma once

#include "core/json.h"
#include "quorvel/project/scan/projscan.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::scanservice {

namespace fs = std::filesystem;
using core::Json;

using Runner = std::function<Json(const fs::path& root, projscan::ParseCache& cache, scanbudget::Budget& budget)>;
using Publish = std::function<void(const std::string& name, const Json& data)>;

class ScanService {
 public:
  // `runner` defaults to the import scan, `clock` to monotonic seconds.
  explicit ScanService(Runner runner = nullptr, std::function<double()> clock = nullptr);
  ~ScanService();
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // Starts a scan, or answers the running one or a fresh finished one
  // (unless `force`); never waits. A reason outside the four becomes manual.
  Json ensure(const std::string& project_id, const fs::path& root, const std::string& reason = "claim",
              bool force = false, const Publish& publish = nullptr);
  std::optional<Json> get(const std::string& project_id);
  // Sets the cancel flag of a running scan; the snapshot, or nothing.
  std::optional<Json> cancel(const std::string& project_id);
  // Forgets the record; its scan is cancelled and its result voided.
  void drop(const std::string& project_id);
  // Waits up to `timeout` s for the current scan to end, then `get`.
  std::optional<Json> wait(const std::string& project_id, double timeout = 30.0);

  struct Record;

 private:
  Json snapshot_locked(Record& r);
  void run(std::shared_ptr<Record> rec, Publish publish);
  Runner runner_;
  std::function<double()> clock_;
  std::recursive_mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> records_;
  std::map<std::string, long long> epochs_;
};

ScanService& scans();

}  // namespace quorvel::scanservice
