// The one implementation of an export's life: a normalised request becomes
// files on disk. `prepare` registers a job (nothing on disk); `run` plans
// and reserves the output names, lets the producer write each format into a
// private staging folder (`.quorvel-export-<job id>` inside the export
// folder), has each sealed file inspected, and after one commit point moves
// every file to its final name by an atomic rename on the same file system.
//
// Every export is atomic (no half file ever reaches the export folder, and
// a publication interrupted by a crash is finished by the next sweep of
// that folder from the staging folder's publication journal), shows partial
// failure (good files delivered, the job `partial`), and leaves nothing
// behind when cancelled before the commit point; after it, cancelling is
// refused.
//
// The module knows neither the render core nor workers nor the project's
// remap rules: the producer, the inspection, the report maker, the error
// classifier and the commit guard are injected into `run`.
#pragma once

#include "core/filelock.h"
#include "core/json.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/export/exportreq.h"
#include "quorvel/export/trace.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::exportjob {

namespace fs = std::filesystem;
using core::Json;
using exportreq::ExportRequest;
using exportreq::ExportRequestError;

inline constexpr const char* STAGING_PREFIX = ".quorvel-export-";
// Inside each staging folder: the lock its owner holds while it lives, and
// the list of moves written at the commit point.
inline constexpr const char* OWNER_LOCK_NAME = ".owner.lock";
inline constexpr const char* JOURNAL_NAME = ".publish.json";
inline constexpr const char* PROBE_NAME = ".quorvel-export-probe";
inline constexpr const char* REPORT_SUFFIX = "_style-check.json";
inline constexpr const char* SCRIPT_SUFFIX = "_edited.py";
inline constexpr const char* LEGACY_REPORT_SUFFIX = "_proof.json";
inline constexpr const char* PROOF_KIND = "quorvel-proof";
constexpr double JOB_KEEP_S = 900;
constexpr size_t STALE_REPORT_MAX_BYTES = 1048576;
// A staging folder without an owner lock file (its owner died between
// creating it and locking it) is left alone this long.
constexpr double UNLOCKED_STAGING_GRACE_S = 60;

inline const std::vector<std::string> STATUSES = {"pending", "running", "done", "partial",
                                                  "failed",  "cancelled", "conflict"};
bool is_terminal(const std::string& status);

// Where an item's bytes come from: copy, convert or redraw, and the SHA-256
// of the source bytes it is proven to come from (none never matches).
struct Basis {
  std::string how;
  std::optional<std::string> source_sha256;
};

// What a producer hands back for one item: a sealed file in the staging
// folder, or a failure with its code.
struct Produced {
  std::string format;  // a format name or "script"
  std::optional<fs::path> tmp_path;
  std::optional<long long> width_px, height_px;
  std::optional<double> width_mm, height_mm;
  bool vector = false;
  std::optional<std::string> error_code;
  Json error_params = Json::object();
  Json manifest;
  std::optional<Basis> basis;
  std::vector<Produced> parts;  // single pages a merged PDF was joined from
  Json script_report;
  // The inspection's answer for this very item, made while its producer
  // was still writing other files; the inspection step takes it up.
  std::shared_ptr<Produced> inspected;
};

// One delivered or failed item.
struct Output {
  std::string format;
  std::optional<std::string> name, url;
  std::optional<long long> bytes;
  std::optional<long long> width_px, height_px;
  std::optional<double> width_mm, height_mm;
  bool vector = false;
  std::string status = "done";
  std::optional<std::string> error_code;
  Json error_params = Json::object();
  bool replaced = false;
  Json manifest;
  Json script_report;

  Json to_payload() const;
};

// Raised by a producer that finds the cancel flag set: the user's decision,
// not an error.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "export cancelled"; }
};

class ExportJob {
 public:
  ExportJob(std::string id, ExportRequest request, fs::path export_dir);
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  const std::string id;
  const ExportRequest request;
  const fs::path export_dir;
  const double created_at;
  std::optional<std::string> project_id;
  // Called once when the job reaches its terminal state; failures ignored.
  std::function<void(const ExportJob&)> on_terminal;
  trace::Trace trace;
  // The execution trace of a job bound to a project (opened by `prepare`),
  // else one that records nothing; closed once with the terminal status.
  exectrace::TracePtr exec_trace = exectrace::null_trace();
  // While the producer runs (empty otherwise): the run's own inspection, for
  // an item whose file is finished while others are still being written.
  std::function<std::vector<Produced>(std::vector<Produced>)> inspect_ahead;

  bool cancelled() const { return cancel_flag_.load(); }
  // Throws Cancelled when the cancel flag is set.
  void check_cancelled() const;
  // Adds a warning once.
  void add_warning(const std::string& text);

  // Reads of the run's state; a read during a run may show a state between
  // two steps.
  std::string status() const;
  std::string phase() const;
  std::vector<Output> outputs() const;
  // The same without manifests and script reports (what a log line or a
  // summary reads; a manifest is thousands of values).
  std::vector<Output> outputs_without_manifests() const;
  std::optional<Output> report() const;
  std::vector<std::string> warnings() const;
  std::vector<std::string> conflicts() const;
  std::optional<std::string> error_code() const;
  Json error_params() const;
  std::optional<std::string> script_name() const;
  std::optional<fs::path> staging_dir() const;
  double finished_at() const;
  bool committed() const;
  // job_id, status, request, outputs (and the report), warnings,
  // validation_summary, conflicts, export_dir, document_revision, progress,
  // trace, timing, error.
  Json to_payload() const;

 private:
  friend struct Runner;
  friend bool cancel(const std::string& job_id);

  mutable std::mutex mu_;
  std::string status_ = "pending";
  std::string phase_ = "queued";
  int step_ = 0, total_ = 1;
  std::vector<Output> outputs_;
  std::optional<Output> report_;
  std::vector<std::string> warnings_;
  std::vector<std::string> conflicts_;
  std::optional<std::string> error_code_;
  Json error_params_ = Json::object();
  bool error_recoverable_ = true;
  double started_at_ = 0, finished_at_ = 0;
  std::optional<std::string> script_name_;
  std::optional<fs::path> staging_;
  std::atomic<bool> cancel_flag_{false};
  std::atomic<bool> committed_{false};
  std::mutex commit_mu_;
  bool terminal_notified_ = false;
  std::optional<core::FileLock> owner_lock_;
};

using JobPtr = std::shared_ptr<ExportJob>;

// The callbacks of `run`; only `produce` is required.
struct RunHooks {
  // Writes every item into the staging folder; calls check_cancelled
  // between objects and formats.
  std::function<std::vector<Produced>(ExportJob&, const fs::path& staging)> produce;
  // Gets every progress payload; failures ignored.
  std::function<void(const Json& payload)> publish;
  // The report file's bytes, or nothing for no report.
  std::function<std::optional<std::string>(ExportJob&, const std::vector<Output>&)> report;
  // Re-reads each sealed file; rejected items come back as failures coded
  // artifact_rejected, accepted ones carry their manifest.
  std::function<std::vector<Produced>(ExportJob&, std::vector<Produced>)> inspect;
  // A stable (code, params) for an unexpected exception, or nothing to keep
  // export_failed; its own failure counts as nothing.
  std::function<std::optional<std::pair<std::string, Json>>(std::exception_ptr)> classify_error;
  // Entered just before the commit point (the returned object is held)
  // and left after the last file is published.
  std::function<std::shared_ptr<void>()> commit_guard;
};

// Normalises the body (an ExportRequestError propagates and no job exists),
// sweeps expired jobs and registers a new one. Touches nothing on disk.
JobPtr prepare(const Json& body, const fs::path& export_dir,
               const exportreq::FormatList& allowed = exportreq::FORMATS,
               std::optional<std::string> project_id = std::nullopt);
// {conflicts, writable, ppi_applies, names}; creates the export folder.
Json validate(const ExportJob& job);
// Runs the job on the calling thread; its final payload. Never throws.
Json run(const JobPtr& job, const RunHooks& hooks);
// The same without the payload (for a caller that reads the job itself).
void run_to_end(const JobPtr& job, const RunHooks& hooks);
// The same on a background thread named "export-<id>"; returns at once.
void run_async(const JobPtr& job, RunHooks hooks);
// Takes a job that never started out of the table: a request refused after
// its job was registered leaves no job behind. False (and the job kept)
// once it started.
bool discard(const JobPtr& job);
// True when the job could still be cancelled and now is being cancelled.
bool cancel(const std::string& job_id);
JobPtr get(const std::string& job_id);
// The job's payload, or {job_id, status: "unknown"}.
Json progress(const std::string& job_id);
// Removes staging folders whose owner is gone (no job of this process uses
// it and its owner lock is free), first finishing a publication that was
// interrupted after its commit point; files and other names are never
// touched. The number of folders removed.
size_t sweep_stale_tmp_dirs(const fs::path& export_dir);
// Items with a file, no error and a declared basis whose hash differs from
// the reference become failures export_basis_mismatch {format}.
std::vector<Produced> enforce_one_basis(std::vector<Produced> produced,
                                        const std::optional<std::string>& reference_sha256);
// {count, by_status}.
Json snapshot();
// Empties the job table and the reservations.
void clear_jobs();
// What the task diagnostics store receives once for every finished job
// that names its project: the job and its whitelist projection. Unset, no
// diagnostics are kept.
struct DiagnosticsHooks {
  std::function<void(const ExportJob& job, const Json& projection)> record;
};
void set_diagnostics_hooks(DiagnosticsHooks hooks);
DiagnosticsHooks installed_diagnostics_hooks();
// The whitelist projection of a job for diagnostics, built field by field
// from closed values (never from the payload's texts): no file names,
// folders, params, warning texts, manifests or ids of figures and documents.
Json diagnostic_projection(const ExportJob& job);

// Moves the clock of created and finished times and of the sweep of old
// jobs by `seconds` from the wall clock (tests; 0 restores it).
void set_clock_offset(double seconds);
// "/exports/" and the name percent-encoded as one path segment.
std::string download_url(const std::string& name);

}  // namespace quorvel::exportjob
