/*
 * Decides whether a stored PDF and SVG snapshot of a figure still shows what its script draws now,
 * and takes new snapshots after a build. Observed executions enter a ledger per project, which
 * drops the receipts of the run before; a single background thread then draws the figures of each
 * queued build, has their receipts admitted by the ledger and saves them. Exports, layout binding
 * and packaging load a stored record and use it only if it passes matches_current. Ledgers,
 * expected receipts, worker facts, pins and the queue are process-wide state, each under a mutex.
 * install() connects all this to the worker pool, the panel door, the figure serialiser and the
 * store.
 */
#include "quorvel/export/svgexecution.h"

#include "core/atomicio.h"
#include "core/digests.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"
#include "core/scopedtree.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/export/artifactinspect.h"
#include "quorvel/export/exportreq.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/export/svgstore.h"
#include "quorvel/http/events.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/session/executionwatch.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/records/receipt.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/session/worker_services.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

namespace quorvel::svgexecution {

namespace sources = rendercore::sources;

// ---------------------------------------------------------------- owner

Json Owner::to_json() const { return Json{{"script", script}, {"run_config", run_config ? Json(*run_config) : Json()}}; }

// An empty run_config is turned into none, so that both spellings give the same ledger key. An
// owner that the store's validation rejects comes back as nothing instead of an exception, and
// callers treat it as a figure without an owner.
std::optional<Owner> owner(const std::string& script, const std::optional<std::string>& run_config) {
  if (script.empty()) return std::nullopt;
  std::optional<std::string> rc = run_config && !run_config->empty() ? run_config : std::nullopt;
  try {
    svgstore::validate_owner(Json{{"script", script}, {"run_config", rc ? Json(*rc) : Json()}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Owner{script, rc};
}

// --------------------------------------------------------------- ledger

std::optional<State> Ledger::observe(const Owner& o, const std::string& execution_id, long long started_ns,
                                     const void* worker) {
  // The lock is recursive because execution_observed holds it across its own calls of get and
  // retire.
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  // Only a strictly later start replaces the state. With 200 recorded, a run started at 250 takes
  // over, while one started at 150 gives nothing unless it is the recorded execution seen again.
  if (it != states_.end() && it->second.started_ns >= started_ns) {
    if (it->second.execution_id == execution_id) return it->second;
    return std::nullopt;
  }
  // The new state starts with no admitted receipts, no retired ones and no unknown mark. This is
  // what makes snapshots of the previous run unacceptable until the new run's receipts are
  // admitted.
  State s;
  s.owner = o;
  s.execution_id = execution_id;
  s.started_ns = started_ns;
  s.worker = worker;
  states_[o] = s;
  return s;
}

// Returns a copy, which later changes to the ledger do not touch; execution_observed relies on
// that to compare the state before and after retiring.
std::optional<State> Ledger::get(const Owner& o) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// Notes that a run may have started whose identity is not known. Until an execution with a later
// start is observed, admit refuses and accepts answers false for this owner.
void Ledger::uncertain(const Owner& o, const void* worker, long long attempted_ns) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end()) {
    // Even an owner without a state gets one here, with no execution id. Otherwise accepts would
    // answer nothing and callers would fall back to weaker evidence.
    State s;
    s.owner = o;
    s.started_ns = attempted_ns;
    s.worker = worker;
    s.unknown = true;
    states_[o] = s;
    return;
  }
  // An attempt older than the recorded start changes nothing, since a newer run is already known.
  // Otherwise the start moves up to the attempt, so observe will replace the state only with a run
  // begun after it.
  if (it->second.started_ns <= attempted_ns) {
    it->second.unknown = true;
    it->second.started_ns = attempted_ns;
    it->second.worker = worker;
  }
}

// Called before a figure is captured. The receipt is recorded only if the worker and the execution
// are the owner's current ones; an owner without a state is let through, but nothing is recorded
// for it.
bool Ledger::admit(const Owner& o, const void* worker, const std::string& execution_id, const std::string& receipt_id) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end()) return true;
  State& s = it->second;
  if (s.worker != worker || s.execution_id != execution_id || s.unknown) return false;
  s.receipts.insert(receipt_id);
  return true;
}

// Has three answers: nothing when no execution is recorded for the owner, so the caller must judge
// by other means; false when the current run is unknown or did not produce the receipt; true when
// the receipt was admitted for it.
std::optional<bool> Ledger::accepts(const Owner& o, const std::string& receipt_id) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end()) return std::nullopt;
  return !it->second.unknown && it->second.receipts.count(receipt_id) > 0;
}

// Marks stored receipts as outdated for the given execution. Receipts already admitted for that
// execution are passed over, and nothing happens if another execution has taken over in the
// meantime.
void Ledger::retire(const Owner& o, const std::string& execution_id, const std::set<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end() || it->second.execution_id != execution_id) return;
  for (const auto& id : ids)
    if (!it->second.receipts.count(id)) it->second.retired_receipts.insert(id);
}

// Marks the ids even when they were admitted, where retire passes those over. It changes the list
// that fact() reports, not the admitted set that accepts() reads.
void Ledger::retire_superseded(const Owner& o, const std::string& execution_id, const std::set<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> g(lock);
  auto it = states_.find(o);
  if (it == states_.end() || it->second.execution_id != execution_id) return;
  for (const auto& id : ids) it->second.retired_receipts.insert(id);
}

// Builds the members that are both attached to the worker and published as an event. A missing
// run_config or execution id becomes null, and execution_result later compares the execution_id
// member with the ledger.
Json Ledger::fact(const State& s) {
  Json ids = Json::array();
  for (const auto& r : s.retired_receipts) ids.push_back(r);
  return Json{{"scope", "owner"},
              {"script", s.owner.script},
              {"run_config", s.owner.run_config ? Json(*s.owner.run_config) : Json()},
              {"execution_id", s.execution_id ? Json(*s.execution_id) : Json()},
              {"source_ids", Json::array()},
              {"receipt_ids", ids}};
}

// Captures are counted, not flagged. If two queued builds hold the same figure its count is 2, and
// it stays in flight until both captures are over.
void Ledger::capture_begins(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> g(capture_mu_);
  for (const auto& id : ids) ++capturing_[id];
}

void Ledger::capture_ends(const std::vector<std::string>& ids) {
  {
    std::lock_guard<std::mutex> g(capture_mu_);
    for (const auto& id : ids) {
      auto it = capturing_.find(id);
      if (it != capturing_.end() && --it->second <= 0) capturing_.erase(it);
    }
    // Counts every finished capture of the project, whichever figure it was for. Waiters in
    // await_capture take a change of this number as progress.
    ++ended_;
  }
  capture_cv_.notify_all();
}

// The idle time limits a stretch without progress, not the whole wait. With 10 seconds of idle
// time and three captures of 8 seconds ahead of its own, a caller may wait 32 seconds and still
// get true. An idle time of zero makes it a plain check.
bool Ledger::await_capture(const std::string& id, std::chrono::milliseconds idle) {
  std::unique_lock<std::mutex> g(capture_mu_);
  while (capturing_.count(id) != 0) {
    // Read again in each round, so that the end of another figure's capture wakes the wait and
    // starts a full idle period anew.
    const unsigned long long seen = ended_;
    if (!capture_cv_.wait_for(g, idle, [&] { return capturing_.count(id) == 0 || ended_ != seen; })) return false;
  }
  return true;
}

namespace {

// Guards g_ledgers, g_expected and the native source map kept in each project context. It is not
// recursive, so no code that takes it may be called while it is held.
std::mutex g_ledgers_mu;
// Shared pointers let a queued capture go on using its ledger after forget() has dropped it from
// this map.
std::map<std::string, std::shared_ptr<Ledger>> g_ledgers;
// The invalidation fact last attached to each worker.
std::mutex g_facts_mu;
// The key is only an address and does not tell which execution the fact belongs to, so
// execution_result compares the fact with the ledger before handing it out.
std::map<const void*, Json> g_facts;
// Per project: source id → receipt id of the latest capture.
std::map<std::string, std::map<std::string, std::string>> g_expected;
// Snapshot ids pinned by running exports, and the pins of this thread's
// export.
std::mutex g_pins_mu;
// Counts the pins of each id, as several exports can use one snapshot at the same time.
std::map<std::string, int> g_pins;
// Points to the list of the innermost PinScope on this thread. Without a scope it is null and
// loading a snapshot pins nothing.
thread_local std::vector<std::string>* t_pins = nullptr;

std::mutex g_native_mu;
NativeHooks g_native;

// Hands out a copy, so that hooks are called without this mutex held.
NativeHooks native_hooks() {
  std::lock_guard<std::mutex> g(g_native_mu);
  return g_native;
}

// The native session a snapshot source was captured from (session id,
// script), per project; guarded by g_ledgers_mu.
std::pair<std::string, std::string>* native_source(const http::ProjectPtr& ctx, const std::string& source_id) {
  // The pointer leads into the map, so it may be used only while the caller holds the mutex;
  // callers copy the session id before letting go.
  auto it = ctx->svg_snapshot_native_sources.find(source_id);
  return it == ctx->svg_snapshot_native_sources.end() ? nullptr : &it->second;
}

// The project root of the worker's spec comes before its figures folder. The project is only
// looked up in the table, so the result is null when it is not open or when neither path is set.
http::ProjectPtr project_of(const pool::WorkerSession& w) {
  std::string root = w.spec && !(*w.spec)->project_root.empty() ? (*w.spec)->project_root : w.figures_dir;
  if (root.empty()) return nullptr;
  std::string id = http::project_id(root);
  return http::ProjectTable::instance().get(id);
}

// For a native worker the owner comes from the installed hook alone, and without that hook it has
// none. Other workers are identified by their script and run_config.
std::optional<Owner> owner_of(const pool::WorkerSession& w) {
  if (renderauth::is_native(w)) {
    auto hooks = native_hooks();
    return hooks.owner ? hooks.owner(w) : std::nullopt;
  }
  std::optional<std::string> rc;
  if (w.spec && !(*w.spec)->run_config.empty()) rc = (*w.spec)->run_config;
  return owner(w.script_name, rc);
}

void attach_fact(const void* worker, const Json& fact) {
  std::lock_guard<std::mutex> g(g_facts_mu);
  g_facts[worker] = fact;
}

std::optional<Json> fact_of(const void* worker) {
  std::lock_guard<std::mutex> g(g_facts_mu);
  auto it = g_facts.find(worker);
  if (it == g_facts.end()) return std::nullopt;
  return it->second;
}

// The members of the fact are placed beside pj at the top level of the event, not nested below a
// member of their own.
void publish(const std::string& pj, const Json& fact) {
  Json data = Json{{"pj", pj}};
  for (auto it = fact.begin(); it != fact.end(); ++it) data[it.key()] = it.value();
  http::sse_publish(INVALIDATED_EVENT, data);
}

void set_expected(const std::string& pj, const std::string& source_id, const std::string& receipt_id) {
  std::lock_guard<std::mutex> g(g_ledgers_mu);
  g_expected[pj][source_id] = receipt_id;
}

std::optional<std::string> expected_receipt(const std::string& pj, const std::string& source_id) {
  // A source captured from a native session expects that session's
  // current receipt.
  if (auto ctx = http::ProjectTable::instance().get(pj)) {
    // The session id is copied under the lock and the hook is called after it is released. A hook
    // that came back into this code for the same mutex would otherwise block its own thread.
    std::string session;
    {
      std::lock_guard<std::mutex> g(g_ledgers_mu);
      if (auto* n = native_source(ctx, source_id)) session = n->first;
    }
    if (!session.empty()) {
      auto hooks = native_hooks();
      // For a source held by a native session there is no fallback to g_expected: without the hook
      // the answer is nothing.
      return hooks.current_receipt_id ? hooks.current_receipt_id(session) : std::nullopt;
    }
  }
  std::lock_guard<std::mutex> g(g_ledgers_mu);
  auto p = g_expected.find(pj);
  if (p == g_expected.end()) return std::nullopt;
  auto it = p->second.find(source_id);
  if (it == p->second.end()) return std::nullopt;
  return it->second;
}

// Does a stored record still show what its script draws now?
bool matches_current(const http::ProjectPtr& ctx, const std::string& source_id, const svgstore::LoadResult& rec,
                     bool explicit_ref, bool static_binding) {
  std::string receipt_id = core::json_str(rec.receipt, "receipt_id");
  std::optional<Owner> o;
  if (rec.execution_owner.is_object())
    o = owner(core::json_str(rec.execution_owner, "script"),
              rec.execution_owner["run_config"].is_string()
                  ? std::optional<std::string>(rec.execution_owner["run_config"].get<std::string>())
                  : std::nullopt);
  // The ledger is asked first because it knows which run is current. Only when it has no state for
  // the owner does the decision pass to the expected receipt below.
  if (ctx && o) {
    std::optional<execsetup::RunSelection> run;
    for (const auto& w : pool::refresh_owner_execution(ctx->path.string(), o->script, run)) {
      if (!w) continue;
      // Called for its effect, not its result: it brings the ledger up to the worker's latest
      // execution, so that the verdict asked below is not about an earlier run.
      execution_result(w);
      // A run that is under way but not yet observed may be changing the figure, so no stored
      // record counts as current meanwhile.
      if (pool::execution_inflight_unobserved(*w)) return false;
    }
    auto verdict = ledger_of(ctx->id)->accepts(*o, receipt_id);
    if (verdict) {
      std::string session;
      {
        std::lock_guard<std::mutex> g(g_ledgers_mu);
        if (auto* n = native_source(ctx, source_id)) session = n->first;
      }
      // A native session's live figures move on at each barrier.
      if (*verdict && !session.empty()) {
        auto hooks = native_hooks();
        auto now = hooks.current_receipt_id ? hooks.current_receipt_id(session) : std::nullopt;
        // The ledger having admitted the receipt is not enough here; it must also be the one the
        // session reports at this moment.
        return now && *now == receipt_id;
      }
      return *verdict;
    }
  }
  auto expected = ctx ? expected_receipt(ctx->id, source_id) : std::nullopt;
  // Expected receipts live only in memory, so after a restart there are none until a figure is
  // captured. Then a record passes only if the caller named that snapshot, or if it stands for an
  // unedited file on disk.
  if (!expected) return explicit_ref || static_binding;
  return *expected == receipt_id;
}

std::string random32() { return core::random_hex(16); }

}  // namespace

// Creates the ledger on first use, so the result is not null and all callers for one project share
// the same object.
std::shared_ptr<Ledger> ledger_of(const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_ledgers_mu);
  auto& l = g_ledgers[project_id];
  if (!l) l = std::make_shared<Ledger>();
  return l;
}

// A later ledger_of() for the project starts with an empty ledger, whose accepts() answers
// nothing. Captures already queued keep the old ledger and end their marks there.
void forget(const std::string& project_id) {
  std::lock_guard<std::mutex> g(g_ledgers_mu);
  g_ledgers.erase(project_id);
  g_expected.erase(project_id);
}

// Returns the snapshot folder of a project and throws if it does not lie within the project. The
// folder need not exist yet.
fs::path storage_root(const fs::path& project_root) {
  fs::path own = config::project_store_dir(project_root);
  fs::path store = own / svgstore::STORE_DIRNAME;
  // Both levels below the project are looked at without following links. A folder that is missing
  // is not a link and passes.
  for (const fs::path& p : {own, store})
    if (fs::is_symlink(fs::symlink_status(p))) throw std::invalid_argument("unsafe project Figure snapshot directory");
  std::error_code ec;
  fs::path root = fs::weakly_canonical(project_root, ec);
  fs::path real = fs::weakly_canonical(store, ec);
  // Also catches a way out that the two checks above do not see. If the project is /p and the
  // store resolves to /q/s, the relative path is ../q/s and its first part gives it away.
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") throw std::invalid_argument("unsafe project Figure snapshot directory");
  return store;
}

// A failure is turned into an empty string, so that neither saving nor looking up a snapshot fails
// for want of a fingerprint.
std::string remap_fingerprint(const fs::path& project_root) {
  try {
    return execsetup::remap_fingerprint(pool::services().remap_snapshot(project_root.string()).second);
  } catch (...) {
    return "";
  }
}

// ------------------------------------------------------------ observing

void execution_observed(pool::WorkerSession& w, const std::string& execution_id) {
  if (!w.execution_replaces_current) return;  // one-shot sessions
  auto ctx = project_of(w);
  auto o = owner_of(w);
  if (!ctx || !o) return;
  auto ledger = ledger_of(ctx->id);
  auto state = ledger->observe(*o, execution_id, pool::execution_started_ns(execution_id), &w);
  // Nothing came back because a run at least as recent is already recorded; announcing this one
  // would set clients back to an older run.
  if (!state) return;
  // The fact goes out at once, before the store is read. If listing the records then fails, the
  // worker and the clients still know that a new execution has begun.
  attach_fact(&w, Ledger::fact(*state));
  publish(ctx->id, Ledger::fact(*state));
  Json rows;
  try {
    rows = svgstore::source_records_for_owner(ctx->path, o->script, o->run_config, storage_root(ctx->path));
  } catch (const std::exception& e) {
    log::warning("export", "figure snapshots of %s not listed: %s", o->script, e.what());
    return;
  }
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.value("receipt_id", ""));
  // The store was read without the lock. It is now held from get through retire to the second get,
  // so that no other run can take over between the check and the change.
  std::lock_guard<std::recursive_mutex> g(ledger->lock);
  auto now = ledger->get(*o);
  if (!now || now->execution_id != execution_id) return;
  ledger->retire(*o, execution_id, ids);
  auto after = ledger->get(*o);
  // A second event is sent only when retiring added ids, since clients already have the first one.
  if (!after || after->retired_receipts == now->retired_receipts) return;
  attach_fact(&w, Ledger::fact(*after));
  publish(ctx->id, Ledger::fact(*after));
}

// Brings the ledger up to date with the worker and returns its invalidation fact, or nothing when
// that fact no longer describes the owner's current run. Other functions here also call it only to
// refresh the ledger.
std::optional<Json> execution_result(const Renderer& worker) {
  if (!worker || !worker->execution_replaces_current) return std::nullopt;
  auto ctx = project_of(*worker);
  auto o = owner_of(*worker);
  // Native sessions report their state through the hooks, so no fact is derived for them here.
  if (renderauth::is_native(*worker)) return std::nullopt;
  auto latest = pool::refresh_execution(*worker);
  auto ledger = ctx ? ledger_of(ctx->id) : nullptr;
  if (latest && ctx && o) {
    auto state = ledger->get(*o);
    long long started = pool::execution_started_ns(*latest);
    // Covers an execution the observer did not report: the ledger has no state, the worker's run
    // is later than the recorded one, or the run is recorded but this worker has no fact yet.
    if (!state || state->started_ns < started || (state->execution_id == latest && !fact_of(worker.get())))
      execution_observed(*worker, *latest);
  }
  auto facts = pool::execution_facts(*worker);
  if (facts.execution_observation_unknown && ledger && o)
    ledger->uncertain(*o, worker.get(), facts.execution_unknown_started_ns);
  auto fact = fact_of(worker.get());
  if (!fact) return std::nullopt;
  if (ledger && o) {
    // Read again because the calls above may have changed it. The fact is withheld if the run is
    // uncertain, belongs to another worker or has a different execution id.
    auto state = ledger->get(*o);
    if (!state || state->unknown || state->worker != worker.get() || Json(state->execution_id.value_or("")) != (*fact)["execution_id"])
      return std::nullopt;
  }
  return *fact;
}

// ------------------------------------------------------------- loading

namespace {

// The stored snapshot an export of the figure would take now, checked to
// still match, or nothing.
std::optional<svgstore::LoadResult> current_snapshot(const http::ProjectPtr& ctx, const std::string& figure_id,
                                                     const Json& overrides,
                                                     const std::optional<sources::FrozenSource>& static_source,
                                                     const Json& reference) {
  fs::path store = storage_root(ctx->path);
  std::optional<std::string> static_sha;
  if (static_source) static_sha = static_source->artifact.bytes_sha256;
  const std::string remap = remap_fingerprint(ctx->path);
  const std::string patch_hash = patchspec::patch_hash(overrides);
  std::optional<svgstore::LoadResult> rec;
  // A reference names one particular snapshot and there is no fallback to another. Without one,
  // the store is asked by figure, edits, file hash and fingerprint.
  if (reference.is_object())
    rec = svgstore::load_snapshot(ctx->path, reference, figure_id, patch_hash, static_sha, remap, store);
  else
    rec = svgstore::load(ctx->path, figure_id, patch_hash, static_sha, remap, store);
  if (!rec) return std::nullopt;
  bool runtime = sourceadmit::is_runtime_id(figure_id);
  // True only for an unedited figure that is a file on disk. Its lookup includes the hash of the
  // file's bytes, which is why matches_current may accept it when no receipt is expected.
  bool static_binding = static_source && overrides.empty() && !runtime;
  if (!matches_current(ctx, figure_id, *rec, reference.is_object(), static_binding)) return std::nullopt;
  return rec;
}

}  // namespace

std::string svg_snapshot_state(const std::string& figure_id, const sources::FrozenSource& static_source,
                               const Json& reference) {
  auto ctx = http::ctx_or_none();
  if (!ctx) return SNAPSHOT_NONE;
  // With a wait of zero this only asks whether a capture is in flight, so a status request does
  // not block on a drawing. Capturing is reported even when an older snapshot is stored.
  if (!ledger_of(ctx->id)->await_capture(figure_id, std::chrono::milliseconds(0))) return SNAPSHOT_CAPTURING;
  try {
    return current_snapshot(ctx, figure_id, Json::array(), static_source, reference) ? SNAPSHOT_READY : SNAPSHOT_NONE;
  } catch (const std::exception& e) {
    log::info("export", "figure snapshot of %s not looked up: %s", figure_id, e.what());
    return SNAPSHOT_NONE;
  }
}

// Writes the current snapshot of a figure into the staging folder and returns it as a frozen
// source with its SVG as companion. Gives nothing without a project or a current snapshot, and the
// caller must then draw the figure itself if it needs one.
std::optional<sources::FrozenSource> load_svg_snapshot(const std::string& figure_id, const Json& overrides,
                                                       const fs::path& staging,
                                                       const std::optional<sources::FrozenSource>& static_source,
                                                       const Json& reference) {
  auto ctx = http::ctx_or_none();
  if (!ctx) return std::nullopt;
  // The figure may have been rendered a moment ago, its capture still
  // queued behind the build's other figures or running: its snapshot is
  // waited for while the captures make progress.
  if (!ledger_of(ctx->id)->await_capture(figure_id, CAPTURE_WAIT))
    log::warning("export", "the capture of %s is still running; its snapshot is looked up without it", figure_id);
  auto rec = current_snapshot(ctx, figure_id, overrides, static_source, reference);
  if (!rec) return std::nullopt;
  // The pin makes the snapshot count as referenced for the store, through pinned_ids() and
  // layout_references(), until this thread's PinScope ends.
  if (!rec->snapshot_id.empty() && t_pins) {
    std::lock_guard<std::mutex> g(g_pins_mu);
    ++g_pins[rec->snapshot_id];
    t_pins->push_back(rec->snapshot_id);
  }
  // A random part in the name keeps several figures, or the same figure used twice, apart in one
  // staging folder.
  std::string name = "snapshot-" + random32();
  fs::path pdf = staging / (name + ".pdf"), svg = staging / (name + ".svg");
  atomicio::write_bytes(pdf, rec->pdf);
  atomicio::write_bytes(svg, rec->svg);
  auto art = [](const Json& payload) {
    Json p = payload;
    p.erase("source_artifact_version");
    return figcapture::make_source_artifact(p["source_id"], p["origin"], p["kind"], p["bytes_sha256"], p["size_bytes"],
                                            p["receipt_id"], p["generation"], p["patch_hash"], p["receipt_identity"]);
  };
  auto companion = std::make_shared<sources::FrozenSource>();
  companion->artifact = art(rec->svg_artifact);
  companion->path = svg;
  companion->receipt = rec->receipt;
  sources::FrozenSource out;
  // With a file on disk, that file remains the main artifact; the snapshot lends only its receipt
  // and its SVG. The hash of the file is kept beside the SVG to show which bytes it stands for.
  if (static_source) {
    out = *static_source;
    out.receipt = rec->receipt;
    out.svg = companion;
    out.svg_source_sha256 = static_source->artifact.bytes_sha256;
  } else {
    out.artifact = art(rec->pdf_artifact);
    out.path = pdf;
    out.receipt = rec->receipt;
    out.svg = companion;
  }
  return out;
}

// Remembers the list that was active before, so scopes can be nested. A scope must end on the
// thread that created it, because the pointer it restores belongs to that thread.
PinScope::PinScope() : previous_(t_pins) { t_pins = &ids_; }

PinScope::~PinScope() {
  t_pins = previous_;
  std::lock_guard<std::mutex> g(g_pins_mu);
  // The list holds one entry for each pin, repeats included, so the counts balance. If two exports
  // pin one id its count is 2, and the end of the first leaves it pinned.
  for (const auto& id : ids_)
    if (--g_pins[id] <= 0) g_pins.erase(id);
}

std::set<std::string> pinned_ids() {
  std::lock_guard<std::mutex> g(g_pins_mu);
  std::set<std::string> out;
  for (const auto& [id, n] : g_pins)
    if (n > 0) out.insert(id);
  return out;
}

// Does nothing for a source without an SVG, as a snapshot is a PDF and SVG pair. Without
// static_sha256 the record stands for the figure itself; with it, for a disk file with exactly
// those bytes.
void save_svg_snapshot(const sources::FrozenSource& source, const std::optional<std::string>& static_sha256,
                       const fs::path& project_root, const Json& execution_owner) {
  auto rep = source.svg_representation();
  if (!rep) return;
  svgstore::SaveArgs a;
  a.project_root = project_root;
  a.source_id = source.artifact.source_id;
  a.patch_hash = source.artifact.patch_hash.is_string() ? source.artifact.patch_hash.get<std::string>() : "";
  a.pdf = sources::read_frozen(source);
  a.svg = sources::read_frozen(*rep);
  a.pdf_artifact = source.artifact.to_payload();
  a.receipt = source.receipt ? *source.receipt : Json::object();
  a.execution_owner = execution_owner;
  a.static_sha256 = static_sha256;
  a.remap_fingerprint = remap_fingerprint(project_root);
  a.storage_root = storage_root(project_root);
  svgstore::save(a);
}

// ------------------------------------------------------------- capture

namespace {

// The project PDF that the registry maps to this script's stem, or empty.
std::string registered_pdf(const pool::WorkerSession& w, const std::string& stem) {
  // The script's own folder is tried before the project root: for plots/a.py and stem fig1 the
  // candidates are plots/fig1.pdf and then fig1.pdf. One counts only if the registry gives the
  // same stem and script and the file exists; an exception just moves on to the next.
  std::string dir = fs::path(w.script_name).parent_path().generic_string();
  for (const std::string& cand : {dir.empty() ? stem + ".pdf" : dir + "/" + stem + ".pdf", stem + ".pdf"}) {
    try {
      auto [found, info] = http::disk_panel_rel(cand);
      if (found == stem && info && core::json_str(*info, "script") == w.script_name &&
          fs::is_regular_file(fs::path(w.figures_dir) / cand))
        return cand;
    } catch (...) {
    }
  }
  return "";
}

// Whether a figure's PDF holds a raster image (an image, or artists drawn
// rasterised), the only part of it that the resolution it is saved at
// changes; true when it cannot be told. The worker's PDF writer keeps every
// image in an image object of its own.
bool holds_raster(const fs::path& pdf) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(pdf.string().c_str());
    // Goes through all objects of the file, not the resources of its pages, so an image used only
    // inside a nested form is found as well.
    for (QPDFObjectHandle obj : q.getAllObjects()) {
      if (!obj.isStream()) continue;
      QPDFObjectHandle subtype = obj.getDict().getKey("/Subtype");
      if (subtype.isName() && subtype.getName() == "/Image") return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// Draws one unedited figure and stores it under its asset id, then a second time under the disk
// PDF if the two prove to be the same figure. Each early return leaves the figure without what
// would have followed.
void capture_one(const Renderer& w, const http::ProjectPtr& ctx, const Json& d) {
  std::string asset = core::json_str(d, "asset_id"), stem = core::json_str(d, "stem");
  if (asset.empty() || stem.empty() || !w->built || w->figures_dir.empty()) return;
  auto facts = figureserial::execution_receipt(w);
  if (!facts) return;
  auto o = owner_of(*w);
  const std::string receipt_id = facts->receipt_id;
  const bool native = renderauth::is_native(*w);
  const NativeHooks hooks = native ? native_hooks() : NativeHooks{};
  if (o) {
    // For an ordinary worker the instance in the receipt is the execution id that the ledger
    // compares; a native worker's id comes from its hook.
    std::string execution = facts->receipt->fields().instance;
    if (native) execution = hooks.execution_id ? hooks.execution_id(*w).value_or("") : "";
    // A worker that is no longer the owner's current one stops here, before it could overwrite the
    // receipts expected for these figures.
    if (!ledger_of(ctx->id)->admit(*o, w.get(), execution, receipt_id)) return;
  }
  std::string original = core::json_str(d, "original_artifact");
  // A sandboxed run writes no project file; the registered PDF of the stem
  // is the candidate instead. Either is bound only when its pixels prove it
  // is this figure.
  if (original.empty()) original = registered_pdf(*w, stem);
  // Set before the drawing starts, so that a lookup decided by the expected receipt already
  // rejects snapshots of an earlier run while this one is being made.
  set_expected(ctx->id, asset, receipt_id);
  if (!original.empty()) set_expected(ctx->id, original, receipt_id);
  {
    std::lock_guard<std::mutex> g(g_ledgers_mu);
    // An ordinary capture removes the native entry of the same id. Otherwise a figure once drawn
    // by a native session would still be judged by that session's receipt.
    for (const std::string& id : {asset, original}) {
      if (id.empty()) continue;
      if (native && hooks.session_id)
        ctx->svg_snapshot_native_sources[id] = {hooks.session_id(*w), core::json_str(d, "script")};
      else
        ctx->svg_snapshot_native_sources.erase(id);
    }
  }
  const fs::path store = storage_root(ctx->path);
  const std::string remap = remap_fingerprint(ctx->path);
  const std::string zero = patchspec::patch_hash(Json::array());
  // The figure is already stored for this very receipt, so it is not drawn again.
  if (auto have = svgstore::load(ctx->path, asset, zero, std::nullopt, remap, store))
    if (core::json_str(have->receipt, "receipt_id") == receipt_id) return;
  svgstore::activate(ctx->path, asset, facts->public_facts, remap, store);
  if (!original.empty()) svgstore::activate(ctx->path, original, facts->public_facts, remap, store);

  fs::path staging = config::data_dir() / STAGING_DIRNAME;
  core::makefolders::make(staging);
  fs::path tmp = staging / ("capture-" + core::random_hex(8));
  core::makefolders::make(tmp);
  // Removes the scratch folder on every way out, whether by return or by exception.
  core::ScopedTree cleanup{tmp};
  pool::ExportOptions opts;
  opts.svg_path = (tmp / "figure.svg").string();
  opts.require_built = true;
  opts.snapshot_only = true;
  // Made by a copy of the worker: a render asked meanwhile does not wait
  // for it.
  Json reply = w->export_detached(stem, Json::array(), (tmp / "figure.pdf").string(), "pdf", 600, opts);
  // The receipt is read again after the drawing. If the worker has run anew meanwhile, the files
  // may show the new run and must not be stored under the old receipt.
  auto again = figureserial::execution_receipt(w);
  if (!again || again->receipt_id != receipt_id) return;
  if (!reply.contains("svg") || core::json_str(reply["svg"], "path") != opts.svg_path) return;
  // The hash and size the worker reported are handed to the normalising step, to be held against
  // the file that was written.
  artifactinspect::Expected ack{core::json_str(reply["svg"], "sha256"),
                                reply["svg"].value("size_bytes", Json(0)).get<int64_t>()};
  artifactinspect::normalize_worker_svg(tmp / "figure.svg", ack);

  sources::FrozenSource pair;
  pair.artifact = receipt::source_artifact_for(*facts->receipt, tmp / "figure.pdf", Json(asset), Json(zero));
  pair.path = tmp / "figure.pdf";
  pair.receipt = facts->public_facts;
  auto svg = std::make_shared<sources::FrozenSource>();
  // Taken only after the SVG was normalised, so that the artifact describes the file as it will be
  // stored.
  svg->artifact = receipt::source_artifact_for(*facts->receipt, tmp / "figure.svg", Json(asset), Json(zero));
  svg->path = tmp / "figure.svg";
  svg->receipt = facts->public_facts;
  pair.svg = svg;
  Json owner_json = o ? o->to_json() : Json(nullptr);
  save_svg_snapshot(pair, std::nullopt, ctx->path, owner_json);

  // Bound to the disk PDF the script wrote, when its pixels are the
  // captured figure's (as closely as two saves of one figure agree).
  if (!original.empty() && core::ends_with(core::to_lower_ascii(original), ".pdf")) {
    fs::path disk = ctx->path / original;
    struct stat st;
    // The path itself is looked at, without following a link: only a regular file can be bound.
    if (::lstat(disk.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    Json context = sourceadmit::checks().create_context(disk, original);
    // The disk file was drawn at the script's own resolution: it is
    // compared with the figure drawn at that resolution, so that what was
    // rasterised (images, colour bars) has the same pixels when it is the
    // same figure. A figure with nothing rasterised is the captured PDF at
    // any resolution.
    fs::path candidate = tmp / "figure.pdf";
    if (holds_raster(candidate)) {
      pool::ExportOptions own;
      own.require_built = true;
      own.snapshot_only = true;
      own.script_dpi = true;
      candidate = tmp / "zero-edit.pdf";
      w->export_detached(stem, Json::array(), candidate.string(), "pdf", 600, own);
      // The second drawing took time as well, so the receipt is checked once more before the two
      // files are compared.
      auto now = figureserial::execution_receipt(w);
      if (!now || now->receipt_id != receipt_id) return;
    }
    try {
      sourceadmit::validate_redraw(disk, candidate, context);
    } catch (const sourceadmit::ArtifactContextError& e) {
      // The disk file is not this figure (the script changed since it was
      // written, or it saves with other options): no binding.
      log::info("export", "%s is not bound to the figure of %s: %s", original, asset, e.what());
      // Only the binding to the disk file is given up; the snapshot under the asset id has been
      // saved above and stays.
      return;
    }
    // The hash comes from the context made before the comparison, so the binding names the bytes
    // that were compared, not what the file may hold later.
    std::string disk_sha = core::json_str(context, "bytes_sha256");
    // What is saved is the captured pair again, under the name of the disk file. Neither the disk
    // file nor the drawing at the script's resolution goes into the store.
    sources::FrozenSource bound = pair;
    bound.artifact = receipt::source_artifact_for(*facts->receipt, tmp / "figure.pdf", Json(original), Json(zero));
    auto bsvg = std::make_shared<sources::FrozenSource>(*svg);
    bsvg->artifact = receipt::source_artifact_for(*facts->receipt, tmp / "figure.svg", Json(original), Json(zero));
    bound.svg = bsvg;
    save_svg_snapshot(bound, disk_sha, ctx->path, owner_json);
  }
}

}  // namespace

namespace {

// One background thread captures builds in turn; a worker already queued
// or captured for its current build is skipped.
// A build queued for capture, with the ids each of its figures may store
// snapshots under, marked in flight in its project's ledger until that
// figure's capture is over.
struct Queued {
  Renderer worker;
  std::shared_ptr<Ledger> ledger;
  std::vector<std::vector<std::string>> ids;  // by figure, in descriptor order
  std::vector<bool> ended;
  // Whether the worker still counts this capture as pending.
  bool pending = false;
  // Can be called twice for a figure, once by the capture and once by done(). The ended flag
  // ensures that each capture_begins is matched by one capture_ends.
  void figure_done(size_t i) {
    if (!ledger || i >= ids.size() || ended[i]) return;
    ended[i] = true;
    ledger->capture_ends(ids[i]);
  }
  // Ends all that is still open, including figures the capture did not reach because it returned
  // early. A second call does nothing.
  void done() {
    for (size_t i = 0; i < ids.size(); ++i) figure_done(i);
    if (pending && worker) worker->capture_over();
    pending = false;
  }
};

struct CaptureQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> queue;
  // Pairs of worker address and build id. An entry stays after its capture, so that asking again
  // for the same build does not draw it again.
  std::set<std::pair<const void*, std::string>> seen;
  bool stop = false;
  std::thread thread;
};

CaptureQueue& capture_queue() {
  // Allocated once and not destroyed, so the thread and the shutdown step cannot meet a mutex that
  // static destruction has already taken down.
  static CaptureQueue& q = *new CaptureQueue;
  return q;
}

void capture_loop() {
  auto& q = capture_queue();
  for (;;) {
    Queued item;
    {
      std::unique_lock<std::mutex> g(q.mu);
      q.cv.wait(g, [&] { return q.stop || !q.queue.empty(); });
      if (q.stop) return;
      // A build whose worker was evicted goes first: the worker stays open
      // for it, and only until it is captured.
      auto next = std::find_if(q.queue.begin(), q.queue.end(),
                               [](const Queued& qi) { return qi.worker && qi.worker->evicted; });
      if (next == q.queue.end()) next = q.queue.begin();
      item = std::move(*next);
      q.queue.erase(next);
    }
    // Calls done() also when the capture throws. Without it, exports would wait for figures whose
    // capture is over, and the worker would keep counting it as pending.
    struct Done {
      Queued& item;
      ~Done() { item.done(); }
    } done{item};
    // Runs without the queue's lock, so requests can queue further builds while figures are drawn.
    capture_svg_snapshots(item.worker, [&item](size_t i) { item.figure_done(i); });
  }
}

// The ids a build's capture may store snapshots under: each figure's asset
// id and the disk file it is bound to (the file the script wrote, else the
// registered PDF of its stem).
std::vector<std::vector<std::string>> capture_ids(const pool::WorkerSession& w, const http::ProjectPtr& ctx) {
  std::vector<std::vector<std::string>> ids;
  if (!w.last_build_descriptors.is_array() || w.figures_dir.empty()) return ids;
  http::BoundProject bound(ctx);
  for (const auto& d : w.last_build_descriptors) {
    // An entry is added before the figure is checked, so ids[i] belongs to descriptor i even when
    // a descriptor is skipped. figure_done depends on that index.
    std::vector<std::string>& own = ids.emplace_back();
    std::string asset = core::json_str(d, "asset_id"), stem = core::json_str(d, "stem");
    if (asset.empty() || stem.empty()) continue;
    own.push_back(asset);
    std::string original = core::json_str(d, "original_artifact");
    if (original.empty()) original = registered_pdf(w, stem);
    if (!original.empty()) own.push_back(original);
  }
  return ids;
}

}  // namespace

// Called after each result read through the door, so it must be cheap for a build already queued.
// The capture itself happens later on the background thread.
void queue_capture(const Renderer& w) {
  if (!w || !w->built || !w->execution_replaces_current) return;
  std::string build = w->last_build_execution_id.value_or("");
  // A native session's live figures change at each barrier: one capture
  // per instance of them.
  if (renderauth::is_native(*w)) {
    auto hooks = native_hooks();
    if (!hooks.instance) return;
    build = hooks.instance(*w);
  }
  auto& q = capture_queue();
  {
    // A first look that saves collecting the ids. The lock is released afterwards because
    // capture_ids consults the registry and the disk.
    std::lock_guard<std::mutex> g(q.mu);
    if (q.stop || q.seen.count({w.get(), build})) return;
  }
  Queued item{w, nullptr, {}, {}};
  if (auto ctx = project_of(*w)) {
    item.ledger = ledger_of(ctx->id);
    try {
      item.ids = capture_ids(*w, ctx);
    } catch (const std::exception& e) {
      log::info("export", "the figures of %s are captured unmarked: %s", w->script_name, e.what());
    }
  }
  std::lock_guard<std::mutex> g(q.mu);
  // The insertion is what decides: another thread may have queued the same build while the ids
  // were collected.
  if (q.stop || !q.seen.insert({w.get(), build}).second) return;
  item.ended.assign(item.ids.size(), false);
  // The marks are set while the queue is locked and before the build is visible in it, so the
  // thread cannot end a capture that has not begun.
  if (item.ledger)
    for (const auto& ids : item.ids) item.ledger->capture_begins(ids);
  // Matched by capture_over() in Queued::done(), which runs after the capture or when the queue is
  // dropped at shutdown.
  w->capture_queued();
  item.pending = true;
  q.queue.push_back(std::move(item));
  // The thread starts with the first build queued, and the shutdown step is registered with it, so
  // both happen once.
  if (!q.thread.joinable()) {
    q.thread = std::thread(capture_loop);
    shutdown::register_step("figure-snapshots", [] {
      auto& cq = capture_queue();
      std::deque<Queued> dropped;
      {
        std::lock_guard<std::mutex> lg(cq.mu);
        cq.stop = true;
        dropped.swap(cq.queue);
      }
      // Dropped builds must be ended too, or an export waiting for one of their figures would sit
      // out its whole idle time. The thread finishes the build it is working on before the join
      // returns.
      for (auto& d : dropped) d.done();
      cq.cv.notify_all();
      if (cq.thread.joinable()) cq.thread.join();
    });
  }
  q.cv.notify_one();
}

// Captures all figures of the worker's last build in turn. The callback is called for each figure
// reached, whether its capture succeeded or not, but not when one of the early returns is taken;
// Queued::done() covers those.
void capture_svg_snapshots(const Renderer& w, const std::function<void(size_t)>& figure_done) {
  if (!w || !w->built || !w->execution_replaces_current) return;
  if (renderauth::is_native(*w) && !native_hooks().owner) return;
  auto ctx = project_of(*w);
  if (!ctx) return;
  http::BoundProject bound(ctx);
  // Works on a copy, so the list being walked stays the same if the worker is given another
  // build's descriptors while figures are drawn.
  Json descriptors = w->last_build_descriptors;
  if (!descriptors.is_array()) return;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const Json& d = descriptors[i];
    try {
      capture_one(w, ctx, d);
    } catch (const Error& e) {
      log::warning("export", "figure snapshot of %s refused (%s): %s", core::json_str(d, "asset_id"),
                   e.code(), e.what());
    } catch (const std::exception& e) {
      log::info("export", "figure snapshot of %s not captured: %s", core::json_str(d, "asset_id"), e.what());
    }
    if (figure_done) figure_done(i);
  }
}

// ------------------------------------------------------ layout binding

namespace {

// Finds the panels with a fileId string, in all canvases or, for a document without a canvases
// array, in its own objects list. The pointers lead into the document, so members of a panel may
// be changed but the lists must not grow or shrink while they are in use.
std::vector<Json*> panel_objects(Json& doc) {
  std::vector<Json*> out;
  auto take = [&](Json& list) {
    if (!list.is_array()) return;
    for (auto& o : list)
      if (o.is_object() && core::json_str(o, "type") == "panel" && o.contains("fileId") && o["fileId"].is_string())
        out.push_back(&o);
  };
  if (!doc.is_object()) return out;
  if (doc.contains("canvases") && doc["canvases"].is_array()) {
    for (auto& c : doc["canvases"])
      if (c.is_object() && c.contains("objects")) take(c["objects"]);
  } else if (doc.contains("objects")) {
    take(doc["objects"]);
  }
  return out;
}

// What binding reads of the project once per document: its snapshot
// store (or the refusal of an unsafe one) and the fingerprint of its input
// remapping, each taken when a panel first needs it.
class ProjectFacts {
 public:
  explicit ProjectFacts(fs::path root) : root_(std::move(root)) {}
  const fs::path& store() {
    // A refusal is remembered like a result, so the folder is checked once and each panel that
    // needs it gets the same exception.
    if (!store_ && !store_error_) {
      try {
        store_ = storage_root(root_);
      } catch (...) {
        store_error_ = std::current_exception();
      }
    }
    if (store_error_) std::rethrow_exception(store_error_);
    return *store_;
  }
  // False only when the store folder is missing; asked again after a panel
  // was drawn (a drawing may create the store).
  bool may_hold_snapshots() {
    if (!may_hold_) {
      struct stat st;
      // Only an error saying that nothing is there counts as missing. On any other error the
      // lookup goes ahead.
      may_hold_ = ::lstat((config::project_store_dir(root_) / svgstore::STORE_DIRNAME).c_str(), &st) == 0 || errno != ENOENT;
    }
    return *may_hold_;
  }
  void drawing() { may_hold_.reset(); }
  const std::string& remap() {
    if (!remap_) remap_ = remap_fingerprint(root_);
    return *remap_;
  }

 private:
  fs::path root_;
  std::optional<fs::path> store_;
  std::exception_ptr store_error_;
  std::optional<std::string> remap_;
  std::optional<bool> may_hold_;
};

// The staging folder could not be made: binding of the whole document
// gives way, as it does when that happens before any panel is looked at.
struct StagingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The scratch folder of one document's drawings, made when a panel first
// needs to be drawn and removed, with all in it, at the end.
class Staging {
 public:
  const fs::path& path() {
    if (!cleanup_) {
      try {
        fs::path p = config::data_dir() / STAGING_DIRNAME / ("save-" + core::random_hex(8));
        core::makefolders::make(p);
        path_ = std::move(p);
      } catch (const std::exception& e) {
        throw StagingError(e.what());
      }
      // Set only once the folder exists; until then each call of path() tries to make it.
      cleanup_.emplace(path_);
    }
    return path_;
  }

 private:
  fs::path path_;
  std::optional<core::ScopedTree> cleanup_;
};

// Overrides that are missing or not an array count as no edits. The result refers into the panel
// and holds only as long as that member stays.
const Json& panel_overrides(const Json& panel) {
  static const Json none = Json::array();
  const auto it = panel.find("overrides");
  return it != panel.end() && it->is_array() ? *it : none;
}

// Returns the reference of the snapshot the panel is bound to, or null when an unedited file has
// none. It throws when the panel needs a snapshot, because of edits or a runtime id, or came with
// a reference, and none could be confirmed.
Json bind_panel(Json& panel, Staging& staging, ProjectFacts& project) {
  const std::string source = panel["fileId"].get<std::string>();
  Json candidate(nullptr);
  if (const auto it = panel.find("figureSnapshot"); it != panel.end()) {
    // The reference is taken out of the panel at once and put back only after a record was
    // confirmed, so a panel cannot keep one that no longer holds.
    candidate = std::move(*it);
    panel.erase(it);
  }
  const Json& overrides = panel_overrides(panel);
  const bool runtime = sourceadmit::is_runtime_id(source);
  const bool needs_exec = runtime || !overrides.empty();
  std::optional<sources::FrozenSource> static_source;
  if (!needs_exec) {
    // An unedited file that is not a PDF can be used as it is; a reference it carried is dropped.
    if (!core::ends_with(core::to_lower_ascii(source), ".pdf")) return nullptr;
    // A project without a snapshot store holds nothing a file could be
    // bound to: the answer every lookup below would give, without reading
    // the file.
    if (!project.may_hold_snapshots()) {
      if (candidate.is_object()) throw std::runtime_error("unbound");
      return nullptr;
    }
    fs::path file = http::safe_resolve(source);
    sources::FrozenSource st;
    st.artifact = sources::static_artifact(file, source);
    st.path = file;
    static_source = st;
  }
  // Cannot be null here, as bind_document returns before binding when no project is bound.
  auto ctx = http::ctx_or_none();
  const fs::path& store = project.store();
  const std::string& remap = project.remap();
  const std::string patch_hash = patchspec::patch_hash(overrides);
  std::optional<std::string> static_sha;
  if (static_source) static_sha = static_source->artifact.bytes_sha256;
  auto matching = [&](const std::optional<svgstore::LoadResult>& rec, bool explicit_ref) -> std::optional<svgstore::LoadResult> {
    if (!rec || !matches_current(ctx, source, *rec, explicit_ref, static_source && overrides.empty() && !runtime))
      return std::nullopt;
    return rec;
  };
  std::optional<svgstore::LoadResult> kept;
  // The snapshot the panel named is tried first, so a layout keeps the one it was saved with as
  // long as it is current. Next comes what the store holds for the figure, and only then a new
  // drawing.
  if (candidate.is_object())
    kept = matching(svgstore::load_snapshot(ctx->path, candidate, source, patch_hash, static_sha, remap, store), true);
  if (!kept) kept = matching(svgstore::load(ctx->path, source, patch_hash, static_sha, remap, store), false);
  if (!kept && needs_exec) {
    figureserial::ExecutionArgs a;
    a.staging = staging.path();
    a.include_svg = true;
    a.snapshot_only = true;
    a.existing_only = true;
    Json p{{"id", source}, {"overrides", overrides}};
    project.drawing();
    try {
      // The returned source is not used. What counts is whether the drawing put a snapshot into
      // the store, which the lookup after it finds out.
      figureserial::execution_source(p, a);
    } catch (const std::exception& e) {
      log::info("export", "no live figure to bind %s: %s", source, e.what());
    }
    kept = matching(svgstore::load(ctx->path, source, patch_hash, static_sha, remap, store), false);
  }
  if (kept && kept->snapshot_ref.is_object()) {
    panel["figureSnapshot"] = kept->snapshot_ref;
    return kept->snapshot_ref;
  }
  if (needs_exec || candidate.is_object()) throw std::runtime_error("unbound");
  return nullptr;
}

}  // namespace

// These are the panel members that binding reads or writes. Code here that comes to depend on
// another member has to add it.
const std::vector<std::string>& bound_panel_members() {
  static const std::vector<std::string> members = {"type", "id", "fileId", "overrides", "figureSnapshot"};
  return members;
}

// Binds each panel in place and returns the references by panel id, with the sources that could
// not be bound as warnings. Without a project the document is left as it came, references
// included.
Json bind_document(Json& doc) {
  Json out{{"warnings", Json::array()}, {"references", Json::object()}};
  auto ctx = http::ctx_or_none();
  if (!ctx) return out;
  auto panels = panel_objects(doc);
  if (panels.empty()) return out;
  ProjectFacts project(ctx->path);
  // Whether a panel that is not bound is warned of, as it came.
  std::vector<char> warn_unbound;
  // Recorded before any panel is bound, because bind_panel removes figureSnapshot and the question
  // could not be answered afterwards.
  warn_unbound.reserve(panels.size());
  for (const Json* panel : panels) {
    const Json& overrides = panel_overrides(*panel);
    warn_unbound.push_back(panel->contains("figureSnapshot") ||
                           sourceadmit::is_runtime_id((*panel)["fileId"].get_ref<const std::string&>()) ||
                           !overrides.empty());
  }
  std::set<std::string> warnings;
  try {
    Staging staging;
    for (size_t i = 0; i < panels.size(); ++i) {
      Json* panel = panels[i];
      try {
        Json ref = bind_panel(*panel, staging, project);
        if (ref.is_object()) out["references"][core::json_str(*panel, "id")] = std::move(ref);
      } catch (const StagingError&) {
        // Passed on to the outer handler: without a staging folder the whole document gives way,
        // not just this panel.
        throw;
      } catch (const std::exception& e) {
        panel->erase("figureSnapshot");
        const std::string& source = (*panel)["fileId"].get_ref<const std::string&>();
        if (warn_unbound[i]) warnings.insert(source);
        // The text unbound marks the ordinary outcome that no snapshot was found; only other
        // failures are logged.
        if (std::string(e.what()) != "unbound") log::info("export", "panel %s not bound: %s", source, e.what());
      } catch (...) {
        panel->erase("figureSnapshot");
        if (warn_unbound[i]) warnings.insert((*panel)["fileId"].get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    log::warning("export", "layout snapshot binding failed: %s", e.what());
    // The document is taken back as a whole. References already given are removed from panels and
    // result, and the warnings are built anew from what each panel looked like on arrival.
    warnings.clear();
    for (size_t i = 0; i < panels.size(); ++i) {
      if (warn_unbound[i]) warnings.insert((*panels[i])["fileId"].get<std::string>());
      panels[i]->erase("figureSnapshot");
    }
    out["references"] = Json::object();
  }
  for (const auto& w : warnings) out["warnings"].push_back(w);
  return out;
}

// -------------------------------------------------------------- package

int package_snapshots(const Json& doc, const fs::path& staging_store) {
  auto ctx = http::ctx_or_none();
  if (!ctx) return 0;
  const fs::path store = storage_root(ctx->path);
  const std::string remap = remap_fingerprint(ctx->path);
  // panel_objects needs a document it may change, so it works on a copy and the caller's stays as
  // it is.
  Json copy = doc;
  // Identifies a figure by source, edits, file hash and named snapshot. Two panels that agree in
  // all four are packaged once; the same figure under two snapshot ids is packaged twice.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> taken;
  int count = 0;
  for (Json* panel : panel_objects(copy)) {
    const std::string source = (*panel)["fileId"].get<std::string>();
    const Json overrides =
        panel->contains("overrides") && (*panel)["overrides"].is_array() ? (*panel)["overrides"] : Json::array();
    std::optional<std::string> file_sha;
    std::string patch_hash;
    try {
      if (overrides.empty() && !sourceadmit::is_runtime_id(source))
        file_sha = sources::static_artifact(http::safe_resolve(source), source).bytes_sha256;
      patch_hash = patchspec::patch_hash(overrides);
    } catch (...) {
      continue;  // a file that cannot be read or overrides that cannot be hashed: not packaged
    }
    const Json reference = panel->contains("figureSnapshot") ? (*panel)["figureSnapshot"] : Json(nullptr);
    const std::string snapshot_id = reference.is_object() ? core::json_str(reference, "snapshotId") : "";
    if (!taken.insert({source, patch_hash, file_sha.value_or(""), snapshot_id}).second) continue;
    // Unlike bind_panel, a reference that cannot be loaded is not replaced by another stored
    // record; the figure is then left out of the package.
    std::optional<svgstore::LoadResult> rec =
        reference.is_object()
            ? svgstore::load_snapshot(ctx->path, reference, source, patch_hash, file_sha, remap, store)
            : svgstore::load(ctx->path, source, patch_hash, file_sha, remap, store);
    if (!rec || !matches_current(ctx, source, *rec, reference.is_object(), file_sha.has_value())) continue;
    svgstore::SaveArgs a;
    a.project_root = ctx->path;
    a.source_id = source;
    a.patch_hash = patch_hash;
    a.pdf = rec->pdf;
    a.svg = rec->svg;
    a.pdf_artifact = rec->pdf_artifact;
    a.receipt = rec->receipt;
    a.execution_owner = rec->execution_owner;
    a.static_sha256 = file_sha;
    a.remap_fingerprint = remap;
    a.activate = true;
    // Written to the caller's staging store, while the record was read from the project's own.
    a.storage_root = staging_store;
    svgstore::save(a);
    ++count;
  }
  return count;
}

// ------------------------------------------------------------- wiring

namespace {

// The snapshot ids that the project's layout documents name.
std::set<std::string> layout_references(const fs::path& store_folder) {
  // Starts from the pins, so a snapshot used by a running export counts as referenced even if no
  // layout names it.
  std::set<std::string> out = pinned_ids();
  fs::path project_store = store_folder.parent_path();
  std::error_code ec;
  if (!fs::is_directory(project_store, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(project_store, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The snapshot folder is not entered: an id found in one of its own files would count as a
    // reference by a layout.
    if (it->path() == store_folder) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
    // Files above 64 MiB are not read. A size that cannot be determined comes back as the largest
    // value and is passed over in the same way.
    if (it->file_size(ec) > 64 * 1048576) continue;
    auto text = atomicio::try_read_file(it->path());
    // A text search spares parsing the files that cannot name a snapshot.
    if (!text || text->find("snapshotId") == std::string::npos) continue;
    auto doc = core::try_parse_json(*text);
    if (!doc) continue;
    // Looks at every depth, so ids are found in whatever part of a document they stand.
    std::function<void(const Json&)> walk = [&](const Json& v) {
      if (v.is_object()) {
        if (v.contains("snapshotId") && v["snapshotId"].is_string()) out.insert(v["snapshotId"].get<std::string>());
        for (const auto& [k, x] : v.items()) walk(x);
      } else if (v.is_array()) {
        for (const auto& x : v) walk(x);
      }
    };
    walk(*doc);
  }
  return out;
}

}  // namespace

void set_native_hooks(NativeHooks hooks) {
  std::lock_guard<std::mutex> g(g_native_mu);
  g_native = std::move(hooks);
}

NativeHooks installed_native_hooks() { return native_hooks(); }

// Lists the sources last captured from the given session, each with the receipt expected for it.
// Sources without an expected receipt are left out.
std::vector<std::pair<std::string, std::string>> native_snapshot_receipts(const std::string& project_id,
                                                                          const std::string& session_id) {
  std::vector<std::pair<std::string, std::string>> out;
  auto ctx = http::ProjectTable::instance().get(project_id);
  if (!ctx) return out;
  // Held over both maps, so that each source is paired with the receipt recorded at the same
  // moment.
  std::lock_guard<std::mutex> g(g_ledgers_mu);
  auto expected = g_expected.find(project_id);
  for (const auto& [source, held] : ctx->svg_snapshot_native_sources) {
    if (held.first != session_id) continue;
    if (expected == g_expected.end()) continue;
    auto r = expected->second.find(source);
    if (r != expected->second.end()) out.emplace_back(source, r->second);
  }
  return out;
}

void install() {
  static std::once_flag once;
  // Repeated calls have no further effect, so the observer is not registered twice.
  std::call_once(once, [] {
    pool::register_execution_observer(
        [](pool::WorkerSession& w, const std::string& id) { execution_observed(w, id); });
    // The present services are read, one entry is replaced and the set is written back, which
    // leaves the door's other services as they were.
    panel_door::DoorServices d = panel_door::services();
    auto previous = d.svg_execution_result;
    d.svg_execution_result = [](const panel_door::Renderer& r) -> std::optional<Json> {
      // Comes before queueing because it brings the ledger up to this execution. A capture that
      // ran ahead of it could be refused by admit(), which would still compare with the run
      // before.
      auto out = execution_result(r);
      // A build's figures are captured once per execution, off the
      // request's thread.
      queue_capture(r);
      return out;
    };
    panel_door::set_services(d);
    figureserial::SnapshotHooks h;
    h.load = load_svg_snapshot;
    h.save = [](const sources::FrozenSource& source, const figureserial::Renderer& worker, const std::string&) {
      auto ctx = http::ctx_or_none();
      if (!ctx) return;
      auto o = worker ? owner_of(*worker) : std::nullopt;
      // Saved without a file hash, so it is a record of the figure as drawn and not bound to a
      // disk file. Without a worker or an owner the record carries a null owner.
      save_svg_snapshot(source, std::nullopt, ctx->path, o ? o->to_json() : Json(nullptr));
    };
    figureserial::set_snapshot_hooks(h);
    svgstore::set_referenced_ids(layout_references);
  });
}

}  // namespace quorvel::svgexecution
