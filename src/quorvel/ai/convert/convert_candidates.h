// Convert candidates: what a conversion leaves for the user. A conversion
// that passed its checks is staged in its workspace
// (`cache/ai_convert/<sid>/`) as a record, `meta.json`, beside its SVG
// preview; the comparison view reads the record's status and the preview,
// and the user adopts the new script (created beside the original, never
// over anything) or discards it. The same record keeps a candidate held for
// a dependency decision, one whose packages were installed before a late
// stop, one whose resume failed, and, out of every route's reach, a failed
// attempt kept a few hours for diagnostics bundles.
//
// Records are replaced atomically and keep the fields they do not know; a
// reader that meets a file in use retries briefly. A candidate of another
// project answers exactly like a missing one. Adoption holds the source
// script's guard and, inside it, the guard of each name it tries; the
// create-only write decides between two creators. Discard and the resume
// job meet through the resume registry: a registered job is asked to stop
// instead of having its workspace removed under it.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/ai/convert/convert.h"
#include "quorvel/ai/tasks/tasks.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_convert {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* META_FILE = "meta.json";
inline constexpr const char* PREVIEW_FILE = "preview.svg";
constexpr int META_READ_RETRIES = 5;
constexpr double META_READ_RETRY_S = 0.02;
constexpr int RECENT_ATTEMPTS = 24;

inline constexpr const char* STATE_READY = "ready";
inline constexpr const char* STATE_ADOPTED = "adopted";
inline constexpr const char* STATE_AWAITING = "awaiting_dependencies";
inline constexpr const char* STATE_DEPS_INSTALLED = "deps_installed";
inline constexpr const char* STATE_RESUMING = "resuming";
inline constexpr const char* STATE_FAILED = "failed";
inline constexpr const char* STATE_FAILED_KEPT = "failed_kept";

// The project key every record must match: the resolved figures folder.
std::string project_key(const fs::path& project);
// ----------------------------------------------------------- the record

// The record of a file, or none: a file in use is retried
// META_READ_RETRIES times; any other error or text that is no JSON object
// is no record.
std::optional<Json> read_meta_file(const fs::path& file);
// Writes `meta.json` of the workspace atomically (non-ASCII kept, no NaN).
void write_record(const fs::path& workspace, const Json& record);
// The record with a new state and fields: every other field kept, an old
// `failure` dropped unless `fields` gives one; written atomically and
// answered.
Json write_state(const fs::path& workspace, Json record, const std::string& state, const Json& fields = Json::object());

struct Found {
  fs::path dir;
  Json record;
};
// The workspace and record of a session of the project. ConvertError
// convert_not_found (404: bad id, no folder, another project, a kept
// failed attempt) or convert_not_ready (409: no record yet).
Found load_meta(const std::string& sid, const std::string& project);

// --------------------------------------------------------------- staging

// Stages the candidate `ready` (the preview first, then the record);
// TaskError candidate_missing without target bytes, stage_failed when the
// file system refuses.
void stage(ConvertCandidate& cand);
// Stages `awaiting_dependencies` with the candidate's card.
void stage_hold(ConvertCandidate& cand);
// Stages `deps_installed`.
void stage_installed(ConvertCandidate& cand);
// Keeps a failed attempt's workspace for diagnostics (`failed_kept`, out of
// every route's reach); whether it is kept.
bool keep_failed(ConvertCandidate& cand);
// The end of a session: a resumed candidate is left to its resume job; a
// ready, held, late-installed or kept candidate stays; any other workspace
// is removed.
void release(ConvertCandidate& cand);

// ------------------------------------------------------ reading and acting

// The status map (never the script's text); a resume whose job is gone is
// settled first.
Json status(const std::string& sid, const std::string& project);
// The preview's bytes; convert_no_preview (404) without one.
std::string preview_svg(const std::string& sid, const std::string& project);
// {script, name}: the created script; the same answer again for an
// adopted candidate. ConvertError convert_not_ready, convert_source_changed,
// convert_candidate_changed, convert_context_changed,
// convert_outside_project, convert_write_failed, convert_name_exhausted.
Json adopt(const std::string& sid, const std::string& project);
// {ok: true}; an unknown session is ok too; a running resume job is asked
// to stop instead.
Json discard(const std::string& sid, const std::string& project);

// What a recent conversion of the project left for diagnostics bundles.
struct Attempt {
  std::string sid, script;
  bool failed = false;
  std::optional<fs::path> candidate;  // the agent's script, when it may be attached
};
std::vector<Attempt> recent_attempts(const std::string& project, double window_s = FAILED_RETENTION_S,
                                     int limit = RECENT_ATTEMPTS);

// -------------------------------------------------------- resume registry

// One resume job per candidate, registered before its thread starts and
// unregistered when it ends. Registration, a job's final staging with its
// unregistration, and the settling of a record whose job is gone hold the
// same lock.
using ResumeCancel = std::shared_ptr<ai_tasks::CancelEvent>;
std::mutex& resume_lock();
// The job's cancel event, or null; the caller holds resume_lock().
ResumeCancel resume_job_locked(const std::string& sid);
// A new cancel event for the session; convert_resume_busy (409) while a
// job is registered.
ResumeCancel register_resume(const std::string& sid);
void unregister_resume(const std::string& sid);
// The same; the caller holds resume_lock().
void unregister_resume_locked(const std::string& sid);
// A record that says `resuming` with no job of this process behind it is
// rolled back: to deps_installed with installed packages, else to
// awaiting_dependencies with a card, else to failed resume_interrupted.
// Answers the record to use.
Json settle_orphan_resume(const fs::path& workspace, const Json& record);

}  // namespace quorvel::ai_convert
