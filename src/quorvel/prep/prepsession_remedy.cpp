// The remedy of a preparation session's report: the facts the remedy
// router chooses from, gathered read-only (no process, no probe) with their
// caches, and the fix journeys that diagnostics bundles copy.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/prep/fixrouter.h"
#include "quorvel/prep/prepremedy.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/project/scan/rasterhint.h"
#include "quorvel/project/registry/sourcelang.h"

#include <sys/stat.h>

#include <set>

namespace quorvel::prepsession {

using preparation::PlanPtr;
using preparation::PreparationResult;

namespace {

const char* REMEDY_LOGGER = "quorvel.prepsession";

// The cache key of the AI-edit fact: the last attempt, the script, and the
// file's size and modification time in nanoseconds (none when unreadable).
std::string ai_edit_key(const Session& s, const std::string& script) {
  const std::string last = s.attempts.empty() ? "" : s.attempts.back().attempt_id;
  struct stat st {};
  const std::string path = (fs::path(s.project_root) / script).string();
  Json key = Json::array({last, script});
  if (::stat(path.c_str(), &st) == 0) {
    key.push_back(static_cast<long long>(st.st_size));
    // Whole nanoseconds let two saves within one second give different keys: 5 s and 20 ns becomes
    // 5000000020.
    key.push_back(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  } else {
    // Two nulls keep the key the same length, and a file that becomes readable later gets a new
    // key.
    key.push_back(nullptr);
    key.push_back(nullptr);
  }
  return key.dump();
}

}  // namespace

// Gathers facts into ctx, lets fixrouter::choose pick from them, and stores the result together
// with the last attempt's id. When no remedy is due it returns null and leaves the stored one as
// it was. A throw from a guarded lookup is logged, and the choice is made from the remaining
// facts.
Json SessionService::remedy_of(Session& s, const Json& derived, const Json& pending_missing, const PlanPtr& shown_plan,
                               const PreparationResult* shown) {
  const Json& outcome = core::json_at(derived, "outcome");
  const std::string kind = core::json_str(outcome, "kind");
  if (!prepremedy::remedy_due(kind, core::json_str(derived, "phase"))) return nullptr;
  const Json error = shown ? shown->error : Json(nullptr);
  const std::string code = prepremedy::failure_code(kind, core::json_str(outcome, "code"), core::json_str(error, "code"));
  const std::string script = s.plan->script.value_or("");
  const auto follow = prepfollow::services();

  fixrouter::Ctx ctx;
  // The pending missing dependency and its one distribution.
  if (pending_missing.is_object()) {
    ctx.missing_installable = core::json_bool(pending_missing, "installable");
    const std::string package = prepremedy::package_of(pending_missing);
    if (!package.empty()) ctx.packages = {package};
  }
  // The permission is asked for just when one distribution is known and the plan has an
  // interpreter to install into.
  if (!ctx.packages.empty() && !s.plan->interpreter.empty()) {
    try {
      ctx.auto_install_allowed =
          follow.auto_install_allowed(s.plan->interpreter, core::json_str(s.plan->environment, "source"));
    } catch (const std::exception& e) {
      log::warning(REMEDY_LOGGER, "自动安装许可判断失败: %s", std::string(e.what()));
    }
  }
  try {
    // The hook may be unset, so it is tested before the call.
    ctx.ai_connected = ai_connected && ai_connected();
  } catch (const std::exception& e) {
    log::warning(REMEDY_LOGGER, "AI 可用性检查失败: %s", std::string(e.what()));
  }
  // A dependency job finished since the current run began.
  const auto run = s.ledger.current();
  if (!run.empty()) {
    // -1 marks a current run whose attempt is not in the session's list; then no job counts.
    // Otherwise the job's creation time decides: for a run begun at 1000, a finished job created
    // at 1005 counts, one created at 990 does not, even if it ended later.
    double run_start = -1;
    for (const auto& a : s.attempts)
      if (a.attempt_id == run.front().attempt_id) run_start = a.created_at;
    if (run_start >= 0)
      for (const auto& d : s.dep_attempts)
        if (d.created_at >= run_start && core::json_str(d.finished, "state") == "done") ctx.installed_this_run = true;
  }
  ctx.history = s.ledger.history();
  // The AI-edit fact, cached by last attempt, script, size and time.
  if (ai_edit_lookup && !script.empty()) {
    const std::string key = ai_edit_key(s, script);
    // The key is stored after a failed or empty lookup too, so the null fact stands until the
    // attempt, script or file changes, and reports in between do not repeat the query.
    if (s.last_ai_edit_key != key) {
      Json fact = nullptr;
      try {
        const Json found = ai_edit_lookup(s.project_root, script);
        const std::string session = core::json_str(found, "session");
        if (!session.empty()) {
          // The lookup gives milliseconds and attempts are stamped in seconds: 1500000 becomes
          // 1500.0. A missing start becomes 0, so ordinary attempt times do not count as earlier.
          const double start = core::json_at(found, "started_ms").is_number() ? found["started_ms"].get<double>() / 1000.0 : 0;
          std::set<std::string> succeeded;
          if (ctx.history.is_array())
            for (const auto& row : ctx.history)
              if (core::json_str(row, "outcome") == "succeeded") succeeded.insert(core::json_str(row, "attempt_id"));
          bool before = false;
          for (const auto& a : s.attempts)
            if (succeeded.count(a.attempt_id) && a.created_at < start) before = true;
          fact = Json{{"session", session}, {"succeeded_before", before}};
        }
      } catch (const std::exception& e) {
        log::warning(REMEDY_LOGGER, "AI 修改记录查询失败: %s", std::string(e.what()));
      }
      s.last_ai_edit = fact;
      s.last_ai_edit_key = key;
    }
    // The edit is passed on as revertible only if an attempt had succeeded before it, as otherwise
    // no working state is known to go back to.
    if (core::json_bool(s.last_ai_edit, "succeeded_before"))
      ctx.revertible_ai_edit = core::json_str(s.last_ai_edit, "session");
  }
  ctx.native_allowed =
      prepremedy::native_allowed(execpolicy::fallback_enabled(), execpolicy::mode_for(s.project_root), ctx.history);
  ctx.confirm_native = native_confirm_offered(s);
  // The Python switch target, for version failures only.
  ctx.python_from = core::json_str(s.plan->environment, "python_version");
  if (fixrouter::is_python_version_code(code)) {
    // An interpreter the project has no record of (the default chain) has no
    // version in the plan; the refused run names its own.
    if (ctx.python_from.empty()) ctx.python_from = core::json_str(core::json_at(error, "params"), "python_version");
    try {
      const Json not_used = core::json_at(core::json_at(s.plan->environment, "adoption"), "not_used");
      const Json target = follow.python_switch_target(s.project_root, script, error,
                                                      not_used.is_array() ? not_used : Json::array(),
                                                      s.plan->interpreter);
      if (core::json_at(target, "to").is_string()) {
        ctx.python_to = target["to"].get<std::string>();
        // The environment is taken only along with a target version; anything but an object
        // becomes null.
        ctx.python_env = core::json_at(target, "env").is_object() ? target["env"] : Json(nullptr);
      }
    } catch (const std::exception& e) {
      log::warning(REMEDY_LOGGER, "Python 目标版本判断失败: %s", std::string(e.what()));
    }
  }
  ctx.missing_named = !core::json_str(pending_missing, "module").empty() ||
                      !core::json_str(core::json_at(error, "params"), "module").empty() ||
                      !core::json_str(error, "module").empty();
  // Why no figure was drawn, once per attempt.
  if (kind == "execution_finished_no_figure" && shown_plan && shown) {
    // Keyed by plan id, and a null hint is stored as well, so the detection is not repeated when
    // it finds nothing.
    auto cached = s.no_figure_hint.find(shown_plan->plan_id);
    if (cached == s.no_figure_hint.end()) {
      Json hint = nullptr;
      if (shown_plan->script) {
        const std::string mode = core::json_str(shown_plan->workdir_decision, "mode");
        // The folder the run worked in when its mode was the sandbox.
        const std::string sandbox = core::json_str(shown->captured, "sandbox");
        // Empty mode and sandbox strings are passed as absent values, not as an empty mode or
        // path.
        if (auto h = rasterhint::detect(s.project_root, *shown_plan->script,
                                        mode.empty() ? std::nullopt : std::optional<std::string>(mode),
                                        shown_plan->created_at,
                                        sandbox.empty() ? std::nullopt : std::optional<fs::path>(sandbox)))
          hint = *h;
      }
      cached = s.no_figure_hint.emplace(shown_plan->plan_id, hint).first;
    }
    ctx.no_figure_hint = cached->second;
  }
  if (!script.empty()) ctx.source_language = sourcelang::extension_hint(script);

  Json remedy = fixrouter::choose(code, ctx);
  s.last_remedy = remedy;
  // The attempt id lets fix_journeys tell whether the stored remedy still belongs to the latest
  // attempt.
  s.last_remedy_attempt = s.attempts.empty() ? "" : s.attempts.back().attempt_id;
  return remedy;
}

// Copies the session pointers under mu_ and releases it before locking the sessions one at a time,
// so that a busy session does not hold up the registry and the two locks are not nested here.
Json SessionService::fix_journeys(const std::string& project_id) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, s] : by_id_)
      if (s->project_id == project_id) all.push_back(s);
  }
  Json out = Json::array();
  for (const auto& sp : all) {
    std::lock_guard<std::recursive_mutex> g(sp->lock);
    const Json history = sp->ledger.history();
    // A session with no recorded history has no journey to copy.
    if (!history.is_array() || history.empty()) continue;
    const std::string last = sp->attempts.empty() ? "" : sp->attempts.back().attempt_id;
    Json error = nullptr;
    if (!last.empty())
      if (auto held = svc().get(last, sp->project_id)) error = held->second.error;
    // A remedy chosen for an earlier attempt is dropped, since it would be shown beside the error
    // of a different attempt.
    const Json remedy = !last.empty() && sp->last_remedy_attempt == last ? sp->last_remedy : Json(nullptr);
    out.push_back(prepremedy::journey(sp->plan->script.value_or(""), history, remedy, error));
  }
  return out;
}

}  // namespace quorvel::prepsession
