// What follows an AI edit session: its public view (also after a restart),
// the catch-up feed, the revert to the snapshot with its version check, the
// undoable-edit test, and the cancel, local or handed to the owning engine
// through a cancel intent that its heartbeat loop executes.
#include "quorvel/ai/sessions/bridge.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/unidiff.h"
#include "quorvel/ai/agents/agenterror.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/sessions/sessiontrace.h"
#include "quorvel/inputs/scriptlock.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace quorvel::ai_bridge {

using agenterror::AgentError;
using detail::Session;
using detail::SessionPtr;
namespace fs = std::filesystem;

namespace {

const char* OUTCOME_LOG = "quorvel.ai";

Json view_of(const Json& source) {
  Json out = Json::object();
  for (auto k : SESSION_DTO_KEYS) {
    const std::string key(k);
    if (source.contains(key)) out[key] = source[key];
  }
  return out;
}

// The engine's notes on a session whose change is not known (its script
// could not be read), or cannot be told from the user's.
void note_unknown_change(Json& r, const std::string& diff) {
  if (diff.empty()) {
    r["note"] = "读不到脚本，还不知道这次会话改没改它；能读到时会再看";
    r["note_key"] = "change_unknown";
  } else {
    r["note"] = "脚本在会话期间变了，但分不清是 AI 还是你改的";
    r["note_key"] = "change_unattributed";
  }
}

Json memory_record(const Session& s) {
  std::lock_guard<std::mutex> g(s.mu);
  std::error_code ec;
  Json r{{"id", s.id},
         {"agent", s.agent},
         {"provider", s.agent},
         {"script", s.script},
         {"prompt", s.prompt},
         {"status", s.status},
         {"final", s.final},
         {"changed", detail::changed_value(s)},
         {"diff", s.diff},
         {"transcript", s.transcript},
         {"refresh", s.refresh},
         {"model", s.model ? Json(*s.model) : Json(nullptr)},
         {"effort", s.effort ? Json(*s.effort) : Json(nullptr)},
         {"scope", core::json_at(s.context, "scope")},
         {"target", core::json_at(s.context, "target")},
         {"started", s.started},
         {"started_ms", static_cast<long long>(s.started * 1000)},
         {"ended_ms", s.ended_ms ? Json(*s.ended_ms) : Json(nullptr)},
         {"error", s.error ? Json(*s.error) : Json(nullptr)},
         {"client_request_id", s.client_request_id ? Json(*s.client_request_id) : Json(nullptr)},
         {"revert_available", !s.snapshot.empty() && fs::exists(s.snapshot, ec)},
         {"rev", s.rev ? Json(*s.rev) : Json(nullptr)}};
  if (s.task.is_object()) r["task"] = s.task;
  if (s.final && s.change_unknown) note_unknown_change(r, s.diff);
  return r;
}

// A session of this engine that ended without knowing its change takes
// what the history has settled since (the script can be read again): the
// change, its diff and the digest a revert checks against.
// The view stays the session's own while the history cannot be read.
void take_settled_change(Session& s) {
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.final || !s.change_unknown || !s.diff.empty()) return;
  }
  std::optional<Json> row;
  try {
    row = ai_history::get(s.id);
    if (row && core::json_at(*row, "changed").is_null() && core::json_str(*row, "diff").empty()) {
      ai_history::reap_dead_owners(core::json_str(*row, "project"));
      row = ai_history::get(s.id);
    }
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的改动还没能从历史库读到: %s", s.id, std::string(e.what()));
    return;
  }
  if (!row) return;
  const Json& changed = core::json_at(*row, "changed");
  const std::string diff = core::json_str(*row, "diff");
  const std::string after = core::json_str(detail::read_sidecar(s.id), "after_sha256");
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.change_unknown) return;
  s.diff = diff;
  if (changed.is_boolean()) {
    s.change_unknown = false;
    s.changed = changed.get<bool>();
    if (!after.empty()) s.after_sha256 = after;
  }
}

bool history_final(const Json& row) {
  if (!core::json_at(row, "ended_ms").is_null()) return true;
  const std::string status = core::json_str(row, "status");
  if (status == "cancelled" || status == "interrupted") return !ai_history::row_owner_alive(row);
  for (const char* f : {"done", "failed", "timeout", "interrupted"})
    if (status == f) return true;
  return false;
}

bool has_cancel_request(const Json& row) {
  const Json& v = core::json_at(row, "cancel_requested_ms");
  return !v.is_null();
}

// The session's project root; an old sidecar without one gives the
// script's ancestor as many levels up as the relative path has parts.
fs::path project_of(const Json& rec) {
  const std::string project = core::json_str(rec, "project");
  if (!project.empty()) return project;
  const fs::path script_path = core::json_str(rec, "script_path");
  const fs::path rel = core::json_str(rec, "script");
  fs::path root = script_path;
  size_t parts = 0;
  for (const auto& p : rel) {
    static_cast<void>(p);
    ++parts;
  }
  for (size_t i = 0; i < parts && root.has_parent_path(); ++i) root = root.parent_path();
  return parts ? root : script_path.parent_path();
}

// The script inside the project after resolving links, or nothing.
std::optional<fs::path> contained(const fs::path& root, const fs::path& script_path) {
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(script_path, ec);
  if (ec) return std::nullopt;
  const fs::path rel = real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return real;
}

std::mutex g_intent_mu;
std::set<std::string> g_executing;

std::mutex g_loop_mu;
std::thread g_loop;
std::atomic<bool> g_loop_stop{false};
std::shared_ptr<std::condition_variable> g_loop_cv = std::make_shared<std::condition_variable>();

}  // namespace

namespace detail {

bool cancel_local(Session& s) {
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.status != "running") return false;
  }
  if (s.task_run && !ai_tasks::cancel(s.task_run->task_id)) return false;
  terminate(s);
  sessiontrace::note_cancel(*s.trace);
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.status == "running") s.status = "cancelled";
  }
  try {
    ai_history::update_status(s.id, "cancelled");
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的取消写不进历史库: %s", s.id, std::string(e.what()));
  }
  return true;
}

bool execute_cancel_intent(const std::string& sid) {
  {
    std::lock_guard<std::mutex> g(g_intent_mu);
    if (g_executing.count(sid)) return false;
    g_executing.insert(sid);
  }
  bool executed = false;
  try {
    auto s = find(sid);
    if (s && ai_history::pending_cancel(sid)) {
      const bool ok = cancel_local(*s);
      ai_history::record_cancel_result(sid, ok ? "ok" : "refused_committing");
      executed = true;
    }
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "跨进程取消执行失败: %s", std::string(e.what()));
  }
  std::lock_guard<std::mutex> g(g_intent_mu);
  g_executing.erase(sid);
  return executed;
}

}  // namespace detail

std::optional<Json> get(const std::string& sid) {
  if (auto s = detail::find(sid)) {
    take_settled_change(*s);
    return view_of(memory_record(*s));
  }
  const Json side = detail::read_sidecar(sid);
  std::optional<Json> row = ai_history::get(sid);
  // An open row may belong to a dead owner; a change not known yet may be
  // told now that the script can be read.
  if (row && (core::json_at(*row, "ended_ms").is_null() || core::json_at(*row, "changed").is_null())) {
    ai_history::reap_dead_owners(core::json_str(*row, "project"));
    row = ai_history::get(sid);
  }
  std::error_code ec;
  if (!side.is_object()) {
    if (!row) return std::nullopt;
    Json r = *row;
    r["final"] = history_final(*row);
    r["cancel_requested"] = has_cancel_request(*row);
    r["note"] = "改前快照已清理，记录来自历史库";
    r["note_key"] = "pruned_snapshot";
    r.erase("task");
    return view_of(r);
  }
  if (row) {
    Json r = side;
    r["provider"] = core::json_at(*row, "provider");
    for (const char* k : {"status", "transcript", "diff", "changed", "refresh", "error", "ended_ms", "started_ms",
                          "pinned", "rev", "scope", "target"})
      if (row->contains(k)) r[k] = (*row)[k];
    r["final"] = history_final(*row);
    r["cancel_requested"] = has_cancel_request(*row);
    const std::string snap = core::json_str(*row, "snapshot_path");
    r["revert_available"] = !snap.empty() && fs::exists(snap, ec);
    r["note"] = "后端已重启，记录来自历史库";
    r["note_key"] = "restarted";
    if (core::json_at(*row, "changed").is_null()) note_unknown_change(r, core::json_str(*row, "diff"));
    return view_of(r);
  }
  Json r = side;
  r["status"] = "interrupted";
  r["transcript"] = Json::array();
  r["diff"] = "";
  r["changed"] = nullptr;
  r["final"] = true;
  if (!r.contains("ended_ms")) r["ended_ms"] = core::now_ms();
  r["note"] = "后端已重启，仅可回滚";
  r["note_key"] = "revert_only";
  return view_of(r);
}

Json changes(const std::string& project, long long since) {
  ai_history::reap_dead_owners(project);
  const Json page = ai_history::changes_since(project, since);
  Json sessions = Json::array();
  for (const auto& row : core::json_at(page, "rows")) {
    Json e = row;
    const std::string id = core::json_str(row, "id");
    if (auto s = detail::find(id)) {
      std::lock_guard<std::mutex> g(s->mu);
      e["final"] = s->final;
    } else {
      e["final"] = history_final(row);
    }
    const Json& changed = core::json_at(row, "changed");
    e["changed"] = changed.is_number_integer() && changed.get<long long>() == ai_history::CHANGE_UNKNOWN
                       ? Json(nullptr)
                       : Json(core::truthy(changed));
    e["cancel_requested"] = has_cancel_request(row) || core::truthy(core::json_at(row, "cancel_requested"));
    Json out = Json::object();
    for (auto k : CHANGE_DTO_KEYS) {
      const std::string key(k);
      if (e.contains(key)) out[key] = e[key];
    }
    sessions.push_back(out);
  }
  return Json{{"head", core::json_at(page, "head")}, {"more", core::json_bool(page, "more")}, {"sessions", sessions}};
}

Json revert(const std::string& sid, bool confirm_unverified) {
  Json rec;
  auto s = detail::find(sid);
  if (s) {
    take_settled_change(*s);
    std::lock_guard<std::mutex> g(s->mu);
    rec = Json{{"id", s->id},       {"script", s->script},           {"script_path", s->script_path.string()},
               {"project", s->project}, {"snapshot", s->snapshot.string()}};
    if (s->after_sha256) rec["after_sha256"] = *s->after_sha256;
  } else {
    rec = detail::read_sidecar(sid);
    if (!rec.is_object()) throw std::runtime_error("会话不存在（快照也未找到）");
  }
  if (core::json_str(rec, "kind") == "convert") throw AgentError("ai_revert_not_applicable");
  const fs::path snapshot = core::json_str(rec, "snapshot");
  std::error_code ec;
  if (snapshot.empty() || !fs::exists(snapshot, ec)) throw std::runtime_error("快照文件已丢失，无法回滚");
  std::string bytes;
  struct stat st;
  try {
    bytes = atomicio::read_file(snapshot);
    if (::stat(snapshot.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("快照读不出来，无法回滚：") + e.what());
  }
  const std::string script = core::json_str(rec, "script");
  const auto target = contained(project_of(rec), core::json_str(rec, "script_path"));
  if (!target) throw AgentError("script_path_outside_project", Json{{"script", script}});
  const Json side = detail::read_sidecar(sid);
  // What the session wrote: the script holding just that is the session's
  // state, and a script that changed after it keeps those changes where
  // they do not touch the session's.
  const std::optional<std::string> written = detail::written_bytes(sid);
  {
    scriptlock::ScriptGuard guard(*target);
    const auto now = atomicio::try_read_file(*target);
    // The project folder is gone: nothing is written where it was.
    if (!now && !fs::is_directory(target->parent_path(), ec))
      throw std::runtime_error("脚本所在的文件夹不在了，无法回滚");
    const bool repeated = now && *now == bytes;
    std::string expected = core::json_str(rec, "after_sha256");
    if (expected.empty()) expected = core::json_str(side, "after_sha256");
    if (expected.empty() && written && now && *now == *written) expected = core::sha256_hex(*written);
    std::string put_back = bytes;
    if (!repeated) {
      if (expected.empty()) {
        std::optional<std::string> kept;
        if (written && now) kept = core::merge_lines(*written, *now, bytes);
        // The session ended without recording what it left: only the user,
        // asked by the page, may let it overwrite the script.
        if (!confirm_unverified) {
          log::warning(OUTCOME_LOG, "AI 会话 %s 回滚被拒: 会话结束时的内容没有记录", sid);
          // A script that changed in a way not known to be the session's
          // may hold the user's own edit: the page says so when it asks,
          // and whether the revert keeps what is not the session's.
          const bool unattributed = core::json_bool(side, detail::UNATTRIBUTED_KEY);
          throw AgentError("ai_revert_conflict", Json{{"script", script},
                                                      {"reason", unattributed ? "unattributed" : "unverified"},
                                                      {"keeps_other_changes", kept.has_value()}});
        }
        if (kept) put_back = *kept;
      } else if (!now || core::sha256_hex(*now) != expected) {
        log::warning(OUTCOME_LOG, "AI 会话 %s 回滚被拒: 脚本在会话之后又被改过", sid);
        throw AgentError("ai_revert_conflict", Json{{"script", script}});
      }
    }
    scriptlock::write_script(*target, put_back);
    if (::chmod(target->c_str(), st.st_mode & 07777) != 0)
      log::warning(OUTCOME_LOG, "AI 会话 %s 回滚后权限位没能恢复", sid);
  }
  if (s) {
    std::lock_guard<std::mutex> g(s->mu);
    s->status = "reverted";
  }
  try {
    ai_history::update_status(sid, "reverted");
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的回滚写不进历史库: %s", sid, std::string(e.what()));
  }
  return Json{{"ok", true}, {"script", script}};
}

namespace {

// The files a session keeps in cache/ai_snapshots: its snapshot, its
// sidecar and its agent's standard error.
void remove_snapshot_set(const std::string& sid, const fs::path& snapshot) {
  std::error_code ec;
  if (!snapshot.empty()) fs::remove(snapshot, ec);
  fs::remove(snap_dir() / (sid + ".json"), ec);
  fs::remove(snap_dir() / (sid + ".stderr.log"), ec);
  fs::remove(detail::written_path(sid), ec);
}

// The sidecar gets the digest the script holds now as what the session
// left, so that a revert checks the script against it.
void record_left_digest(const std::string& sid, const std::string& digest) {
  try {
    Json side = detail::read_sidecar(sid);
    if (!side.is_object()) return;
    side["after_sha256"] = digest;
    side.erase(detail::UNATTRIBUTED_KEY);
    detail::write_sidecar(sid, side);
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的快照说明写不进: %s", sid, std::string(e.what()));
  }
}

void mark_unattributed(const std::string& sid) {
  try {
    Json side = detail::read_sidecar(sid);
    if (!side.is_object() || core::json_bool(side, detail::UNATTRIBUTED_KEY)) return;
    side[detail::UNATTRIBUTED_KEY] = true;
    detail::write_sidecar(sid, side);
  } catch (const std::exception& e) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的快照说明写不进: %s", sid, std::string(e.what()));
  }
}

// A closed session whose change is not known yet (its owner died, or its
// script could not be read at its end): what became of the script, told
// from the files the session left. The snapshot, the only undo, goes only
// when the script was read and holds the snapshot's bytes. A script that
// cannot be read leaves the change unknown (settled when it can be read
// again; the working copy stays for that). The change is the session's
// when the script holds what the session last wrote (recorded before a
// commit wrote it, or after a step its agent reported; an earlier
// version's figure edit left only its candidate); a session that edits a
// candidate and never began a commit did not write the script; anything
// else cannot be told from the user's.
std::optional<ai_history::ClosedChange> closed_session_change(const Json& row) {
  const std::string sid = core::json_str(row, "id");
  const std::string script = core::json_str(row, "script");
  const fs::path snapshot = core::json_str(row, "snapshot_path");
  const fs::path project = core::json_str(row, "project");
  if (sid.empty() || script.empty()) return std::nullopt;
  const fs::path cand_dir = ai_figure_edit::candidate_root() / sid;
  std::optional<std::string> before, now, candidate;
  if (!snapshot.empty()) before = atomicio::try_read_file(snapshot);
  if (!before) {
    // Nothing left to compare with or to revert to.
    ai_figure_edit::remove_candidate(cand_dir);
    return std::nullopt;
  }
  std::optional<fs::path> target;
  if (!project.empty()) target = contained(project, project / script);
  if (target) now = atomicio::try_read_file(*target);
  if (!now) {
    log::warning(OUTCOME_LOG, "AI 会话 %s 的脚本 %s 读不到：改动未知，快照留着", sid, script);
    return ai_history::ClosedChange{ai_history::CHANGE_UNKNOWN, ""};
  }
  candidate = atomicio::try_read_file(cand_dir / fs::path(script).filename());
  ai_figure_edit::remove_candidate(cand_dir);
  if (*now == *before) {
    remove_snapshot_set(sid, snapshot);
    return ai_history::ClosedChange{0, ""};
  }
  const std::string diff = core::unified_diff(core::decode_utf8_lossy(*before), core::decode_utf8_lossy(*now),
                                              script + " (修改前)", script + " (修改后)");
  const std::string digest = core::sha256_hex(*now);
  const Json side = detail::read_sidecar(sid);
  const std::string written = core::json_str(side, detail::WRITTEN_DIGEST_KEY);
  if ((!written.empty() && written == digest) || (written.empty() && candidate && *candidate == *now)) {
    record_left_digest(sid, digest);
    log::info(OUTCOME_LOG, "AI 会话 %s 的脚本里留着它写入的修改：记为已修改", sid);
    return ai_history::ClosedChange{1, diff};
  }
  const std::string task_type = core::json_str(row, "task_type");
  const bool edits_candidate = task_type == ai_figure_edit::TASK_TYPE || core::json_str(side, "kind") == "convert";
  if (edits_candidate && written.empty()) {
    // What differs is not the session's; the snapshot stays all the same,
    // as the script no longer holds it.
    return ai_history::ClosedChange{0, ""};
  }
  mark_unattributed(sid);
  log::info(OUTCOME_LOG, "AI 会话 %s 的脚本变了，但分不清是 AI 还是用户改的", sid);
  return ai_history::ClosedChange{ai_history::CHANGE_UNKNOWN, diff};
}

}  // namespace

void install_history_hooks() { ai_history::set_close_inspector(closed_session_change); }

namespace {

// The standard-error logs and copies of what a session wrote in
// cache/ai_snapshots whose session has no sidecar any more (its snapshot
// went with it). A session writes its sidecar before its agent starts, so
// such a file without one is left over.
void remove_orphan_logs() {
  std::error_code ec;
  std::vector<fs::path> orphans;
  for (fs::directory_iterator it(snap_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string suffix : {".stderr.log", ".written"}) {
      if (name.size() <= suffix.size() || !core::ends_with(name, suffix)) continue;
      const std::string sid = name.substr(0, name.size() - suffix.size());
      std::error_code e2;
      if (!fs::exists(snap_dir() / (sid + ".json"), e2) && !e2) orphans.push_back(it->path());
    }
  }
  for (const auto& p : orphans) {
    std::error_code e2;
    fs::remove(p, e2);
  }
}

}  // namespace

int remove_left_candidates() {
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(ai_figure_edit::candidate_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const std::string sid = it->path().filename().string();
    std::optional<Json> row;
    try {
      row = ai_history::get(sid);
    } catch (const std::exception&) {
      continue;
    }
    bool left;
    if (!row) {
      // No session names it: a leftover once it is a day old (a start
      // under way in another engine has its row within moments).
      const auto mtime = fs::last_write_time(it->path(), e2);
      left = !e2 && now - mtime > std::chrono::hours(24);
    } else if (core::json_at(*row, "ended_ms").is_null()) {
      left = false;  // open: its owner's, or the closing of a dead owner's row
    } else if (core::json_at(*row, "changed").is_null() && core::json_str(*row, "diff").empty()) {
      left = false;  // its script could not be read yet: the copy tells what the session wrote
    } else {
      // A closed session's working copy serves only a held edit of its own
      // engine, which is gone when that engine is.
      const Json& pid = core::json_at(*row, "owner_pid");
      const long owner = pid.is_number_integer() ? pid.get<long>() : 0;
      left = owner == static_cast<long>(::getpid()) || core::pid_alive(owner) == std::optional<bool>(false);
    }
    if (!left) continue;
    ai_figure_edit::remove_candidate(it->path());
    ++removed;
  }
  remove_orphan_logs();
  return removed;
}

std::optional<Json> revertible_edit(const fs::path& project, const std::string& script) {
  try {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(project, ec);
    const auto latest = ai_history::latest_change_to(root.string(), script);
    if (!latest || core::json_str(*latest, "status") != "done") return std::nullopt;
    const std::string sid = core::json_str(*latest, "id");
    std::string after, snapshot;
    if (auto s = detail::find(sid)) {
      std::lock_guard<std::mutex> g(s->mu);
      after = s->after_sha256.value_or("");
      snapshot = s->snapshot.string();
    } else {
      const Json side = detail::read_sidecar(sid);
      if (!side.is_object() || core::json_str(side, "kind") == "convert") return std::nullopt;
      after = core::json_str(side, "after_sha256");
      snapshot = core::json_str(side, "snapshot");
    }
    if (after.empty() || snapshot.empty() || !fs::exists(snapshot, ec)) return std::nullopt;
    const auto target = contained(root, root / script);
    if (!target) return std::nullopt;
    const auto now = atomicio::try_read_file(*target);
    if (!now || core::sha256_hex(*now) != after) return std::nullopt;
    const Json& started = core::json_at(*latest, "started_ms");
    return Json{{"session", sid}, {"started_ms", started.is_number() ? started.get<long long>() : 0LL}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json cancel_detailed(const std::string& sid, const std::optional<std::string>& project) {
  if (auto s = detail::find(sid)) {
    if (project && *project != s->project) return Json{{"ok", false}, {"reason", "not_found"}};
    if (detail::cancel_local(*s)) return Json{{"ok", true}, {"mode", CANCEL_LOCAL}};
    std::lock_guard<std::mutex> g(s->mu);
    const bool committing = s->task_run && s->status == "running";
    return Json{{"ok", false}, {"reason", committing ? "refused_committing" : "not_running"}};
  }
  if (!project) return Json{{"ok", false}, {"reason", "not_found"}};
  const std::string answer = ai_history::request_cancel(sid, *project);
  if (answer == "requested") return Json{{"ok", true}, {"mode", CANCEL_OWNER}};
  return Json{{"ok", false}, {"reason", answer}};
}

bool cancel(const std::string& sid, const std::optional<std::string>& project) {
  return core::json_bool(cancel_detailed(sid, project), "ok");
}

void ensure_owner_loop() {
  std::lock_guard<std::mutex> g(g_loop_mu);
  if (g_loop.joinable()) return;
  g_loop_stop = false;
  auto cv = g_loop_cv;
  g_loop = std::thread([cv] {
    ::pthread_setname_np(::pthread_self(), "ai-owner-loop");
    std::mutex m;
    std::unique_lock<std::mutex> lk(m);
    while (!g_loop_stop) {
      try {
        for (const auto& id : ai_history::owner_tick())
          if (detail::find(id)) detail::execute_cancel_intent(id);
      } catch (const std::exception& e) {
        log::warning(OUTCOME_LOG, "AI 会话心跳失败: %s", std::string(e.what()));
      }
      cv->wait_for(lk, std::chrono::duration<double>(OWNER_TICK_S), [] { return g_loop_stop.load(); });
    }
  });
}

void stop_owner_loop(double timeout_s) {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_loop_mu);
    if (!g_loop.joinable()) return;
    g_loop_stop = true;
    t = std::move(g_loop);
  }
  g_loop_cv->notify_all();
  static_cast<void>(timeout_s);
  t.join();
}

}  // namespace quorvel::ai_bridge
