/*
 * Builds the execution receipt of a native session and, after a session event, works out which
 * figure snapshots no longer belong to its current execution. execution_update takes one of two
 * paths: with an owner it goes through the project's execution ledger, otherwise it collects
 * receipt ids on the session itself. Both end in one JSON fact, which is stored on the session,
 * published as an event and noted for its launch when it differs from the last one.
 */
#include "quorvel/native/nativeevidence.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/export/svgstore.h"
#include "quorvel/http/events.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/runs/executionfact.h"

#include <set>

namespace quorvel::nativeevidence {

using nativesession::NativeSession;

std::optional<receipt::ExecutionReceipt> receipt_of(NativeSession& s, bool frozen) {
  // The lock is taken before built is read, so the check and the facts describe one state of the
  // figures. With frozen false nothing is locked here.
  std::unique_lock<std::recursive_mutex> f(s.figure_lock(), std::defer_lock);
  if (frozen) f.lock();
  if (!s.built) return std::nullopt;
  receipt::NativeSessionFacts facts;
  if (s.owner() && s.spec) facts.desktop_spec = execsetup::to_payload(*s.spec);
  facts.target_kind = s.target_kind.empty() ? execsetup::TARGET_SCRIPT : s.target_kind;
  facts.project_root = s.project_root;
  facts.interpreter = s.interpreter;
  facts.cwd = s.cwd;
  facts.argc = static_cast<size_t>(std::max(0LL, s.arg_count));
  facts.last_build_report = s.last_build_runtime ? *s.last_build_runtime : Json(nullptr);
  facts.reported_pid = s.child_pid();
  facts.generation = s.generation;
  facts.descriptors = s.last_build_descriptors;
  facts.session_id = s.session_id;
  facts.snapshot_epoch = s.snapshot_epoch();
  std::string script = s.execution_script().value_or(s.target_display);
  return receipt::from_native_session(facts, script);
}

namespace {
// Passes frozen as false so that the update does not wait for the figure lock. A missing receipt
// or a standard exception gives the fallback id, and the update goes on.
std::string current_receipt_id(NativeSession& s) {
  try {
    auto r = receipt_of(s, false);
    return r ? r->receipt_id() : "";
  } catch (const std::exception&) {
    return "";
  }
}
}  // namespace

std::optional<svgexecution::Owner> owner_of(const NativeSession& s) {
  auto script = s.execution_script();
  if (!script) return std::nullopt;
  // A terminal run's argument values are not recorded: its snapshots
  // cannot be attributed to a run configuration.
  if (!s.owner() && s.arg_count > 0) return std::nullopt;
  std::optional<std::string> rc;
  if (s.spec && !(*s.spec)->run_config.empty()) rc = (*s.spec)->run_config;
  return svgexecution::owner(*script, rc);
}

void execution_update(const nativesession::SessionPtr& s) {
  auto execution_id = s->current_execution_id();
  auto script = s->execution_script();
  if (!execution_id || !script) return;
  // The spec's project root, if it has one, takes precedence over the session's own.
  const std::string root = s->spec && !(*s->spec)->project_root.empty() ? (*s->spec)->project_root : s->project_root;
  if (root.empty()) return;
  const std::string pj = http::project_id(root);
  auto ctx = http::ProjectTable::instance().get(pj);
  if (!ctx) return;
  std::optional<svgexecution::Owner> owner = owner_of(*s);
  Json fact;
  if (owner) {
    // A second run of a script never revokes the snapshots of the run
    // whose figures the user sees.
    if (nativeregistry::registry().script_route_conflict(root, *script, s->session_id)) return;
    auto ledger = svgexecution::ledger_of(pj);
    auto state = ledger->get(*owner);
    // Once the ledger holds this execution, later events of the same execution skip the listing of
    // stored snapshots.
    if (!state || state->execution_id != *execution_id) {
      auto observed = ledger->observe(*owner, *execution_id, executionfact::started_ns(*execution_id), s.get());
      if (observed) {
        std::set<std::string> ids;
        try {
          // The store is read before the ledger lock is taken. If listing fails, retire still runs
          // with the ids gathered so far.
          for (const auto& r : svgstore::source_records_for_owner(ctx->path, owner->script, owner->run_config,
                                                                  svgexecution::storage_root(ctx->path)))
            ids.insert(r.value("receipt_id", ""));
        } catch (const std::exception& e) {
          log::info("native", "figure snapshots of %s not listed: %s", owner->script, e.what());
        }
        std::lock_guard<std::recursive_mutex> g(ledger->lock);
        ledger->retire(*owner, *execution_id, ids);
      }
      state = ledger->get(*owner);
    }
    // Only the session that the ledger names as the owner's worker goes on to publish.
    if (!state || state->worker != s.get()) return;
    {
      // One lock spans the retiring and the reading of the state, so the fact reflects what was
      // just retired. Receipts of this session other than the current one are superseded: with r1
      // and r2 registered and r2 current, only r1 is passed on.
      std::lock_guard<std::recursive_mutex> g(ledger->lock);
      const std::string now = current_receipt_id(*s);
      std::set<std::string> old;
      for (const auto& [source, rid] : svgexecution::native_snapshot_receipts(pj, s->session_id))
        if (rid != now) old.insert(rid);
      if (!old.empty()) ledger->retire_superseded(*owner, *execution_id, old);
      state = ledger->get(*owner);
    }
    if (!state) return;
    fact = svgexecution::Ledger::fact(*state);
  } else {
    // Without an owner the new fact replaces the old one, so ids already reported are carried
    // over: a previous r1, a registered r2 and a current r3 give r1 and r2. The set also fixes the
    // order and removes duplicates, so equal contents compare equal below.
    Json previous = s->figure_snapshot_invalidation();
    std::set<std::string> ids;
    if (previous.is_object() && previous.contains("receipt_ids") && previous["receipt_ids"].is_array())
      for (const auto& r : previous["receipt_ids"])
        if (r.is_string()) ids.insert(r.get<std::string>());
    const std::string now = current_receipt_id(*s);
    for (const auto& [source, rid] : svgexecution::native_snapshot_receipts(pj, s->session_id))
      if (rid != now) ids.insert(rid);
    Json receipt_ids = Json::array();
    for (const auto& r : ids) receipt_ids.push_back(r);
    fact = Json{{"scope", "sources"},       {"script", *script},         {"run_config", nullptr},
                {"execution_id", *execution_id}, {"source_ids", Json::array()}, {"receipt_ids", receipt_ids}};
  }
  // Events that change nothing stop here and publish nothing.
  if (fact == s->figure_snapshot_invalidation()) return;
  s->set_figure_snapshot_invalidation(fact);
  Json data{{"pj", pj}};
  for (auto it = fact.begin(); it != fact.end(); ++it) data[it.key()] = it.value();
  http::sse_publish(svgexecution::INVALIDATED_EVENT, data);
  if (!s->launch_id.empty()) {
    std::lock_guard<std::recursive_mutex> g(ctx->svg_executions->lock);
    ctx->svg_execution_attempts[s->launch_id] = Json{{"figure_snapshot_invalidation", fact}};
  }
}

}  // namespace quorvel::nativeevidence
