/*
 * Runs figure sessions from opening to eviction. get finds a session in the in-memory map or
 * rebuilds it from the journal, then checks its project against the current roots. render sends
 * the patches to a worker obtained through acquire and commits the result into the session. Saving
 * is a separate step: render does not call persist, so whoever commits a change has to. Eviction
 * and close also delete the journal record, while shutdown leaves it in place.
 */
#include "quorvel_mcp/sessions.h"

#include "core/patchcanon.h"
#include "quorvel/base/config.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel_mcp/argvscope.h"
#include "quorvel_mcp/sessionjournal.h"
#include "quorvel_mcp/toolstop.h"
#include "quorvel_mcp/workererrors.h"
#include "quorvel/workers/session/failures.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace quorvel::mcp::sessions {

std::string Session::patch_hash() const { return patchspec::patch_hash(patches); }

// Each digit takes the low four bits of one random draw. The result has the form
// sessionjournal::valid_id demands, without which persist could not save the session.
std::string new_session_id() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string id = "s-";
  for (int i = 0; i < 12; ++i) id.push_back(hex[rd() & 15]);
  return id;
}

// Wall-clock time, so that a created value saved by one process still makes sense in another.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Ledger::Ledger(roots::RootAuthority& authority) : authority_(authority) {}

fs::path Ledger::journal_folder() const { return config::data_dir() / sessionjournal::DIRNAME; }

std::optional<std::vector<std::string>> Ledger::write_roots() {
  auto snap = authority_.snapshot();
  // No value differs from an empty list: local scope passes no list at all, while any other source
  // passes its roots even if there are none.
  if (snap.source == roots::SOURCE_LOCAL_SCOPE) return std::nullopt;
  return snap.roots;
}

pool::SessionPtr Ledger::acquire(Session& s, bool one_shot) {
  // Comes before any worker is requested and outside the try, so its error reaches the caller
  // unconverted.
  argvscope::recheck_run(authority_, s.run, s.project, s.script);
  std::optional<execsetup::RunSelection> run;
  if (s.run) run.emplace(s.run->config_id, s.run->argv, s.run->sensitive);
  try {
    // Generic because the one-shot and pooled argument types are distinct but share these field
    // names. Filling both here keeps the two kinds of worker configured alike.
    auto fill = [&](auto& a) {
      a.script_name = s.script;
      a.figures_dir = s.project;
      a.entry = s.entry.empty() ? "__main__" : s.entry;
      a.run = run;
      a.write_roots = write_roots();
    };
    pool::SessionPtr w;
    if (one_shot) {
      pool::OneShotArgs a;
      fill(a);
      w = pool::one_shot(a);
    } else {
      pool::AcquireArgs a;
      fill(a);
      w = pool::get(a);
    }
    // A cancellation of the running call ends this worker: the pool's own
    // session through the pool (only that very one), a one-shot directly.
    toolstop::set([w] {
      if (pool::peek(w->script_name, w->figures_dir, w->run, w->artifact_source, w->write_roots) == w)
        pool::force_cancel(w->script_name, w->figures_dir, w->artifact_source, w, w->run, w->write_roots);
      else
        w->force_kill();
    });
    return w;
  } catch (const pool::WorkerError& e) {
    throw workererrors::from_worker(e, s.project, s.script, "worker_error");
  } catch (const quorvel::Error& e) {
    // An error without a code of its own is reported as worker_error, so callers get a code either
    // way.
    throw BridgeError(e.message(), e.code().empty() ? "worker_error" : e.code());
  }
}

Json Ledger::render(Session& s, const Json& patches, std::optional<int> preview_dpi) {
  pool::SessionPtr worker = acquire(s);
  Json reply;
  // At most two attempts. A first failure by outside kill, on a worker not retired, falls through
  // to the acquire at the end of the loop body; any failure in round 1 throws.
  for (int round = 0;; ++round) {
    try {
      reply = worker->override(s.stem, patches, preview_dpi, true);
      break;
    } catch (const pool::WorkerError& e) {
      // A worker ended from outside by a signal: a new one runs the list
      // once more (a script that ends its worker so fails there again).
      if (round > 0 || !pool::killed_from_outside(e) || worker->retired) {
        auto err = workererrors::from_worker(e, s.project, s.script, "render_failed");
        // Fills the module in only when the conversion has not already set one.
        if (!err.extra().contains("module")) err.extra()["module"] = e.module;
        throw err;
      }
    } catch (const quorvel::Error& e) {
      throw BridgeError(e.message(), e.code().empty() ? "render_failed" : e.code(), Json{{"module", ""}});
    }
    worker = acquire(s);
  }
  // What the worker could not apply (an unknown gid, a property the element
  // does not offer) changed nothing: only the entries that took effect are
  // committed, the others go back to the caller.
  auto [applied, unapplied] = patchspec::split_unapplied(patches, reply.value("unrestored", Json::array()));
  // The first write to the session. Everything that can fail in the render itself comes earlier,
  // so a throw up there leaves the previous state intact. If one of three patches names an unknown
  // gid, two are committed here and the third is returned under unapplied.
  s.patches = std::move(applied);
  s.manifest = reply.value("manifest", Json(nullptr));
  s.svg = reply.value("svg", Json(nullptr));
  s.preview = reply.value("preview", Json(nullptr));
  s.warnings = reply.value("warnings", Json::array());
  // These four values belong to the previous render. Keeping them would pair an old preview,
  // preflight result or receipt with the new patches.
  s.preview_png_base64 = nullptr;
  s.preview_png_manifest = nullptr;
  s.preflight_cache = nullptr;
  s.apply_receipt = nullptr;
  s.rev = worker->rev.load();
  s.last_used = now_seconds();
  // Built after the commit, so patch_hash covers the applied patches and not the full list that
  // was requested.
  Json answer{{"manifest", s.manifest},
              {"svg", s.svg},
              {"patch_hash", s.patch_hash()},
              {"worker_generation", worker->generation},
              {"render_revision", s.rev},
              {"warnings", s.warnings},
              {"timings", reply.contains("timings") && reply["timings"].is_object() ? reply["timings"] : Json::object()}};
  if (!unapplied.empty()) answer["unapplied"] = patchspec::drops_json(unapplied);
  if (!s.preview.is_null()) answer["preview"] = s.preview;
  if (s.preview.is_object() && core::json_str(s.preview, "mode") == "raster") {
    try {
      Json snap = worker->preview_png_snapshot(s.stem, patches, RASTER_PREVIEW_WIDTH);
      s.preview_png_base64 = snap.value("png", Json(nullptr));
      s.preview_png_manifest = snap.value("manifest", Json(nullptr));
      answer["preview_png_base64"] = s.preview_png_base64;
      answer["preview_png_manifest"] = s.preview_png_manifest;
    } catch (const quorvel::Error& e) {
      // The session is already committed by now, so a failed snapshot becomes a field of the
      // answer instead of failing the render.
      answer["preview_png_error"] = e.code().empty() ? std::string("preview_failed") : e.code();
    }
  }
  return answer;
}

std::optional<BridgeError> project_outside(roots::RootAuthority& authority, const std::string& project,
                                           const std::string& message, bool with_resolution_error) {
  auto snap = authority.snapshot();
  std::string resolved;
  Json resolution_error = nullptr;
  // Without any root no project counts as inside. The path is still resolved below so that the
  // error can report it.
  bool ok = !snap.roots.empty();
  try {
    resolved = roots::canonical_path(project);
  } catch (const std::exception& e) {
    // resolved stays empty when this is reached, which turns resolved_project into null in the
    // error.
    resolution_error = e.what();
    ok = false;
  }
  std::error_code ec;
  // A path that resolves but is no existing directory is treated as outside too.
  if (ok && !fs::is_directory(resolved, ec)) ok = false;
  if (ok && bridgeerrors::judge_path(resolved, snap.roots, snap.source == roots::SOURCE_LOCAL_SCOPE).refusal) ok = false;
  if (ok) return std::nullopt;
  Json extra{{"roots", snap.roots}, {"project", project}, {"resolved_project", resolved.empty() ? Json(nullptr) : Json(resolved)}};
  if (with_resolution_error) extra["resolution_error"] = resolution_error;
  return BridgeError(message, "workspace_root_changed", extra);
}

// Script and entry are not stored, as restore reads them afresh from the registry. A failed save
// is reported on stderr and not thrown: the session goes on in memory, but may not be restorable
// later.
void Ledger::persist(const Session& s) {
  try {
    Json record{{"id", s.id},           {"project", s.project},       {"stem", s.stem},
                {"profile", s.profile}, {"patches", s.patches},       {"contract", s.contract},
                {"normalized", s.normalized}, {"cost", s.cost},        {"created", s.created}};
    // run_config is written just for sessions with a run, and its presence makes save choose
    // version 2.
    if (s.run) {
      record["run_config"] = s.run->config_id;
      record["run_source"] = core::json_str(s.run_info, "source");
    }
    sessionjournal::save(journal_folder(), record);
  } catch (const std::exception& e) {
    std::string line = "quorvel-mcp: 会话 " + s.id + " 落盘失败，进程换了之后恢复不了：" + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Forgetting an id twice does no harm, since a missing file is no error, and exceptions are
// swallowed so that cleanup cannot fail the calling operation.
void Ledger::forget(const std::string& id) {
  try {
    sessionjournal::remove(journal_folder(), id);
  } catch (const std::exception&) {
  }
}

std::vector<std::string> Ledger::evict_if_needed() {
  std::vector<std::string> out;
  while (sessions_.size() > MAX_SESSIONS) {
    auto oldest = sessions_.begin();
    // The strict comparison leaves a tie with the smaller id, as the map iterates in id order.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second->last_used < oldest->second->last_used) oldest = it;
    // Other holders of the shared pointer may keep the session object after it leaves the map, so
    // the receipt is cleared explicitly.
    oldest->second->apply_receipt = nullptr;
    // Copied first, because erasing the entry destroys the key.
    std::string id = oldest->first;
    sessions_.erase(oldest);
    // With its record gone, an evicted session cannot be restored by a later get.
    forget(id);
    out.push_back(id);
  }
  return out;
}

// An existing session under the same id is replaced. Set last_used before calling: a session still
// at 0 would look like the oldest and be evicted at once from a full ledger.
std::vector<std::string> Ledger::add(const SessionPtr& s) {
  sessions_[s->id] = s;
  return evict_if_needed();
}

SessionPtr Ledger::live_for(const std::string& project, const std::string& stem,
                            const std::optional<std::string>& run_ref) {
  SessionPtr best;
  for (const auto& [id, s] : sessions_) {
    std::optional<std::string> ref = s->run ? std::optional<std::string>(s->run->config_id) : std::nullopt;
    // Sessions with committed patches are passed over, so a match is still unedited. An absent
    // run_ref matches just sessions without a run.
    if (s->project != project || s->stem != stem || ref != run_ref || !s->patches.empty()) continue;
    if (!best || s->last_used > best->last_used) best = s;
  }
  return best;
}

// Returns null when no usable record exists, which get reports as unknown_session. A record that
// exists but cannot be rebuilt throws a specific error instead.
SessionPtr Ledger::restore(const std::string& id) {
  std::optional<Json> record;
  try {
    record = sessionjournal::load(journal_folder(), id);
  } catch (const std::exception&) {
    record.reset();
  }
  if (!record || !record->is_object()) return nullptr;
  const std::string stored_project = core::json_str(*record, "project");
  // Roots may differ from those in force when the record was saved, so the stored project is
  // judged before its registry is opened.
  if (auto err = project_outside(authority_, stored_project,
                                 "会话 " + id + " 的项目不在当前工作区根内，不能在这里恢复，请重新打开。", false))
    throw *err;
  std::string project = roots::canonical_path(stored_project);
  std::shared_ptr<registry::Registry> reg;
  try {
    reg = registry::open_registry(project);
  } catch (const std::exception& e) {
    throw BridgeError("会话 " + id + " 恢复失败：项目的脚本注册表读不了（" + std::string(e.what()) + "），请重新打开。",
                      "session_restore_failed", Json{{"reason", "registry"}});
  }
  if (!reg) throw BridgeError("会话 " + id + " 恢复失败：项目的脚本注册表读不了（none），请重新打开。", "session_restore_failed",
                              Json{{"reason", "registry"}});
  const std::string stem = core::json_str(*record, "stem");
  auto info = reg->for_stem(stem);
  if (!info) {
    // The one failure here that deletes the record. After the others it stays, so a later get can
    // try again.
    forget(id);
    throw BridgeError("会话 " + id + " 恢复失败：注册表里已经没有 " + stem + "，请重新打开。", "session_restore_failed",
                      Json{{"reason", "stem_gone"}});
  }
  auto s = std::make_shared<Session>();
  s->id = id;
  s->project = project;
  s->stem = stem;
  // Script, entry and cost come from the current registry, so changes made there since the save
  // take effect.
  s->script = core::json_str(*info, "script");
  s->entry = core::json_str(*info, "entry");
  s->cost = core::json_str(*info, "cost");
  s->profile = record->value("profile", Json::object());
  s->contract = record->value("contract", Json(nullptr));
  s->normalized = record->value("normalized", Json(nullptr));
  const Json& created = core::json_at(*record, "created");
  s->created = created.is_number() ? created.get<double>() : now_seconds();
  // The run has to be in place before render, because acquire passes it to the worker.
  if (auto ref = core::json_text(*record, "run_config")) {
    try {
      s->run = runconfig::selection(project, *ref, s->script);
    } catch (const http::RunConfigError& e) {
      throw argvscope::run_config_error(e.code(), e.message(), e.reason());
    }
    argvscope::recheck_run(authority_, s->run, project, s->script);
    std::optional<std::string> source = core::json_text(*record, "run_source");
    s->run_info = argvscope::run_projection(s->run, source);
  }
  Json patches = record->value("patches", Json::array());
  // The record holds no manifest or SVG, so a render recreates them. It runs before add, so a
  // failure leaves the ledger unchanged, and it sets last_used, so a full ledger evicts an older
  // session and not this one.
  render(*s, patches.is_array() ? patches : Json::array(), std::nullopt);
  s->restored = true;
  add(s);
  return s;
}

SessionPtr Ledger::get(const std::string& id) {
  SessionPtr s;
  auto it = sessions_.find(id);
  if (it != sessions_.end()) s = it->second;
  else if (sessionjournal::valid_id(Json(id))) s = restore(id);
  if (!s) {
    std::string known;
    for (const auto& k : ids()) known += (known.empty() ? "" : ", ") + k;
    throw BridgeError("没有这个会话: " + id + "。先调用 quorvel_open_figure。已打开: " + (known.empty() ? "（没有打开的会话）" : known),
                      "unknown_session");
  }
  // Applies to sessions already in memory as well, since the roots can change between calls.
  if (auto err = project_outside(authority_, s->project, "会话 " + id + " 的项目已不在当前工作区根内，请重新打开。", true)) {
    s->apply_receipt = nullptr;
    // The journal record is left alone, so a persisted session can come back once its project is
    // inside the roots again.
    sessions_.erase(id);
    throw *err;
  }
  s->last_used = now_seconds();
  return s;
}

Json Ledger::close(const std::string& id) {
  auto it = sessions_.find(id);
  // Runs even if the session is not open, so closing an id known just to the journal still removes
  // its record, though the answer says closed is false.
  if (sessionjournal::valid_id(Json(id))) forget(id);
  if (it == sessions_.end())
    return Json{{"ok", true}, {"closed", false}, {"note", "会话 " + id + " 已经不在了（重复关闭不算错）"}};
  // This copy keeps the session alive past the erase, as the answer reads its project and stem.
  SessionPtr s = it->second;
  s->apply_receipt = nullptr;
  sessions_.erase(it);
  return Json{{"ok", true}, {"closed", true}, {"session_id", id}, {"project", s->project}, {"stem", s->stem}};
}

std::vector<std::string> Ledger::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, std::string>> Ledger::open_projects() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, s] : sessions_) out.emplace_back(id, s->project);
  return out;
}

void Ledger::shutdown_all_sessions_only() {
  for (auto& [id, s] : sessions_) s->apply_receipt = nullptr;
  sessions_.clear();
}

void Ledger::shutdown_all() {
  // Receipts are cleared before the map, because a session held elsewhere survives the clearing.
  for (auto& [id, s] : sessions_) s->apply_receipt = nullptr;
  sessions_.clear();
  try {
    // Comes after the sessions are dropped, and whatever it throws is swallowed so that shutdown
    // completes.
    pool::shutdown_all(std::nullopt, true);
  } catch (...) {
  }
}

}  // namespace quorvel::mcp::sessions
