/*
 * Carries export jobs from a request to files in the export folder. `prepare` registers a job in a
 * process-wide table; `run` or `run_async` then drives a `Runner`, which reserves the final names,
 * lets `hooks.produce` write into a private staging folder, seals the files, journals the moves
 * and renames them into place. A job can be cancelled up to the commit point in
 * `produce_and_publish`; after it, a publication cut short is finished from the journal by a later
 * sweep. One module mutex guards the job table and the name reservations, while each job guards
 * its own state.
 */
#include "quorvel/export/exportjob.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "core/atomicio.h"
#include "core/diskfull.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/filenames.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/http/app.h"

namespace quorvel::exportjob {

// The names a base name may get must all fit the request's check.
static_assert(std::char_traits<char>::length(" (9999)") + std::char_traits<char>::length(REPORT_SUFFIX) <=
                  exportreq::NAME_SUFFIX_MAX_BYTES &&
              std::char_traits<char>::length(" (9999)") + std::char_traits<char>::length(SCRIPT_SUFFIX) <=
                  exportreq::NAME_SUFFIX_MAX_BYTES &&
              std::char_traits<char>::length(LEGACY_REPORT_SUFFIX) <= exportreq::NAME_SUFFIX_MAX_BYTES);

namespace {

// Guards both `jobs()` and `reservations()`. Code holding it also takes a job's own mutex through
// the getters, as `sweep_jobs_locked` does, so it must not be taken while a job's mutex is held.
std::mutex& module_mutex() {
  static std::mutex m;
  return m;
}
// Job id to job, and the final path of an output to the id of its job.
std::map<std::string, JobPtr>& jobs() {
  static std::map<std::string, JobPtr> t;
  return t;
}
std::map<std::string, std::string>& reservations() {
  static std::map<std::string, std::string> t;
  return t;
}

// Seconds added to the real clock for job times; raising it through `set_clock_offset` ages jobs
// past `JOB_KEEP_S` without waiting.
std::atomic<double> clock_offset{0};
double now() { return core::now_seconds() + clock_offset.load(); }

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// Rethrows because an `exception_ptr` reveals its type only to a catch clause. An `HttpAbort` is
// described by its status, so 404 gives `HTTP 404`.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const http::HttpAbort& a) {
    return "HTTP " + std::to_string(a.status);
  } catch (...) {
    return "unknown exception";
  }
}

Json opt_num(const std::optional<long long>& v) { return v ? Json(*v) : Json(); }

std::string new_job_id() {
  // The first 16 hex digits of a random version 4 UUID.
  std::string raw = core::random_bytes(8);
  // Byte 6 carries the version: its low four bits are kept and the high four become 4, so 0xAB
  // turns into 0x4B and the 13th digit of the id is always `4`.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  return core::to_hex(raw);
}

bool is_staging_name(const std::string& name) { return core::starts_with(name, STAGING_PREFIX); }

// The owner lock of a staging folder is free: its owner is gone. A folder
// without a lock file counts as ownerless only once it is older than the
// grace period (its owner may be between creating and locking it).
bool owner_gone(const fs::path& dir) {
  fs::path lock = dir / OWNER_LOCK_NAME;
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Any failure to open the lock file, not just its absence, falls back to the age of the folder.
  if (fd < 0) {
    struct stat st {};
    // A folder that cannot be examined counts as owned, so the sweep leaves it alone.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return std::difftime(std::time(nullptr), st.st_mtime) > UNLOCKED_STAGING_GRACE_S;
  }
  // `LOCK_NB` turns this into a probe: if the lock is held through another open file, the call
  // fails at once instead of waiting.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases the probe's lock
  return free;
}

// Device and inode tell whether a name still refers to the same file, since renaming another file
// over it changes them. Null means the name could not be examined, as when nothing is there; for a
// name that was free, `roll_forward` therefore compares null with null.
Json file_identity(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return nullptr;
  return Json{{"dev", static_cast<unsigned long long>(st.st_dev)}, {"ino", static_cast<unsigned long long>(st.st_ino)}};
}

// Accepts one path component only. Names read back from a journal pass through here, so `../x` or
// `a/b` cannot lead a move out of the export folder.
bool plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

// Finishes an interrupted publication: every staged file the journal lists
// that is still there moves to its name, unless that name changed since the
// commit point (another export wrote it meanwhile).
void roll_forward(const fs::path& staging) {
  auto text = atomicio::try_read_file(staging / JOURNAL_NAME);
  if (!text) return;
  auto journal = core::try_parse_json(*text);
  if (!journal || !journal->is_object() || !(*journal)["moves"].is_array()) return;
  fs::path export_dir = staging.parent_path();
  bool moved = false;
  for (const auto& m : (*journal)["moves"]) {
    if (!m.is_object() || !m["staged"].is_string() || !m["dest"].is_string()) continue;
    fs::path staged = staging / m["staged"].get<std::string>();
    std::string dest_name = m["dest"].get<std::string>();
    // Normalising first exposes entries that climb out: `x/../../y` becomes `../y` relative to the
    // staging folder and is skipped.
    auto rel = staged.lexically_normal().lexically_relative(staging);
    if (!plain_name(dest_name) || rel.empty() || *rel.begin() == "..") continue;
    std::error_code ec;
    // A file that was renamed before the interruption is no longer here, so replaying the journal
    // passes over the moves already made.
    if (!fs::is_regular_file(fs::symlink_status(staged, ec))) continue;
    fs::path dest = export_dir / dest_name;
    // `prior` is what the name referred to when the journal was written. If that was inode 7 and
    // it still is, the move goes ahead; if another export has since put inode 9 there, the newer
    // file stays and the staged one goes with its folder.
    if (file_identity(dest) != m["prior"]) continue;
    fs::rename(staged, dest, ec);
    if (!ec) moved = true;
    log::info("export", "finished an interrupted publication: %s", dest_name);
  }
  if (moved) {
    try {
      // A failed sync is ignored: the files already have their names, and only their survival of a
      // power loss is less certain.
      atomicio::fsync_dir(export_dir);
    } catch (...) {
    }
  }
}

// Forces staged files to disk: writeback of every file is started first so
// the device writes them together, then each is waited for. The errno of
// each file that could not be sealed (0 when sealed).
std::vector<int> seal_files(const std::vector<fs::path>& files) {
  std::vector<int> fds;
  std::vector<int> errors(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) errors[i] = errno;
    else ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Pushed even when it is -1, so that `fds` and `errors` stay aligned with `files` by index.
    fds.push_back(fd);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (fds[i] < 0) continue;
    // This call waits for the data and decides the result; `sync_file_range` above only starts the
    // writeback, so its return value is not used.
    if (::fdatasync(fds[i]) != 0) errors[i] = errno;
    ::close(fds[i]);
  }
  return errors;
}

// Best effort: errors are dropped, and a staging folder that stays behind is left to a later
// `sweep_stale_tmp_dirs`.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The caller holds the module lock. A name the job has reserved itself is no clash.
bool reserved_by_other(const std::string& path, const std::string& job_id) {
  auto it = reservations().find(path);
  return it != reservations().end() && it->second != job_id;
}

// The caller holds the module lock. Pending and running jobs are kept however old they are.
void sweep_jobs_locked(double now) {
  for (auto it = jobs().begin(); it != jobs().end();) {
    const auto& job = it->second;
    // Age counts from the later of the two times, so a job that ran for hours is still kept for
    // the full `JOB_KEEP_S` after it ended.
    if (is_terminal(job->status()) && now - std::max(job->created_at, job->finished_at()) > JOB_KEEP_S) {
      // The run has normally removed this folder already; this second try covers one that could
      // not be removed then.
      if (auto s = job->staging_dir()) remove_tree(*s);
      it = jobs().erase(it);
    } else {
      ++it;
    }
  }
}

// The names picked for one job, keyed by format plus `script` and `report`. If `clashes` is not
// empty, none of the names has been reserved.
struct Plan {
  std::map<std::string, std::string> names;  // key to final name
  std::vector<std::string> clashes;
};

}  // namespace

// A terminal status closes the job: `cancel` refuses it, the job sweep may drop it, and `emit`
// runs the end-of-job hooks for it. A new final status has to be added here as well.
bool is_terminal(const std::string& s) {
  return s == "done" || s == "partial" || s == "failed" || s == "cancelled" || s == "conflict";
}

// Percent-encodes the name byte by byte, so a UTF-8 character becomes several escapes. `Fig
// (2).pdf` gives `/exports/Fig%20%282%29.pdf`.
std::string download_url(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/exports/";
  // `unsigned char` keeps bytes from 0x80 up non-negative, which both `std::isalnum` and the index
  // `c >> 4` require.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json Output::to_payload() const {
  Json p = Json::object();
  // This key is left out when unset, unlike `name`, `url` or `bytes`, which are present as null.
  if (!script_report.is_null()) p["script_report"] = script_report;
  p["format"] = format;
  p["name"] = name ? Json(*name) : Json();
  p["url"] = url ? Json(*url) : Json();
  p["bytes"] = opt_num(bytes);
  Json px, mm;
  // A size is given only if both sides are known and non-zero; 800 by 0 leaves `px` null rather
  // than showing half a size.
  if (width_px && height_px && *width_px && *height_px) px = Json::array({*width_px, *height_px});
  if (width_mm && height_mm && *width_mm != 0 && *height_mm != 0) mm = Json::array({*width_mm, *height_mm});
  p["dimensions"] = Json{{"px", px}, {"mm", mm}};
  p["vector"] = vector;
  p["status"] = status;
  p["replaced"] = replaced;
  p["error"] = error_code ? Json{{"code", *error_code}, {"params", error_params}} : Json();
  p["manifest"] = manifest;
  return p;
}

// ------------------------------------------------------------------- job

ExportJob::ExportJob(std::string id_, ExportRequest request_, fs::path export_dir_)
    : id(std::move(id_)),
      request(std::move(request_)),
      export_dir(std::move(export_dir_)),
      created_at(now()) {}

// Polled between steps. The exception unwinds to `Runner::on_exception`, which turns it into the
// status `cancelled`.
void ExportJob::check_cancelled() const {
  if (cancelled()) throw Cancelled();
}

// Repeated text is kept once, at its first position, so a step may warn again for each format
// without filling the list.
void ExportJob::add_warning(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) warnings_.push_back(text);
}

// Each getter returns a copy made under `mu_`, so callers never hold a reference into state the
// running thread is changing. Two getters called in a row may see different moments; use
// `to_payload` where the values must agree.
#define JOB_GETTER(type, name, field)            \
  type ExportJob::name() const {                 \
    std::lock_guard<std::mutex> lock(mu_);       \
    return field;                                \
  }
JOB_GETTER(std::string, status, status_)
JOB_GETTER(std::string, phase, phase_)
JOB_GETTER(std::vector<Output>, outputs, outputs_)
JOB_GETTER(std::optional<Output>, report, report_)
JOB_GETTER(std::vector<std::string>, warnings, warnings_)
JOB_GETTER(std::vector<std::string>, conflicts, conflicts_)
JOB_GETTER(std::optional<std::string>, error_code, error_code_)
JOB_GETTER(Json, error_params, error_params_)
JOB_GETTER(std::optional<std::string>, script_name, script_name_)
JOB_GETTER(std::optional<fs::path>, staging_dir, staging_)
JOB_GETTER(double, finished_at, finished_at_)
#undef JOB_GETTER

bool ExportJob::committed() const { return committed_.load(); }

// Copies field by field so that manifests are never duplicated; `script_report` is left out too. A
// new field of `Output` reaches callers of this method only if it is added here.
std::vector<Output> ExportJob::outputs_without_manifests() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Output> out;
  out.reserve(outputs_.size());
  for (const auto& o : outputs_) {
    Output b;
    b.format = o.format;
    b.name = o.name;
    b.url = o.url;
    b.bytes = o.bytes;
    b.width_px = o.width_px;
    b.height_px = o.height_px;
    b.width_mm = o.width_mm;
    b.height_mm = o.height_mm;
    b.vector = o.vector;
    b.status = o.status;
    b.error_code = o.error_code;
    b.error_params = o.error_params;
    b.replaced = o.replaced;
    out.push_back(std::move(b));
  }
  return out;
}

Json ExportJob::to_payload() const {
  // One hold covers the whole payload, so status, phase, outputs and error describe the same
  // moment. The fields are read directly, since the getters would lock `mu_` a second time.
  std::lock_guard<std::mutex> lock(mu_);
  Json p = Json::object();
  // Room for every member (and the two a legacy answer adds): a growing
  // object copies what it holds each time it grows.
  p.get_ref<Json::object_t&>().reserve(16);
  p["job_id"] = id;
  p["status"] = status_;
  p["request"] = request.to_payload();
  Json outs = Json::array();
  for (const auto& o : outputs_) outs.push_back(o.to_payload());
  // The report is held apart from the other outputs but listed last among them.
  if (report_) outs.push_back(report_->to_payload());
  p["outputs"] = std::move(outs);
  p["warnings"] = warnings_;
  p["validation_summary"] = Json::object();
  p["conflicts"] = conflicts_;
  p["export_dir"] = export_dir.string();
  p["document_revision"] = request.document_revision ? Json(*request.document_revision) : Json();
  p["progress"] = Json{{"phase", phase_}, {"step", step_}, {"total", total_}};
  p["trace"] = trace.to_payload();
  Json timing = Json::object();
  // A time of 0 means not reached yet and is shown as null.
  timing["started_at"] = started_at_ ? Json(started_at_) : Json();
  timing["finished_at"] = finished_at_ ? Json(finished_at_) : Json();
  // Seconds become whole milliseconds: a start at 100.0 and a finish at 102.5 give 2500. Until
  // both times are set the value is null.
  timing["elapsed_ms"] = started_at_ && finished_at_ ? Json(std::llround((finished_at_ - started_at_) * 1000)) : Json();
  p["timing"] = timing;
  p["error"] = error_code_ ? Json{{"code", *error_code_}, {"params", error_params_}, {"recoverable", error_recoverable_}}
                           : Json();
  return p;
}

// ---------------------------------------------------------------- runner

// Hands a finished job to the diagnostics store, once; failures ignored.
void record_diagnostics(const ExportJob& job);
// Replays the stage trace into the job's execution trace and finishes it
// with the terminal status; failures ignored.
void close_exec_trace(const ExportJob& job);

// Takes one job to its terminal status on the calling thread. `job` and `hooks` are references, so
// both must outlive the runner; `run_to_end` ensures this by keeping it on its own stack.
struct Runner {
  const JobPtr& job;
  const RunHooks& hooks;
  Plan plan;
  // What `hooks.commit_guard` returned, held from just before the commit point until the outputs
  // are in place. The failure paths reset it too.
  std::shared_ptr<void> guard;
  // Renames wait for one sync of the export folder, after the report.
  bool renamed_any = false;

  template <typename F>
  void update(F&& f) {
    // `mu_` is not recursive, so `f` must use the fields directly; calling a getter such as
    // `status()` inside it would deadlock.
    std::lock_guard<std::mutex> lock(job->mu_);
    f(*job);
  }

  void mark(const char* phase, const Json& facts = nullptr) {
    job->trace.mark(phase, "ok", "", facts);
  }
  // The last marked phase: producers mark phases of their own on the trace.
  std::string failing_phase() const { return job->trace.current_phase().value_or("prepare"); }
  // The first failure wins: a later, more general code such as `partial` does not replace the
  // phase and code already on the trace.
  void trace_fail(const std::string& code) {
    if (!job->trace.failed_phase()) job->trace.fail(failing_phase(), code);
  }

  // Call this after `update`, never inside it, because building the payload and reading the status
  // both take `mu_`.
  void emit() {
    // The payload is built only for a publisher (the synchronous road has
    // none), as the job stands before the terminal hooks run.
    std::optional<Json> payload;
    if (hooks.publish) payload = job->to_payload();
    // With a publisher, the status comes from the payload itself, so the terminal hooks run
    // exactly when a terminal payload is about to go out.
    if (is_terminal(payload ? (*payload)["status"].get<std::string>() : job->status())) {
      bool first = false;
      // The flag is tested and set under one lock, so the terminal hooks run once even if
      // `fail_outside_steps` emits again for a job that has already ended.
      update([&](ExportJob& j) {
        first = !j.terminal_notified_;
        j.terminal_notified_ = true;
      });
      // `prepare` opens an execution trace only for a job with a project, so this test also
      // protects the dereference in `close_exec_trace`.
      if (first && job->project_id) {
        close_exec_trace(*job);
        record_diagnostics(*job);
      }
      if (first && job->on_terminal) {
        // An exception from an observer is dropped here, as it is for `publish` below; neither may
        // change how the job ended.
        try {
          job->on_terminal(*job);
        } catch (...) {
        }
      }
    }
    // Publishing comes last, so whoever receives the first terminal payload can count on
    // `on_terminal` having run.
    if (hooks.publish) {
      try {
        hooks.publish(*payload);
      } catch (...) {
      }
    }
  }

  // Ends a job that has not begun producing. Callers release any reserved names beforehand, since
  // this only sets the state and emits. A call without a code, as for `conflict`, leaves the job's
  // error empty.
  void finish_early(const std::string& status, std::optional<std::string> code = std::nullopt,
                    Json params = Json::object()) {
    if (code) trace_fail(*code);
    update([&](ExportJob& j) {
      j.finished_at_ = now();
      j.phase_ = status;
      j.status_ = status;
      if (code) {
        j.error_code_ = code;
        j.error_params_ = params;
        j.error_recoverable_ = true;
      }
    });
    emit();
  }

  // Plans the final names; under the module lock.
  void plan_names_locked() {
    const auto& r = job->request;
    std::string base = r.filename;
    // The time stamp lengthens the base after the request was normalised, so the name is checked
    // again here with room left for the longest suffix.
    if (r.legacy_naming) {
      base = r.filename + "_" + core::local_stamp();
      if (auto reason = filenames::check_filename(base, exportreq::NAME_SUFFIX_MAX_BYTES))
        throw ExportRequestError("bad_filename", "文件名不合法（" + *reason + "）", Json{{"reason", *reason}});
    }
    // The names picked so far are not reserved yet, so `taken` has to look at them separately;
    // otherwise two files of one job could get the same name.
    std::set<std::string> chosen;
    auto taken = [&](const std::string& name) {
      std::string path = (job->export_dir / name).string();
      std::error_code ec;
      // A name is taken if this job picked it, a job has reserved it or it exists on disk. If the
      // disk cannot be asked, `fs::exists` returns false and the name counts as free.
      return chosen.count(name) || reservations().count(path) || fs::exists(job->export_dir / name, ec);
    };
    auto side_name = [&](const char* suffix) {
      // Outside the `rename` policy the name is fixed, and `plan_and_claim` decides whether it may
      // be used.
      if (r.overwrite != "rename") return base + suffix;
      std::string plain = base + suffix;
      if (!taken(plain)) return plain;
      // Numbers start at 2, because the plain name counts as the first, and they go before the
      // suffix: `Fig`, then `Fig (2)`, then `Fig (3)`, each followed by the suffix. Running out of
      // numbers fails the job before anything is reserved.
      for (int n = 2; n <= exportreq::NAME_NUMBER_MAX; ++n) {
        std::string c = base + " (" + std::to_string(n) + ")" + suffix;
        if (!taken(c)) return c;
      }
      throw ExportRequestError("name_exhausted", "无法为报告找到可用的编号");
    };
    for (const auto& f : r.formats) {
      // Only the `rename` policy without legacy naming searches for a free name; in the other
      // cases the name follows from the base and the format alone.
      std::string name = r.legacy_naming || r.overwrite != "rename" ? exportreq::output_name(base, f)
                                                                    : exportreq::dedupe_name(base, f, taken);
      chosen.insert(name);
      plan.names[f] = name;
    }
    if (r.include_script) {
      plan.names["script"] = side_name(SCRIPT_SUFFIX);
      chosen.insert(plan.names["script"]);
    }
    if (r.include_report) {
      plan.names["report"] = r.legacy_naming ? base + LEGACY_REPORT_SUFFIX : side_name(REPORT_SUFFIX);
      chosen.insert(plan.names["report"]);
    }
  }

  // Plans, checks clashes and reserves under one hold of the module lock.
  void plan_and_claim() {
    std::lock_guard<std::mutex> lock(module_mutex());
    plan_names_locked();
    // Only `ask` treats an existing file as a clash: `replace` is meant to overwrite it, and
    // `rename` has already stepped round it. A name reserved by another job is a clash under every
    // policy, because both jobs would write the same file.
    bool check_disk = job->request.overwrite == "ask" && !job->request.legacy_naming;
    std::vector<std::string> keys;
    for (const auto& f : job->request.formats) keys.push_back(f);
    if (plan.names.count("script")) keys.push_back("script");
    if (plan.names.count("report")) keys.push_back("report");
    for (const auto& k : keys) {
      fs::path path = job->export_dir / plan.names[k];
      std::error_code ec;
      if (reserved_by_other(path.string(), job->id) || (check_disk && fs::exists(path, ec)))
        plan.clashes.push_back(plan.names[k]);
    }
    // All or nothing: one clash means no name is reserved, so the conflict exit in `run` has
    // nothing to release.
    if (!plan.clashes.empty()) return;
    for (const auto& k : keys) reservations()[(job->export_dir / plan.names[k]).string()] = job->id;
  }

  // Finds entries by owner id rather than by planned name, so calling it twice, or before anything
  // was reserved, changes nothing.
  void release_names() {
    std::lock_guard<std::mutex> lock(module_mutex());
    for (auto it = reservations().begin(); it != reservations().end();)
      it = it->second == job->id ? reservations().erase(it) : std::next(it);
  }

  // A staged file lies inside the staging folder and is a regular file.
  bool inside_staging(const fs::path& p, const fs::path& staging) const {
    // A producer's path such as `a/../../x.pdf` normalises to a place outside the folder and is
    // refused. `symlink_status` does not follow links, so a symbolic link is refused as well.
    auto rel = p.lexically_normal().lexically_relative(staging);
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
  }

  static Output failed_output(const Produced& p, const std::string& code, Json params) {
    Output o;
    o.format = p.format;
    o.status = "failed";
    o.error_code = code;
    // Null parameters become an empty object, so a reader of the payload need not handle both
    // forms.
    o.error_params = params.is_null() ? Json::object() : std::move(params);
    o.manifest = p.manifest;
    return o;
  }

  // Seals each staged file (forces it to disk), then writes the journal of
  // moves; both before the first rename. A torn journal means no rename
  // had started, so the sweep then just removes the folder.
  std::vector<std::optional<Output>> seal_and_journal(const std::vector<Produced>& produced, const fs::path& staging) {
    // One slot for each produced item: an empty slot means the file is sealed and may be renamed,
    // a filled one holds the failed output to list in its place.
    std::vector<std::optional<Output>> failed(produced.size());
    std::vector<size_t> ready;
    for (size_t i = 0; i < produced.size(); ++i) {
      const auto& p = produced[i];
      if (p.error_code || !p.tmp_path) {
        failed[i] = failed_output(p, p.error_code.value_or("no_output"), p.error_params);
      } else if (!plan.names.count(p.format)) {
        // A format that was never planned has no final name to move to, so it is reported like an
        // item without a file.
        failed[i] = failed_output(p, "no_output", Json::object());
      } else if (!inside_staging(*p.tmp_path, staging)) {
        failed[i] = failed_output(p, "publish_failed", Json{{"error", "the staged file is not in the staging folder"}});
      } else {
        ready.push_back(i);
      }
    }
    // The journal is written first and sealed together with the files: one
    // wait for the device instead of two.
    auto journal_of = [&](const std::vector<size_t>& items) {
      // Paths are stored relative to the staging folder and destinations as bare names, the only
      // form `roll_forward` accepts. `prior` must be read before any rename, or it would describe
      // this job's own file.
      Json moves = Json::array();
      for (size_t i : items) {
        const auto& p = produced[i];
        const std::string& name = plan.names[p.format];
        moves.push_back(Json{{"staged", p.tmp_path->lexically_normal().lexically_relative(staging).string()},
                             {"dest", name},
                             {"prior", file_identity(job->export_dir / name)}});
      }
      return core::dump_compact(Json{{"job_id", job->id}, {"moves", moves}});
    };
    if (ready.empty()) return failed;
    fs::path journal = staging / JOURNAL_NAME;
    atomicio::write_unsynced(journal, journal_of(ready), 0600);
    std::vector<fs::path> files;
    for (size_t i : ready) files.push_back(*produced[i].tmp_path);
    // The journal goes last so that `errors.back()` is its result and the earlier entries line up
    // with `ready`.
    files.push_back(journal);
    auto errors = seal_files(files);
    // Without a sealed journal an interrupted publication could not be finished later, so the
    // whole job fails here, before the first rename.
    if (errors.back() != 0) throw std::system_error(errors.back(), std::generic_category(), "journal");
    std::vector<size_t> sealed;
    for (size_t k = 0; k < ready.size(); ++k) {
      if (errors[k] == 0)
        sealed.push_back(ready[k]);
      else
        failed[ready[k]] = failed_output(produced[ready[k]], diskfull::code_for(errors[k], "write_failed"),
                                         Json{{"error", cut(std::system_category().message(errors[k]), 200)}});
    }
    // Files that could not be sealed must leave the journal, or a later sweep could publish one
    // whose content never reached the disk. If `pdf` sealed and `png` did not, the rewritten
    // journal lists only `pdf`.
    if (sealed.size() != ready.size()) {
      atomicio::write_unsynced(journal, journal_of(sealed), 0600);
      seal_files({journal});
    }
    // Sealing a file does not make its directory entry durable; this sync covers the names of the
    // staged files and of the journal.
    atomicio::fsync_dir(staging);
    return failed;
  }

  // The items are spent: their manifests move into the outputs.
  void publish_items(std::vector<Produced>& produced, const fs::path& staging) {
    // This runs past the commit point and no longer looks at the cancel flag. An item that cannot
    // be renamed becomes a failed output and the others still go ahead.
    auto failed = seal_and_journal(produced, staging);
    // The outputs so far that the job's list does not hold yet; the list is
    // brought up to date at each step (so it always holds every output so
    // far) without copying what it holds.
    std::vector<Output> pending;
    bool first = true;
    auto hand_over = [&](ExportJob& j) {
      // The first call replaces whatever the job listed before; later calls only append.
      if (first) j.outputs_.clear();
      first = false;
      for (auto& o : pending) j.outputs_.push_back(std::move(o));
      pending.clear();
    };
    bool renamed = false;
    for (size_t i = 0; i < produced.size(); ++i) {
      auto& p = produced[i];
      if (failed[i]) {
        // A failed item waits in `pending` for the next rename or the final update, which keeps
        // the outputs in the order of `produced`.
        pending.push_back(std::move(*failed[i]));
        continue;
      }
      const std::string& name = plan.names[p.format];
      fs::path dest = job->export_dir / name;
      std::error_code ec;
      // Existence and size have to be read before the rename: afterwards the destination always
      // exists and the staged path is gone. A size that cannot be read is reported as 0.
      bool replaced = fs::exists(dest, ec);
      long long size = static_cast<long long>(fs::file_size(*p.tmp_path, ec));
      if (ec) size = 0;
      // The rename replaces an existing file atomically, so someone opening it gets the whole old
      // file or the whole new one.
      if (::rename(p.tmp_path->c_str(), dest.c_str()) != 0) {
        const int e = errno;
        pending.push_back(
            failed_output(p, diskfull::code_for(e, "replace_failed"), Json{{"error", std::system_category().message(e)}}));
        continue;
      }
      renamed = true;
      Output o;
      o.format = p.format;
      o.name = name;
      o.url = download_url(name);
      o.bytes = size;
      o.width_px = p.width_px;
      o.height_px = p.height_px;
      o.width_mm = p.width_mm;
      o.height_mm = p.height_mm;
      o.vector = p.vector;
      o.replaced = replaced;
      o.manifest = std::move(p.manifest);
      o.script_report = std::move(p.script_report);
      pending.push_back(std::move(o));
      update([&](ExportJob& j) {
        hand_over(j);
        // Only a published file advances the count, so a job with failed outputs can end below its
        // `total_`.
        j.step_ += 1;
      });
      emit();
    }
    renamed_any = renamed;
    // Hands over the failures that followed the last rename, or all of them if no rename
    // succeeded.
    update([&](ExportJob& j) { hand_over(j); });
  }

  void write_report(const fs::path& staging) {
    // Figures are already published at this point, so a problem with the report is recorded in its
    // own item instead of thrown; the job then ends as `partial` rather than `failed`.
    const std::string& name = plan.names["report"];
    Output item;
    item.format = "report";
    if (!hooks.report) {
      item.status = "failed";
      item.error_code = "report_missing_payload";
    } else {
      std::optional<std::string> bytes;
      try {
        bytes = hooks.report(*job, job->outputs());
      } catch (...) {
        item.status = "failed";
        item.error_code = "report_failed";
        item.error_params = Json{{"error", cut(exception_text(std::current_exception()), 200)}};
      }
      // `Output` starts out as `done`, so this test means the hook did not throw. A hook that
      // returns nothing declines the report, and the job can still end as `done`.
      if (item.status == "done" && !bytes) return;  // no report item at all
      if (item.status == "done") {
        try {
          fs::path tmp = staging / "report.json";
          atomicio::write_unsynced(tmp, *bytes);
          auto sealed = seal_files({tmp});
          if (sealed[0] != 0)
            throw atomicio::AtomicWriteError("write_failed", std::system_category().message(sealed[0]), tmp.string(),
                                             sealed[0]);
          // Sealed before its rename like the figures, but not listed in the journal: if the run
          // is cut off before this point, the report is lost rather than finished by a sweep.
          if (::rename(tmp.c_str(), (job->export_dir / name).c_str()) != 0) {
            const int e = errno;
            throw atomicio::AtomicWriteError("replace_failed", std::system_category().message(e),
                                             (job->export_dir / name).string(), e);
          }
          renamed_any = true;
          item.name = name;
          item.url = download_url(name);
          item.bytes = static_cast<long long>(bytes->size());
        } catch (const Error& e) {
          item.status = "failed";
          item.error_code = e.code();
          item.error_params = Json{{"error", cut(e.message(), 200)}};
        } catch (const std::exception& e) {
          // A full disk keeps its own code here, so it is not reported as an ordinary write
          // failure.
          auto full = diskfull::of(e);
          item.status = "failed";
          item.error_code = full ? diskfull::CODE : "report_write_failed";
          item.error_params = Json{{"error", cut(full ? full->message() : e.what(), 200)}};
        }
      }
    }
    update([&](ExportJob& j) { j.report_ = item; });
  }

  // One sync of the export folder makes every rename of the job durable.
  void sync_export_dir() {
    if (!renamed_any) return;
    // Cleared before the attempt, so the second call in `run` does nothing after a normal
    // publication and a failed sync is not repeated. That second call matters when an exception
    // skipped the first.
    renamed_any = false;
    try {
      atomicio::fsync_dir(job->export_dir);
    } catch (...) {
    }
  }

  // Only under `replace` without legacy naming: an old proof beside a
  // replaced figure would read as the proof of this export.
  void remove_stale_report() {
    const auto& r = job->request;
    if (r.overwrite != "replace" || r.legacy_naming) return;
    fs::path path = job->export_dir / (r.filename + REPORT_SUFFIX);
    // Held until the file is removed, so no other export can reserve this name between the check
    // and the removal.
    std::lock_guard<std::mutex> lock(module_mutex());
    if (reservations().count(path.string())) return;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
    std::ifstream f(path, std::ios::binary);
    // At most `STALE_REPORT_MAX_BYTES` are read. A longer file is cut off, normally no longer
    // parses as JSON and therefore stays.
    std::string head(STALE_REPORT_MAX_BYTES, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(f.gcount()));
    if (!core::is_utf8(head)) return;
    auto v = core::try_parse_json(head);
    // The name alone is not enough: only a JSON object whose `kind` is `PROOF_KIND` is deleted, so
    // an unrelated file that happens to have this name survives.
    if (!v || !v->is_object() || core::json_str(*v, "kind") != PROOF_KIND) return;
    fs::remove(path, ec);
  }

  // Steps from the production to the terminal status.
  std::string produce_and_publish(const fs::path& staging) {
    update([](ExportJob& j) { j.phase_ = "rendering"; });
    mark("source");
    emit();
    std::vector<Produced> produced;
    {
      // The callback below captures this runner. The destructor clears it even when `produce`
      // throws, so the job, which lives longer, never keeps a callback into a runner that is gone.
      struct Ahead {
        ExportJob& job;
        ~Ahead() { job.inspect_ahead = nullptr; }
      } ahead{*job};
      if (hooks.inspect)
        job->inspect_ahead = [this](std::vector<Produced> items) { return hooks.inspect(*job, std::move(items)); };
      produced = hooks.produce(*job, staging);
    }
    // Nothing has been published yet, so a cancel seen here costs only the staging folder.
    job->check_cancelled();

    if (hooks.inspect) {
      update([](ExportJob& j) { j.phase_ = "inspecting"; });
      mark("inspect");
      emit();
      produced = hooks.inspect(*job, std::move(produced));
      job->check_cancelled();
      // Rejected formats are joined for the trace, for example `pdf,png`. The job goes on: their
      // error codes make them failed outputs while the other formats are published.
      std::string rejected;
      for (const auto& p : produced)
        if (p.error_code == std::optional<std::string>("artifact_rejected"))
          rejected += (rejected.empty() ? "" : ",") + p.format;
      if (!rejected.empty()) job->trace.fail("inspect", "artifact_rejected", Json{{"formats", rejected}});
    }

    // Taken before `committed_` is set, so if the hook throws, the job fails without having passed
    // the commit point.
    if (hooks.commit_guard) guard = hooks.commit_guard();
    {
      // The commit point. `cancel` takes the same mutex, so either its flag is set first and seen
      // here, or it finds `committed_` set and returns false; no cancel is accepted and then
      // ignored.
      std::lock_guard<std::mutex> lock(job->commit_mu_);
      job->check_cancelled();
      job->committed_ = true;
    }

    update([](ExportJob& j) { j.phase_ = "writing"; });
    mark("publish");
    emit();
    publish_items(produced, staging);
    // Released as soon as the outputs are in place, so writing the report does not prolong it.
    guard.reset();

    auto outs = job->outputs_without_manifests();
    auto first_failed = std::find_if(outs.begin(), outs.end(), [](const Output& o) { return o.status != "done"; });
    if (first_failed != outs.end()) trace_fail(first_failed->error_code.value_or("partial"));

    if (job->request.include_report) {
      update([](ExportJob& j) { j.phase_ = "report"; });
      mark("report");
      emit();
      write_report(staging);
      update([](ExportJob& j) { j.step_ += 1; });
    }
    sync_export_dir();
    auto report = job->report();
    bool any_done = std::any_of(outs.begin(), outs.end(), [](const Output& o) { return o.status == "done"; });
    // An old report goes only when a figure was published and no new report took its place. If
    // nothing was published, the files it describes have not been replaced by this job.
    if (any_done && (!report || report->status != "done")) remove_stale_report();

    // With nothing published, the job takes over the error of its first output: `write_failed` for
    // `pdf` and `no_output` for `png` gives `write_failed`. An empty list gives `no_output`.
    if (!any_done) {
      std::string code = outs.empty() ? "no_output" : outs.front().error_code.value_or("no_output");
      Json params = outs.empty() ? Json::object() : outs.front().error_params;
      trace_fail(code);
      update([&](ExportJob& j) {
        j.error_code_ = code;
        j.error_params_ = params;
      });
      return "failed";
    }
    // One failed output or a failed report is enough: `pdf` done and `png` failed ends as
    // `partial`.
    if (first_failed != outs.end() || (report && report->status != "done")) {
      // A failed output has already marked the trace above, so what is usually left for this
      // branch is a failed report.
      if (!job->trace.failed_phase()) {
        if (report && report->status != "done")
          job->trace.fail("report", report->error_code.value_or("report_failed"));
        else
          trace_fail("partial");
      }
      return "partial";
    }
    return "done";
  }

  // Records the error but leaves `status_` alone; `run` sets the returned status only after it has
  // cleaned up.
  std::string failure(const std::string& code, const Json& params) {
    trace_fail(code);
    update([&](ExportJob& j) {
      j.error_code_ = code;
      j.error_params_ = params;
      j.error_recoverable_ = true;
    });
    return "failed";
  }

  // The exception of a run, as the job's terminal status.
  std::string on_exception(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Cancelled&) {
      // A cancelled job was never committed, so anything listed so far has no published file
      // behind it and is cleared.
      update([](ExportJob& j) {
        j.outputs_.clear();
        j.report_.reset();
      });
      job->trace.cancel(failing_phase());
      return "cancelled";
    } catch (const ExportRequestError& err) {
      return failure(err.code(), err.params());
    } catch (...) {
      // A full disk met in any step is the cause, whatever came of it next.
      if (auto full = diskfull::of(e)) return failure(diskfull::CODE, full->params());
      std::optional<std::pair<std::string, Json>> named;
      if (hooks.classify_error) {
        try {
          // A classifier that throws counts as having no answer, and the error falls through to
          // `export_failed`.
          named = hooks.classify_error(e);
        } catch (...) {
          named.reset();
        }
      }
      if (named) return failure(named->first, named->second.is_null() ? Json::object() : named->second);
      std::string text = exception_text(e);
      log::warning("export", "export %s failed: %s", job->id, text);
      return failure("export_failed", Json{{"error", cut(text, 400)}});
    }
  }

  // A fault outside the guarded steps still ends the job: failed, names
  // released, staging removed.
  void fail_outside_steps(std::exception_ptr e) {
    std::string text = exception_text(e);
    log::warning("export", "export %s failed outside its steps: %s", job->id, text);
    guard.reset();
    if (auto s = job->staging_dir()) remove_tree(*s);
    release_names();
    const auto full = diskfull::of(e);
    const std::string code = full ? diskfull::CODE : "export_failed";
    try {
      // Guarded like the `emit` below: on the detached thread of `run_async` an escaping exception
      // would end the process.
      trace_fail(code);
    } catch (...) {
    }
    update([&](ExportJob& j) {
      j.owner_lock_.reset();
      j.error_code_ = code;
      j.error_params_ = full ? full->params() : Json{{"error", cut(text, 400)}};
      j.error_recoverable_ = true;
      j.finished_at_ = now();
      j.phase_ = "failed";
      j.status_ = "failed";
    });
    try {
      emit();
    } catch (...) {
    }
  }

  void run() {
    const auto& r = job->request;
    update([&](ExportJob& j) {
      j.status_ = "running";
      j.started_at_ = now();
      // One step for each format, plus one each for the report and the script: `pdf` and `png`
      // with a report make 3.
      j.total_ = static_cast<int>(r.formats.size()) + (r.include_report ? 1 : 0) + (r.include_script ? 1 : 0);
      j.step_ = 0;
      j.phase_ = "preparing";
    });
    mark("prepare", Json{{"formats", r.formats.size()}});
    emit();

    std::error_code ec;
    core::makefolders::make(job->export_dir, ec);
    if (ec || !fs::is_directory(job->export_dir, ec)) {
      finish_early("failed", ec ? diskfull::code_for(ec.value(), "export_dir_unwritable") : "export_dir_unwritable",
                   Json{{"error", ec ? ec.message() : "not a folder"}});
      return;
    }
    // Must come before planning: a sweep can finish an interrupted publication, and the names it
    // fills have to count as existing when this job picks its own.
    sweep_stale_tmp_dirs(job->export_dir);

    try {
      plan_and_claim();
    } catch (const ExportRequestError& e) {
      finish_early("failed", e.code(), e.params());
      return;
    }
    if (plan.names.count("script")) update([&](ExportJob& j) { j.script_name_ = plan.names["script"]; });
    // A clash is an outcome, not an error: the names go into `conflicts_` and no error code is
    // set.
    if (!plan.clashes.empty()) {
      update([&](ExportJob& j) { j.conflicts_ = plan.clashes; });
      finish_early("conflict");
      return;
    }

    fs::path staging = job->export_dir / (std::string(STAGING_PREFIX) + job->id);
    try {
      // `create_directory` returns false for a folder that is already there; its contents would
      // not be this job's, so it is not shared.
      if (!fs::create_directory(staging)) throw std::runtime_error("the staging folder already exists");
      // The owner lock appears locked: made under a private name, locked,
      // then moved into place (the lock goes with the file). A sweep of
      // another export that found it created but not yet locked would take
      // this live folder for one left by a dead owner and remove it.
      const fs::path pending = staging / (std::string(OWNER_LOCK_NAME) + ".new");
      auto lock = core::FileLock::try_acquire(pending);
      if (!lock.locked()) throw std::runtime_error("the staging folder's owner lock is held");
      if (::rename(pending.c_str(), (staging / OWNER_LOCK_NAME).c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "the staging folder's owner lock");
      // From here the folder is protected twice: `staging_` puts it on the live list of sweeps in
      // this process, and the held lock shows other processes that its owner is alive.
      update([&](ExportJob& j) {
        j.staging_ = staging;
        j.owner_lock_ = std::move(lock);
      });
    } catch (const std::exception& e) {
      // `plan_and_claim` has already reserved the names, so this exit must give them back or they
      // would stay blocked.
      release_names();
      auto full = diskfull::of(e);
      finish_early("failed", full ? diskfull::CODE : "tmp_dir_failed",
                   full ? full->params() : Json{{"error", e.what()}});
      return;
    }

    std::string status;
    try {
      status = produce_and_publish(staging);
    } catch (...) {
      status = on_exception(std::current_exception());
    }
    guard.reset();
    // The export folder is synced before the staging folder goes, because until the renames are
    // durable the journal in there is what could repeat them after a power loss.
    sync_export_dir();
    remove_tree(staging);
    release_names();
    // The terminal status is set last, so whoever sees it finds the names free again and the
    // cleanup already attempted.
    update([&](ExportJob& j) {
      j.owner_lock_.reset();
      j.finished_at_ = now();
      j.phase_ = status;
      j.status_ = status;
    });
    emit();
  }
};

// ------------------------------------------------------------ diagnostics

namespace {

std::mutex& diag_mutex() {
  static std::mutex m;
  return m;
}
DiagnosticsHooks& diag_hooks() {
  static DiagnosticsHooks h;
  return h;
}

// The shape guards of the task diagnostics.
using taskdiag::clean;
using taskdiag::closed;
Json code_shape(const Json& v) { return taskdiag::code(v); }
Json ident_shape(const Json& v) { return taskdiag::ident(v); }
Json count_shape(const Json& v) { return taskdiag::count(v); }
Json number_shape(const Json& v) { return taskdiag::number(v); }
Json flag_shape(const Json& v) { return taskdiag::flag(v); }

std::vector<std::string> strings(const exportreq::FormatList& l) { return {l.begin(), l.end()}; }

Json stage_projection(const Json& trace) { return taskdiag::stages(trace, trace::PHASES); }

}  // namespace

void set_diagnostics_hooks(DiagnosticsHooks hooks) {
  std::lock_guard<std::mutex> lock(diag_mutex());
  diag_hooks() = std::move(hooks);
}

DiagnosticsHooks installed_diagnostics_hooks() {
  std::lock_guard<std::mutex> lock(diag_mutex());
  return diag_hooks();
}

// The terminal statuses are the execution trace's outcomes of an export.
const bool g_outcomes_registered = [] {
  // Runs once during static initialisation; the constant itself carries no information.
  exectrace::register_vocabulary("outcome", {"done", "partial", "failed", "cancelled", "conflict"});
  return true;
}();

void close_exec_trace(const ExportJob& job) {
  try {
    exectrace::observe_stage_trace(*job.exec_trace, job.trace.to_payload(), trace::PHASES, trace::OUTCOMES,
                                   std::nullopt, job.trace.started());
    const std::string status = job.status();
    exectrace::Opts end;
    end.attributes = Json{{"outcome", status}};
    // `done` and `conflict` both close the trace as OK; the `outcome` attribute keeps the exact
    // status.
    std::string end_status = exectrace::STATUS_OK;
    if (status == "partial" || status == "failed") {
      end_status = exectrace::STATUS_FAILED;
      // A `partial` job sets no error code of its own, so the status is used and the trace shows
      // `partial`.
      end.error_code = job.error_code().value_or(status);
    } else if (status == "cancelled") {
      end_status = exectrace::STATUS_CANCELLED;
    }
    job.exec_trace->finish(end_status, end);
  } catch (...) {
  }
}

void record_diagnostics(const ExportJob& job) {
  DiagnosticsHooks hooks;
  {
    std::lock_guard<std::mutex> lock(diag_mutex());
    // The hooks are copied under the lock and called outside it, so a slow recorder blocks nobody
    // and may itself install new hooks without a deadlock.
    hooks = diag_hooks();
  }
  if (!hooks.record) return;
  try {
    hooks.record(job, diagnostic_projection(job));
  } catch (...) {
  }
}

// Reduces a job to what diagnostics may hold: values from closed lists, codes, counts, times and
// flags. File names, the export folder, warning texts and error parameters are left out or only
// counted, and a field added here should keep to that. The shape guards are applied value by
// value, and `clean` goes over the whole result at the end.
Json diagnostic_projection(const ExportJob& job) {
  const auto& r = job.request;
  Json p = job.to_payload();
  std::vector<std::string> engine = strings(exportreq::ENGINE_FORMATS);
  Json formats = Json::array();
  for (const auto& f : r.formats) formats.push_back(closed(f, engine));
  Json request = Json{{"scope", closed(r.scope, strings(exportreq::SCOPES))},
                      {"formats", formats},
                      {"ppi", r.ppi ? count_shape(*r.ppi) : Json()},
                      {"background", closed(r.background, strings(exportreq::BACKGROUNDS))},
                      {"overwrite", closed(r.overwrite, strings(exportreq::OVERWRITE_POLICIES))},
                      {"validation_policy", closed(r.validation_policy, strings(exportreq::VALIDATION_POLICIES))},
                      {"include_report", r.include_report},
                      {"legacy_naming", r.legacy_naming},
                      {"acknowledged_count", r.acknowledged.size()},
                      {"inspection_mode", closed(r.inspection.mode, strings(exportreq::INSPECTION_MODES))}};
  std::vector<std::string> output_formats = engine;
  output_formats.push_back("script");
  output_formats.push_back("report");
  Json outputs = Json::array();
  auto outs = job.outputs();
  if (auto rep = job.report()) outs.push_back(*rep);
  for (const auto& o : outs) {
    Json px, mm;
    if (o.width_px && o.height_px && *o.width_px && *o.height_px)
      px = Json::array({count_shape(*o.width_px), count_shape(*o.height_px)});
    if (o.width_mm && o.height_mm && *o.width_mm != 0 && *o.height_mm != 0)
      mm = Json::array({number_shape(*o.width_mm), number_shape(*o.height_mm)});
    // The verdict is the only part of a manifest that is carried over; without a manifest object
    // it is null.
    Json verdict = o.manifest.is_object() ? code_shape(o.manifest.value("verdict", Json())) : Json();
    outputs.push_back(Json{{"format", closed(o.format, output_formats)},
                           {"status", closed(o.status, {"done", "failed"})},
                           {"error_code", o.error_code ? code_shape(*o.error_code) : Json()},
                           {"vector", o.vector},
                           {"replaced", o.replaced},
                           {"bytes", o.bytes ? count_shape(*o.bytes) : Json()},
                           {"px", px},
                           {"mm", mm},
                           {"inspection_verdict", verdict}});
  }
  Json error;
  // Error parameters can hold free text from an exception, so only the code and the flag are
  // taken.
  if (!p["error"].is_null())
    error = Json{{"code", code_shape(p["error"]["code"])}, {"recoverable", flag_shape(p["error"]["recoverable"])}};
  Json timing = p["timing"];
  Json out = Json{{"snapshot_version", 1},
                  {"kind", "export"},
                  {"attempt_id", ident_shape(job.id)},
                  {"outcome", closed(p["status"], STATUSES)},
                  {"target", {{"category", closed(r.scope, strings(exportreq::SCOPES))}}},
                  {"request", request},
                  {"stages", stage_projection(p["trace"])},
                  {"progress", {{"phase", ident_shape(p["progress"]["phase"])},
                                {"step", count_shape(p["progress"]["step"])},
                                {"total", count_shape(p["progress"]["total"])}}},
                  {"outputs", outputs},
                  {"warnings_count", job.warnings().size()},
                  {"conflicts_count", job.conflicts().size()},
                  {"error", error},
                  {"cancel_requested", job.cancelled()},
                  {"timing", {{"started_at", number_shape(timing["started_at"])},
                              {"finished_at", number_shape(timing["finished_at"])},
                              {"elapsed_ms", number_shape(timing["elapsed_ms"])}}}};
  return clean(out);
}

// ------------------------------------------------------------ operations

JobPtr prepare(const Json& body, const fs::path& export_dir, const exportreq::FormatList& allowed,
               std::optional<std::string> project_id) {
  // Done before the lock and before anything is registered, so a request that throws here leaves
  // the table as it was.
  ExportRequest request = exportreq::normalize(body, allowed);
  std::lock_guard<std::mutex> lock(module_mutex());
  // Expired jobs are dropped only when a new one is prepared; no timer does it, so an idle process
  // keeps them longer.
  sweep_jobs_locked(now());
  std::string id;
  do id = new_job_id();
  while (jobs().count(id));
  auto job = std::make_shared<ExportJob>(id, std::move(request), export_dir);
  job->project_id = std::move(project_id);
  if (job->project_id)
    job->exec_trace = exectrace::begin("export", {.task_ref = id, .scope = exectrace::scope_for(*job->project_id)});
  // The job is registered but not started; until `run` or `run_async` picks it up, `discard` can
  // take it back.
  jobs()[id] = job;
  return job;
}

// A preview that reserves nothing. It shows the plain names, without the numbers or time stamp
// that `plan_names_locked` may add, so the later run can choose differently. It does create the
// export folder if needed.
Json validate(const ExportJob& job) {
  const auto& r = job.request;
  Json names = Json::object();
  Json conflicts = Json::array();
  for (const auto& f : r.formats) {
    std::string name = exportreq::output_name(r.filename, f);
    names[f] = name;
    std::error_code ec;
    if (!r.legacy_naming && fs::exists(job.export_dir / name, ec)) conflicts.push_back(name);
  }
  bool writable = false;
  std::error_code ec;
  core::makefolders::make(job.export_dir, ec);
  if (!ec) {
    fs::path probe = job.export_dir / PROBE_NAME;
    // Creates a real file, since permission bits alone would not reveal a read-only mount. The
    // folder counts as writable only if the probe can also be removed.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      writable = ::unlink(probe.c_str()) == 0;
    }
  }
  return Json{{"conflicts", conflicts}, {"writable", writable}, {"ppi_applies", r.has_raster()}, {"names", names}};
}

// Shared by the synchronous and the background road, so on both an exception from the run ends up
// as a job status.
void run_to_end(const JobPtr& job, const RunHooks& hooks) {
  Runner runner{job, hooks, {}, {}};
  try {
    runner.run();
  } catch (...) {
    runner.fail_outside_steps(std::current_exception());
  }
}

Json run(const JobPtr& job, const RunHooks& hooks) {
  run_to_end(job, hooks);
  return job->to_payload();
}

void run_async(const JobPtr& job, RunHooks hooks) {
  // The thread keeps its own `JobPtr` and hooks, so the job lives until the run ends even if the
  // table and the caller let go of it.
  std::thread t([job, hooks = std::move(hooks)] { run_to_end(job, hooks); });
  // Linux allows 15 bytes for a thread name and rejects longer ones; `export-` takes 7, which
  // leaves the first 8 digits of the id.
  std::string name = ("export-" + job->id).substr(0, 15);
  pthread_setname_np(t.native_handle(), name.c_str());
  t.detach();
}

bool discard(const JobPtr& job) {
  std::lock_guard<std::mutex> lock(module_mutex());
  if (job->status() != "pending") return false;
  auto it = jobs().find(job->id);
  // The pointer is compared too, so another job registered under the same id is not erased.
  if (it == jobs().end() || it->second != job) return false;
  jobs().erase(it);
  return true;
}

bool cancel(const std::string& job_id) {
  // `get` has released the module lock by the time the commit mutex is taken, so this function
  // never holds both.
  JobPtr job = get(job_id);
  if (!job) return false;
  std::lock_guard<std::mutex> lock(job->commit_mu_);
  if (is_terminal(job->status()) || job->committed_) return false;
  // Only a request: true means it came before the commit point, and the job stops at its next
  // `check_cancelled`, not at once.
  job->cancel_flag_ = true;
  return true;
}

JobPtr get(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(module_mutex());
  auto it = jobs().find(job_id);
  return it == jobs().end() ? nullptr : it->second;
}

Json progress(const std::string& job_id) {
  if (auto job = get(job_id)) return job->to_payload();
  // An id that has expired or was never given out is answered with `unknown` instead of an error.
  return Json{{"job_id", job_id}, {"status", "unknown"}};
}

size_t sweep_stale_tmp_dirs(const fs::path& export_dir) {
  // Collected first, so that the folder is not changed while it is being iterated.
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(export_dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // `symlink_status` does not follow links, so a link with a staging name is never swept.
    if (is_staging_name(it->path().filename().string()) && fs::is_directory(fs::symlink_status(it->path(), e2)))
      candidates.push_back(it->path());
  }
  std::set<std::string> live;
  {
    // Folders of jobs in this process's table are skipped outright, without probing their locks.
    std::lock_guard<std::mutex> lock(module_mutex());
    for (const auto& [id, job] : jobs())
      if (auto s = job->staging_dir()) live.insert(s->lexically_normal().string());
  }
  size_t removed = 0;
  for (const auto& dir : candidates) {
    if (live.count(dir.lexically_normal().string()) || !owner_gone(dir)) continue;
    // Must come before `remove_tree`, which would otherwise delete committed files that had not
    // been moved yet.
    roll_forward(dir);
    remove_tree(dir);
    ++removed;
  }
  return removed;
}

std::vector<Produced> enforce_one_basis(std::vector<Produced> produced,
                                        const std::optional<std::string>& reference_sha256) {
  for (auto& p : produced) {
    // Failed items and items that state no basis pass through unchanged.
    if (!p.tmp_path || p.error_code || !p.basis) continue;
    // Both hashes must be known and equal. Against a reference `aa`, an item with `aa` stays,
    // while `bb` or no hash fails; without a reference, every item that states a basis fails.
    if (p.basis->source_sha256 && reference_sha256 && *p.basis->source_sha256 == *reference_sha256) continue;
    // Starting from an empty item drops the staged path and the manifest, so `seal_and_journal`
    // lists it as failed and never moves the file.
    Produced f;
    f.format = p.format;
    f.error_code = "export_basis_mismatch";
    f.error_params = Json{{"format", p.format}};
    p = f;
  }
  return produced;
}

Json snapshot() {
  std::lock_guard<std::mutex> lock(module_mutex());
  Json by = Json::object();
  for (const auto& [id, job] : jobs()) {
    std::string s = job->status();
    by[s] = by.value(s, 0) + 1;
  }
  return Json{{"count", jobs().size()}, {"by_status", by}};
}

void set_clock_offset(double seconds) { clock_offset = seconds; }

// A running job holds its own `JobPtr` and carries on, but its names are no longer reserved and
// its staging folder is protected only by the owner lock.
void clear_jobs() {
  std::lock_guard<std::mutex> lock(module_mutex());
  jobs().clear();
  reservations().clear();
}

}  // namespace quorvel::exportjob
