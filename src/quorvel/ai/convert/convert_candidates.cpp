/*
 * Keeps the result of a conversion as a JSON record in its workspace and moves that record from
 * state to state until the result is adopted, discarded or dropped. The staging calls merge new
 * fields into the record on disk, and release() then decides from flags on the candidate whether
 * the workspace stays. Later requests start from a session id and a project key: load_meta()
 * checks both against the record, and status, preview, adopt and discard build on what it finds.
 * Resume jobs live in a map in memory guarded by resume_lock(), so a record that says `resuming`
 * is believed only while its job is registered there.
 */
#include "quorvel/ai/convert/convert_candidates.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/inputs/scriptlock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <typeinfo>
#include <thread>

namespace quorvel::ai_convert {

namespace {

const char* const CANDIDATE_LOG = "quorvel.ai_convert";

// Wall-clock seconds since the epoch, because these times are written to records and compared by
// later runs; a steady clock could not be compared across restarts.
double record_now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Uses lstat, so a link is judged as a link and refused even when it points to a regular file. A
// missing or unreadable path also answers false.
bool is_regular_no_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_no_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bytes of a regular file read without following a link at its name.
std::optional<std::string> read_no_link(const fs::path& p) {
  if (!is_regular_no_link(p)) return std::nullopt;
  return atomicio::try_read_file(p);
}

// The script's folder inside the project ("" at the top).
std::string folder_of(const std::string& script_rel) {
  // "figs/a/plot.R" gives "figs/a"; "plot.R" gives "", which join_rel() turns into a bare name
  // without a leading slash.
  const std::string parent = fs::path(script_rel).parent_path().generic_string();
  return parent == "." ? std::string() : parent;
}

std::string join_rel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The names of the adoption rule, in order.
std::vector<std::string> rule_names(const std::string& script_rel, const std::string& target_name) {
  // For "figs/plot.R" and "plot_matplotlib.py" the list is figs/plot_matplotlib.py,
  // figs/plot_matplotlib_2.py and so on up to figs/plot_matplotlib_99.py. The plain name counts as
  // number one, so there are 99 names in all.
  const std::string folder = folder_of(script_rel);
  const std::string stem = fs::path(target_name).stem().string();
  std::vector<std::string> names;
  names.push_back(join_rel(folder, stem + ".py"));
  for (int n = 2; n <= MAX_NUMBERED; ++n) names.push_back(join_rel(folder, stem + "_" + std::to_string(n) + ".py"));
  return names;
}

bool inside_project(const fs::path& project, const std::string& rel) {
  return envpaths::contained_path(project, rel).has_value();
}

// Callers must hold resume_lock() for as long as they use the returned map or an iterator into it.
std::map<std::string, ResumeCancel>& resume_jobs() {
  static std::map<std::string, ResumeCancel> jobs;
  return jobs;
}

// A missing, non-integer or zero mode answers false, and adopt() then leaves the permissions the
// new file was created with.
bool positive_mode(const Json& v) {
  return v.is_number_integer() && !v.is_boolean() && v.get<long long>() > 0;
}

}  // namespace

// Records store this text and load_meta() compares it exactly, so callers must pass the key
// itself, not another spelling of the same folder. When the path cannot be resolved, the absolute
// path serves as the key.
std::string project_key(const fs::path& project) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(project, ec);
  return (ec ? fs::absolute(project) : p).string();
}

// ----------------------------------------------------------- the record

std::optional<Json> read_meta_file(const fs::path& file) {
  // Only a permission error is taken as a file in use. With 5 attempts and a pause of 0.02 s
  // between them, the pauses add up to about 0.08 s before the answer is no record. Bad JSON
  // returns at once, since reading it again is not expected to help.
  for (int attempt = 1; attempt <= META_READ_RETRIES; ++attempt) {
    try {
      const std::string text = atomicio::read_file(file);
      auto parsed = core::try_parse_json(text);
      if (!parsed || !parsed->is_object()) return std::nullopt;
      return parsed;
    } catch (const std::system_error& e) {
      const bool in_use = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
      if (!in_use || attempt == META_READ_RETRIES) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::duration<double>(META_READ_RETRY_S));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void write_record(const fs::path& workspace, const Json& record) {
  atomicio::write_json(workspace / META_FILE, record);
}

Json write_state(const fs::path& workspace, Json record, const std::string& state, const Json& fields) {
  if (!record.is_object()) record = Json::object();
  // The old failure goes before `fields` is merged, so a failure given by the caller survives. The
  // merge also runs after the state is set, which means a "state" key in `fields` would win over
  // the argument.
  record.erase("failure");
  record["state"] = state;
  for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  write_record(workspace, record);
  return record;
}

Found load_meta(const std::string& sid, const std::string& project) {
  // The id is checked before it becomes part of a path, so text such as ".." never reaches the
  // file system.
  if (!valid_sid(sid)) throw ConvertError("convert_not_found", 404);
  const fs::path dir = convert_root() / sid;
  if (!is_dir_no_link(dir)) throw ConvertError("convert_not_found", 404);
  {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(dir, ec);
    const fs::path root = fs::weakly_canonical(convert_root(), ec);
    // The resolved folder must sit directly under the resolved conversion root; a folder that
    // leads elsewhere is answered as not found.
    if (ec || real.parent_path() != root) throw ConvertError("convert_not_found", 404);
  }
  auto record = read_meta_file(dir / META_FILE);
  // A folder without a readable record answers 409 rather than 404, because the workspace exists
  // but nothing has been staged in it yet.
  if (!record) throw ConvertError("convert_not_ready", 409);
  if (core::json_str(*record, "sid") != sid || core::json_str(*record, "project") != project)
    throw ConvertError("convert_not_found", 404);
  if (core::json_str(*record, "state") == STATE_FAILED_KEPT) throw ConvertError("convert_not_found", 404);
  return {dir, std::move(*record)};
}

// --------------------------------------------------------------- staging

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The fields every record holds.
Json base_record(const ConvertCandidate& c, const std::string& state) {
  // Two hashes here are checked again by adopt(): base_sha256 against the source script and
  // candidate_sha256 against the new script in the workspace. Without new_bytes the latter would
  // be the hash of empty text, so the staging functions make sure the bytes are present first.
  return Json{{"sid", c.sid},
              {"state", state},
              {"project", project_key(c.project_root)},
              {"script_rel", c.script_rel},
              {"base_sha256", c.base_sha256},
              {"base_mode", c.base_mode},
              {"candidate_sha256", core::sha256_hex(c.new_bytes.value_or(""))},
              {"target_name", c.target_name()},
              {"library", opt_text(c.library)},
              {"source_language", c.source_language},
              {"context", c.context},
              {"installed", c.dep.installed},
              {"original_rel", opt_text(c.original_rel)}};
}

Json held_record(const ConvertCandidate& c, const std::string& state) {
  Json rec = base_record(c, state);
  rec["reference_name"] = opt_text(c.reference_name);
  const Json& ai = core::json_at(c.extras, "ai");
  // Added only when it is an object. As put_record() merges over the disk record, leaving the key
  // out keeps an earlier value, whereas writing null would erase it.
  if (ai.is_object()) rec["ai"] = ai;
  rec["project_before"] = c.project_before;
  return rec;
}

// Over the record on disk: a changed state keeps every other field and
// drops an old failure.
void put_record(const ConvertCandidate& c, Json fresh, std::initializer_list<const char*> drop = {}) {
  // Starts from the disk record, or from an empty one if none can be read, then removes `failure`
  // and the keys in `drop`, and lets `fresh` override the rest. `created` is set anew on each
  // staging, so the age counts from the latest one.
  Json rec = read_meta_file(c.dir / META_FILE).value_or(Json::object());
  rec.erase("failure");
  for (const char* k : drop) rec.erase(k);
  for (auto it = fresh.begin(); it != fresh.end(); ++it) rec[it.key()] = it.value();
  rec["created"] = record_now_s();
  write_record(c.dir, rec);
}

[[noreturn]] void stage_failed(const std::exception& e) {
  // Carries only the dynamic type name of the exception, not its message text.
  throw ai_tasks::TaskError("stage_failed", typeid(e).name());
}

}  // namespace

void stage(ConvertCandidate& c) {
  if (!c.new_bytes) throw ai_tasks::TaskError("candidate_missing", c.target_name());
  Json rec = base_record(c, STATE_READY);
  rec["comparison"] = c.comparison;
  rec["has_preview"] = c.preview_svg.has_value();
  try {
    // The preview is written before the record that announces it, so a failure here leaves no new
    // record claiming a preview that was not stored.
    if (c.preview_svg) atomicio::write_bytes(c.dir / PREVIEW_FILE, *c.preview_svg);
    put_record(c, rec);
  } catch (const std::exception& e) {
    stage_failed(e);
  }
  // Set only after both writes succeeded, because release() keeps the workspace on the strength of
  // this flag.
  c.ready = true;
}

// Needs both the script's bytes and a dependency card. The record also takes the reference name
// and the earlier project state from held_record(), beyond what a ready candidate stores.
void stage_hold(ConvertCandidate& c) {
  if (!c.new_bytes || !c.hold.is_object()) throw ai_tasks::TaskError("candidate_missing", c.target_name());
  Json rec = held_record(c, STATE_AWAITING);
  rec["dependency_card"] = c.hold;
  try {
    put_record(c, rec);
  } catch (const std::exception& e) {
    stage_failed(e);
  }
}

// Does not set late_installed; release() reads that flag separately to decide whether the
// workspace stays.
void stage_installed(ConvertCandidate& c) {
  if (!c.new_bytes) throw ai_tasks::TaskError("candidate_missing", c.target_name());
  try {
    put_record(c, held_record(c, STATE_DEPS_INSTALLED));
  } catch (const std::exception& e) {
    stage_failed(e);
  }
}

// Each false return leaves kept_failed unset, so release() removes the workspace unless another
// flag holds it.
bool keep_failed(ConvertCandidate& c) {
  const fs::path target = c.target();
  if (!is_regular_no_link(target)) return false;
  // The bytes must be loaded before held_record() runs, as it hashes them for candidate_sha256. A
  // run that failed early may have left the script on disk only.
  if (!c.new_bytes) {
    auto bytes = atomicio::try_read_file(target);
    if (!bytes) return false;
    c.new_bytes = *bytes;
  }
  // Redirected project output is not kept with a failed attempt; if it cannot be cleared, the
  // attempt is not kept at all.
  if (!clear_redirect_area(c.dir)) return false;
  Json rec = held_record(c, STATE_FAILED_KEPT);
  rec.erase("context");
  rec.erase("project_before");
  rec["failed_kept_at"] = record_now_s();
  try {
    // The two keys are erased from the new fields and also named as drops. Without the drops,
    // values from an earlier record on disk would survive the merge.
    put_record(c, rec, {"context", "project_before"});
  } catch (const std::exception& e) {
    log::warning(CANDIDATE_LOG, "失败的转换尝试未能保留: %s", typeid(e).name());
    return false;
  }
  c.kept_failed = true;
  return true;
}

void release(ConvertCandidate& c) {
  if (core::json_bool(c.extras, "resume")) return;
  if (c.ready || c.hold.is_object() || c.late_installed || c.kept_failed) return;
  remove_dir(c.dir);
}

// ------------------------------------------------------ reading and acting

Json status(const std::string& sid, const std::string& project) {
  Found f = load_meta(sid, project);
  // Settling may rewrite the record, so everything below reads the settled copy and not the one
  // load_meta() returned.
  const Json rec = settle_orphan_resume(f.dir, f.record);
  const std::string state = core::json_str(rec, "state");
  const std::string script_rel = core::json_str(rec, "script_rel");
  const std::string target_name = core::json_str(rec, "target_name");
  auto or_null = [&](const char* key) {
    const Json& v = core::json_at(rec, key);
    return v.is_null() ? Json(nullptr) : v;
  };
  Json installed = core::json_at(rec, "installed");
  if (!installed.is_array()) installed = Json::array();
  const std::string lang = core::json_str(rec, "source_language");
  Json adds = Json::array();
  // The name is only a forecast, worked out for a ready candidate. Adoption tries the names again
  // itself and may end on a later one if a file appears in between.
  if (state == STATE_READY)
    for (const auto& n : adopt_names(fs::path(project), script_rel, target_name)) adds.push_back(n);
  const bool preview = core::json_bool(rec, "has_preview") && is_regular_no_link(f.dir / PREVIEW_FILE);
  const Json& adopted = core::json_at(rec, "adopted_script");
  // The dependency card and the failure are shown only in their own states. Merged records can
  // still hold a card from an earlier state, and it must not surface once the candidate has moved
  // on.
  return Json{{"session", sid},
              {"state", state},
              {"script", script_rel},
              {"target_name", target_name},
              {"library", or_null("library")},
              {"source_language", lang.empty() ? std::string("python") : lang},
              {"installed", installed},
              {"comparison", or_null("comparison")},
              {"has_preview", preview},
              {"adopted_script", adopted.is_string() ? adopted : Json(nullptr)},
              {"adopt_adds", adds},
              {"dependency_card", state == STATE_AWAITING ? or_null("dependency_card") : Json(nullptr)},
              {"failure", state == STATE_FAILED ? or_null("failure") : Json(nullptr)}};
}

std::string preview_svg(const std::string& sid, const std::string& project) {
  Found f = load_meta(sid, project);
  const fs::path file = f.dir / PREVIEW_FILE;
  // Both the record's flag and a regular file on disk are required; either one missing gives the
  // same 404.
  if (!core::json_bool(f.record, "has_preview")) throw ConvertError("convert_no_preview", 404);
  auto bytes = read_no_link(file);
  if (!bytes) throw ConvertError("convert_no_preview", 404);
  return *bytes;
}

Json adopt(const std::string& sid, const std::string& project) {
  Found f = load_meta(sid, project);
  Json rec = f.record;
  const std::string state = core::json_str(rec, "state");
  const Json& adopted = core::json_at(rec, "adopted_script");
  // Repeating a recorded adoption returns the first result before any lock or check, so a retry
  // does not create a second, numbered copy.
  if (state == STATE_ADOPTED && adopted.is_string() && !adopted.get<std::string>().empty()) {
    const std::string rel = adopted.get<std::string>();
    return Json{{"script", rel}, {"name", fs::path(rel).filename().string()}};
  }
  if (state != STATE_READY) throw ConvertError("convert_not_ready", 409);

  const fs::path root(project);
  const std::string script_rel = core::json_str(rec, "script_rel");
  const std::string target_name = core::json_str(rec, "target_name");
  const fs::path script_path = root / script_rel;
  // Taken before the source is hashed and held until return, so code that honours the same guard
  // cannot change the script between the check and the creation.
  scriptlock::ScriptGuard source_guard(script_path);

  const auto source = atomicio::try_read_file(script_path);
  // A script that cannot be read and one whose bytes differ from those converted give the same
  // code.
  if (!source || core::sha256_hex(*source) != core::json_str(rec, "base_sha256"))
    throw ConvertError("convert_source_changed", 409);
  // A target name with a folder part never names the workspace's file.
  if (target_name.empty() || target_name.find('/') != std::string::npos || target_name == "." || target_name == "..")
    throw ConvertError("convert_source_changed", 409);
  // Read once: the bytes hashed here are the very bytes written into the project below, so a later
  // change in the workspace has no effect on the adopted script.
  const auto bytes = read_no_link(f.dir / target_name);
  if (!bytes) throw ConvertError("convert_source_changed", 409);
  if (core::sha256_hex(*bytes) != core::json_str(rec, "candidate_sha256"))
    throw ConvertError("convert_candidate_changed", 409);
  const Json& context = core::json_at(rec, "context");
  // A record without a context skips this check; otherwise the project must still match what was
  // recorded when the agent worked.
  if (!context.is_null() && !convertcontext::unchanged(root, context, f.dir))
    throw ConvertError("convert_context_changed", 409);

  for (const std::string& rel : rule_names(script_rel, target_name)) {
    // The source's own path is passed over; its guard is already held by source_guard.
    if (rel == script_rel) continue;
    if (!inside_project(root, rel)) throw ConvertError("convert_outside_project", 409);
    const fs::path dest = root / rel;
    try {
      scriptlock::ScriptGuard name_guard(dest);
      // Creation itself reports a taken name, so no separate existence test is needed. If
      // plot_matplotlib.py exists, AlreadyExists moves the loop on to plot_matplotlib_2.py; any
      // other error ends the adoption.
      scriptlock::create_script(dest, *bytes);
    } catch (const scriptlock::AlreadyExists&) {
      continue;
    } catch (const std::exception& e) {
      log::warning(CANDIDATE_LOG, "转换结果写入项目失败: %s", e.what());
      throw ConvertError("convert_write_failed", 500);
    }
    const Json& mode = core::json_at(rec, "base_mode");
    // Only the nine permission bits are carried over: 0755 stays 0755, and a stored 04755 would
    // also become 0755. An error is ignored, as the script has already been created.
    if (positive_mode(mode)) {
      std::error_code ec;
      fs::permissions(dest, static_cast<fs::perms>(mode.get<long long>() & 0777), fs::perm_options::replace, ec);
    }
    try {
      write_state(f.dir, rec, STATE_ADOPTED, Json{{"adopted_script", rel}});
    } catch (const std::exception& e) {
      // Logged and not thrown, because the script is already in the project and the caller needs
      // its name.
      log::warning(CANDIDATE_LOG, "转换候选记录未能更新: %s", e.what());
    }
    return Json{{"script", rel}, {"name", fs::path(rel).filename().string()}};
  }
  throw ConvertError("convert_name_exhausted", 409);
}

Json discard(const std::string& sid, const std::string& project) {
  Found f;
  try {
    f = load_meta(sid, project);
  } catch (const ConvertError& e) {
    // An unknown session counts as discarded, which makes repeated calls harmless. A workspace
    // without a readable record still raises convert_not_ready.
    if (e.code == "convert_not_found") return Json{{"ok", true}};
    throw;
  }
  {
    std::lock_guard<std::mutex> g(resume_lock());
    // A registered job may still be using the folder, so it is only signalled and the workspace is
    // left in place by this call.
    if (auto job = resume_job_locked(sid)) {
      job->set();
      return Json{{"ok", true}};
    }
  }
  remove_dir(f.dir);
  return Json{{"ok", true}};
}

std::vector<Attempt> recent_attempts(const std::string& project, double window_s, int limit) {
  // History is queried in milliseconds: a window of 21600 s reaches back 21,600,000 ms.
  const long long since_ms = static_cast<long long>((record_now_s() - window_s) * 1000.0);
  const Json rows = ai_history::recent_task_rows(project, TASK_TYPE, since_ms, limit);
  std::vector<Attempt> out;
  if (!rows.is_array()) return out;
  const double now = record_now_s();
  for (const Json& row : rows) {
    const std::string sid = core::json_str(row, "id");
    const std::string script = core::json_str(row, "script");
    if (!valid_sid(sid) || script.empty()) continue;
    const std::string outcome = core::json_str(row, "outcome");
    const std::string row_status = core::json_str(row, "status");
    Attempt a;
    a.sid = sid;
    a.script = script;
    // Anything not completed or cancelled counts as failed, including a row with an empty outcome.
    a.failed = outcome != "completed" && outcome != "cancelled" && row_status != "cancelled";
    const fs::path dir = convert_root() / sid;
    if (is_dir_no_link(dir)) {
      // Reads the record directly because load_meta() answers 404 for kept failed attempts, which
      // are wanted here.
      auto rec = read_meta_file(dir / META_FILE);
      if (rec && core::json_str(*rec, "sid") == sid && core::json_str(*rec, "project") == project &&
          core::json_at(*rec, "adopted_script").is_null()) {
        bool expired = false;
        if (core::json_str(*rec, "state") == STATE_FAILED_KEPT) {
          const Json& at = core::json_at(*rec, "failed_kept_at");
          // A missing time counts as expired. An attempt kept at 1000 is expired at 22700, as
          // 21700 exceeds 21600.
          expired = !at.is_number() || now - at.get<double>() > FAILED_RETENTION_S;
        }
        const Json& name = core::json_at(*rec, "target_name");
        if (!expired && name.is_string()) {
          const std::string n = name.get<std::string>();
          const bool py = n.size() > 3 && core::to_lower_ascii(n.substr(n.size() - 3)) == ".py";
          // The name comes from the record, so it must be a plain .py file name without separators
          // before it is joined to the folder.
          if (py && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\\') == std::string::npos &&
              is_regular_no_link(dir / n))
            a.candidate = dir / n;
        }
      }
    }
    // The attempt is listed even when its workspace is gone or its script may not be attached;
    // `candidate` is then empty.
    out.push_back(std::move(a));
  }
  return out;
}

// -------------------------------------------------------- resume registry

std::mutex& resume_lock() {
  // Not recursive: code that already holds it must use the `_locked` functions and must not call
  // register_resume(), unregister_resume() or settle_orphan_resume().
  static std::mutex mu;
  return mu;
}

ResumeCancel resume_job_locked(const std::string& sid) {
  auto& jobs = resume_jobs();
  auto it = jobs.find(sid);
  return it == jobs.end() ? nullptr : it->second;
}

ResumeCancel register_resume(const std::string& sid) {
  std::lock_guard<std::mutex> g(resume_lock());
  auto& jobs = resume_jobs();
  // Test and insertion happen under one lock, so of two simultaneous requests for a session
  // exactly one gets the job.
  if (jobs.count(sid)) throw ConvertError("convert_resume_busy", 409);
  auto cancel = std::make_shared<ai_tasks::CancelEvent>();
  jobs[sid] = cancel;
  return cancel;
}

void unregister_resume(const std::string& sid) {
  std::lock_guard<std::mutex> g(resume_lock());
  unregister_resume_locked(sid);
}

void unregister_resume_locked(const std::string& sid) { resume_jobs().erase(sid); }

Json settle_orphan_resume(const fs::path& workspace, const Json& record) {
  // Records in other states leave without touching the lock.
  if (core::json_str(record, "state") != STATE_RESUMING) return record;
  std::lock_guard<std::mutex> g(resume_lock());
  if (resume_job_locked(core::json_str(record, "sid"))) return record;
  // Read again under the lock, since the job may have staged its result and unregistered after the
  // caller read its copy. Rolling back from that older copy would overwrite the result.
  auto fresh = read_meta_file(workspace / META_FILE);
  if (!fresh) fresh = record;
  if (core::json_str(*fresh, "state") != STATE_RESUMING) return *fresh;
  const Json& installed = core::json_at(*fresh, "installed");
  try {
    // Installed packages are tested first: a record holding both packages and a card goes to
    // deps_installed, so the user is not asked again about packages already present.
    if (installed.is_array() && !installed.empty()) return write_state(workspace, *fresh, STATE_DEPS_INSTALLED);
    if (core::json_at(*fresh, "dependency_card").is_object())
      return write_state(workspace, *fresh, STATE_AWAITING);
    return write_state(workspace, *fresh, STATE_FAILED, Json{{"failure", Json{{"reason", "resume_interrupted"}}}});
  } catch (const std::exception& e) {
    log::warning(CANDIDATE_LOG, "中断的续跑记录未能回退: %s", e.what());
  }
  // After a failed write the disk is asked once more, and the copy read under the lock is the last
  // resort.
  auto again = read_meta_file(workspace / META_FILE);
  return again ? *again : *fresh;
}

}  // namespace quorvel::ai_convert
