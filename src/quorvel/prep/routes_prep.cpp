// The preparation routes. The script-arguments route: the argument schema
// of a project script (read off its syntax tree, never run) for the
// arguments form, with the version of the Python that would run it, found
// from what is already known (the built-in runtime's manifest, a recorded
// probe, the project's remembered interpreter) without starting any
// interpreter. The plan routes (one preparation of a panel), the session
// routes (check, read back, claim an action), the two runners with which
// the preparation service executes a plan (the pool's owned build for
// `safe`, the desktop-owned run for `native`), the finalisation of a
// successful script attempt (registration, runtime cache, launch record,
// refresh), and the two authority checks that are facts of the request.
#include "core/strutil.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/http/app.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/routes.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/workers/interp/workerpython.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/project/trial/probe.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/records/launchctx.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/records/receipt.h"
#include "quorvel/workers/runs/workdir.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace quorvel::http {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The version of the project's interpreter, or null when nothing on record tells it.
Json python_version(const fs::path& project) {
  // Three sources are tried in order, each needing a non-empty version to win: the built-in
  // runtime's manifest, a cached probe, the project's remembered record. A source that matches but
  // holds no version falls through to the next, and null is the answer when none has one.
  const std::string python = workerpython::likely_worker_python(project.string());
  if (python.empty()) return nullptr;
  auto bundled = runtime::bundled_python();
  // The manifest describes the built-in runtime alone, so it is read only after the likely
  // interpreter has been matched to that runtime.
  if (bundled && workerpython::same_python(*bundled, python)) {
    auto m = runtime::manifest();
    if (m && m->contains("python") && (*m)["python"].is_object()) {
      const std::string v = core::json_str((*m)["python"], "version");
      if (!v.empty()) return v;
    }
  }
  if (auto verdict = candidates::cached_probe(python, {})) {
    const std::string v = core::json_str(*verdict, "python_version");
    if (!v.empty()) return v;
  }
  // The remembered record may describe an interpreter other than the one found above. Without the
  // path comparison the form could show the version of a Python that would not run the script.
  const Json rec = projectenv::remembered_record(project);
  if (rec.is_object() && workerpython::same_python(core::json_str(rec, "path"), python)) {
    const std::string v = core::json_str(rec, "python_version");
    if (!v.empty()) return v;
  }
  return nullptr;
}

// GET /api/engine/script-arguments.
void script_arguments(Request& req, Response& res) {
  auto ctx = current_ctx();
  // The answer carries the resolved script name, not the raw query text, so the name shown and the
  // file analysed are the same.
  const std::string script = resolve_project_script(ctx->path, core::trim(req.param("script")));
  Json schema = scriptargs::analyze_file(ctx->path / script);
  schema["python_version"] = python_version(ctx->path);
  res.set_json(Json{{"ok", true}, {"script", script}, {"arguments", schema}});
}

}  // namespace

// ------------------------------------------------------------ services

namespace {

const char* LOGGER = "quorvel.routes.prep";
// The private extra of a worker failure that names the sandbox of the
// session that ran.
const char* const SANDBOX_KEY = "_sandbox_dir";
// Upper bound of a project's attempt table: storing a 257th plan brings it back to 256 entries.
constexpr size_t ATTEMPT_FACTS_MAX = 256;

// Guards g_svc. It is held just for the copy in or out, so the installed callbacks run without it.
std::mutex g_svc_mu;
PrepRouteServices g_svc;

using pool::SessionPtr;
using preparation::PlanPtr;
using preparation::PreparationPlan;
using preparation::PreparationResult;

// The cast is unchecked: the pointer must really hold a pool::WorkerSession. A null pointer stays
// null, which the callers test for.
SessionPtr session_of(const std::shared_ptr<void>& p) { return std::static_pointer_cast<pool::WorkerSession>(p); }

// Turns a plan's stored run into the pool's selection. Peek, build, cancel and invalidate must all
// go through this conversion, or they would look for a session under a different selection than
// the one it was built with.
std::optional<execsetup::RunSelection> selection_of(const preparation::RunSel& run) {
  // A run without an argv key counts as no selection at all, while an empty argv array still gives
  // a selection with its config id.
  if (!run || !run->is_object() || !run->contains("argv")) return std::nullopt;
  std::vector<std::string> argv;
  for (const auto& t : (*run)["argv"])
    if (t.is_string()) argv.push_back(t.get<std::string>());
  return execsetup::RunSelection(core::json_str(*run, "config_id"), argv, core::json_bool(*run, "sensitive"));
}

// The pinned decision of a plan: its interpreter with the evidence it was
// planned on, never a fresh decision over the shared project record.
Json plan_pin(const PreparationPlan& plan) {
  // Without a planned interpreter there is nothing to pin, and the build arguments receive null.
  if (plan.interpreter.empty()) return nullptr;
  return Json{{"python", plan.interpreter},
              {"source", core::json_str(plan.environment, "source")},
              {"generation", core::json_str(plan.environment, "generation")},
              {"launch_context", plan.environment_state},
              {"env_overlay", plan.environment_overlay},
              {"adopted", nullptr},
              {"rejected", Json::array()}};
}

ProjectPtr project_of(const std::string& project_id) { return ProjectTable::instance().get(project_id); }

// Attempt facts by plan id, bounded: the oldest go first.
void store_attempt_fact(const std::string& project_id, const std::string& plan_id, const Json& fact) {
  // A project that is no longer in the table drops the fact silently, since there is nowhere left
  // to keep it.
  auto ctx = project_of(project_id);
  if (!ctx) return;
  // The table of attempts has no lock of its own; the lock of the project's svg_executions guards
  // it here and in attempt_fact_of.
  std::lock_guard<std::recursive_mutex> g(ctx->svg_executions->lock);
  Json& table = ctx->svg_execution_attempts;
  // The table may not be an object yet before the first fact is stored, so it is made one here.
  if (!table.is_object()) table = Json::object();
  table.erase(plan_id);
  table[plan_id] = Json{{"figure_snapshot_invalidation", fact}};
  while (table.size() > ATTEMPT_FACTS_MAX) table.erase(table.begin());
}

// Returns the stored wrapper, an object whose key is figure_snapshot_invalidation, so that callers
// can merge its keys straight into an answer. Null means an unknown project or no fact for the
// plan.
Json attempt_fact_of(const std::string& project_id, const std::string& plan_id) {
  auto ctx = project_of(project_id);
  if (!ctx) return nullptr;
  std::lock_guard<std::recursive_mutex> g(ctx->svg_executions->lock);
  const Json& table = ctx->svg_execution_attempts;
  if (!table.is_object() || !table.contains(plan_id)) return nullptr;
  return table[plan_id];
}

// The captured figures of a build reply, or null when it names no stems.
Json captured_of(const pool::WorkerSession& s, const Json& reply) {
  // Stems come in two shapes: an object, whose keys are the stems, or an array, whose strings are.
  // When neither gives a name, the stems named in the descriptors are used.
  std::vector<std::string> stems;
  const Json rs = reply.value("stems", Json(nullptr));
  if (rs.is_object())
    for (const auto& [k, v] : rs.items()) stems.push_back(k);
  else if (rs.is_array())
    for (const auto& v : rs)
      if (v.is_string()) stems.push_back(v.get<std::string>());
  const Json desc = reply.value("descriptors", Json::array());
  if (stems.empty() && desc.is_array())
    for (const auto& d : desc)
      if (d.is_object() && d.contains("stem") && d["stem"].is_string()) stems.push_back(d["stem"].get<std::string>());
  // An absent descriptors key reads as an empty array, so a reply with neither key still gives an
  // object with an empty stems list. Null needs a stems value that is neither object nor array
  // together with a descriptors value that is not an array.
  if (stems.empty() && !rs.is_object() && !rs.is_array() && !desc.is_array()) return nullptr;
  // Sorting has to come first because std::unique removes adjacent repeats only: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  Json out = Json::object();
  if (reply.contains("pdf_pages") && reply["pdf_pages"].is_array() && !reply["pdf_pages"].empty())
    out["pdf_pages"] = reply["pdf_pages"];
  // Failed figures mark the capture as partial. The key is left out when the list is empty, so
  // later code can test for its presence alone, as finalize_script_attempt does.
  if (reply.contains("failed_figures") && reply["failed_figures"].is_array() && !reply["failed_figures"].empty()) {
    out["failed_figures"] = reply["failed_figures"];
    out["partial"] = true;
  }
  out["stems"] = stems;
  out["descriptors"] = desc.is_array() ? desc : Json::array();
  // The generation and the sandbox are read from the session, not the reply, so the caller must
  // pass the session that produced this reply.
  out["remap_generation"] = s.remap_generation;
  out["sandbox"] = s.sandbox.string();
  out["execution_id"] = core::json_str(reply, "execution_id");
  return out;
}

Json peek_existing(const PreparationPlan& plan) {
  if (!plan.script) return nullptr;
  // The lookup uses the plan's own run selection, so the same script under another run
  // configuration is a different question to the pool.
  auto s = pool::peek(*plan.script, plan.project_root, selection_of(plan.run));
  if (!s) return nullptr;
  return Json{{"generation", s->generation}, {"built", s->built.load()}, {"control_plane", receipt::control_plane_of(*s)}};
}

// A built live session that still matches the plan serves without running
// anything: the receipt comes from its remembered build.
Json reuse_of(const PreparationPlan& plan) {
  // Each test below that fails returns null, meaning the plan cannot be served from the existing
  // session. The cheap facts are compared first and the interpreter is resolved last.
  if (!plan.script) return nullptr;
  auto s = pool::peek(*plan.script, plan.project_root, selection_of(plan.run));
  if (!s || !s->built || !s->alive()) return nullptr;
  // A session without a spec counts as a safe one, so it can serve a safe plan but not a native
  // one.
  const std::string profile = s->spec ? s->spec->fields().profile : std::string("safe");
  if (profile != plan.execution) return nullptr;
  // A plan without an entry is compared as __main__, the same default pool_runner builds with.
  if (s->entry != plan.entry.value_or("__main__")) return nullptr;
  // The interpreter is resolved afresh because the project's choice may have changed since the
  // session was built. A session on a different Python is refused even though it is alive and
  // built.
  const auto hooks = pool::pool_hooks();
  std::string now;
  try {
    now = hooks.resolve_worker_python(plan.project_root, *plan.script).python;
  } catch (const std::exception&) {
    // If the interpreter cannot be resolved there is nothing to compare the session with, so reuse
    // is declined and no error is raised.
    return nullptr;
  }
  // Equal path strings settle the match at once; same_python is asked only when the strings
  // differ, as two paths can name one interpreter.
  if (now.empty() || (now != s->python && !hooks.same_python(now, s->python))) return nullptr;
  try {
    receipt::ExecutionReceipt r = receipt::current(*s, "", plan.grant, plan.binding);
    // Rebuilds the parts of a build reply that captured_of reads. It has no stems key, so the
    // stems are taken from the remembered descriptors.
    Json reply{{"descriptors", s->last_build_descriptors},
               {"pdf_pages", s->last_build_pdf_pages},
               {"execution_id", s->last_build_execution_id.value_or("")}};
    Json check = r.binding_check();
    return Json{{"receipt", r.to_payload()},
                {"captured", captured_of(*s, reply)},
                {"binding_matched", check.value("matched", Json(nullptr))},
                {"workdir_hint", nullptr}};
  } catch (const std::exception& e) {
    // A receipt that cannot be made from the remembered build turns into a refusal to reuse, not a
    // failure of the plan.
    log::info(LOGGER, "现有会话不能复用: %s", std::string(e.what()));
    return nullptr;
  }
}

Json receipt_facts(const PreparationPlan& plan, const preparation::RunnerOutcome& out) {
  Json facts = Json::object();
  // An outcome without a session gives an empty object, since both the receipt and the captured
  // figures are read from the session.
  auto s = session_of(out.session);
  if (!s) return facts;
  // Input facts and captured figures are set before the receipt is attempted, so they remain in
  // the answer when making the receipt throws.
  facts["input_facts"] = s->last_input_facts;
  facts["captured"] = captured_of(*s, out.reply);
  try {
    receipt::ExecutionReceipt r =
        receipt::from_worker(*s, out.reply, receipt::control_plane_of(*s), plan.grant, plan.binding);
    // The receipt is stored before its binding is checked: if the check throws, the facts still
    // hold the receipt but lack binding_matched and changed.
    facts["receipt"] = r.to_payload();
    Json check = r.binding_check();
    facts["binding_matched"] = check.value("matched", Json(nullptr));
    facts["changed"] = check.value("changed", Json::array());
  } catch (const std::exception& e) {
    log::warning(LOGGER, "执行回执无法生成: %s", std::string(e.what()));
  }
  // A working directory hint is sought only when the run reported paths it probed and missed, and
  // the key is set only when those misses lead to a hint.
  if (out.reply.contains("probe_misses") && plan.script)
    if (auto hint = workdir::probe_hint(plan.project_root, *plan.script, out.reply["probe_misses"]))
      facts["workdir_hint"] = *hint;
  return facts;
}

// Sorts a failure into one of three answers: a confirmation to ask for, a dependency preparation
// to offer, or an error with its details. Null is returned for a standard exception that none of
// the specific handlers take.
Json map_failure(const PreparationPlan& plan, std::exception_ptr failure) {
  Json out = Json::object();
  try {
    // Rethrowing the stored exception lets the handlers below choose by type. They are tried from
    // top to bottom, so the general std::exception handler has to stay last.
    std::rethrow_exception(failure);
  } catch (const workdir::ConfirmationRequired& c) {
    out["confirmation"] = c.payload();
  } catch (const pool::WorkerError& e) {
    const std::string code = e.code().empty() ? "worker_error" : e.code();
    // These two codes are questions to the user, so they return before any error object is built.
    // Without the matching payload in extra, the same code goes on as an ordinary error.
    if (code == "workdir_confirmation_required" && e.extra.contains("confirmation")) {
      out["confirmation"] = e.extra["confirmation"];
      return out;
    }
    if (code == "dependency_preparation_required" && e.extra.contains("dependency_preparation")) {
      out["dependency"] = e.extra["dependency_preparation"];
      return out;
    }
    Json err{{"code", code}, {"message", e.message()}};
    // A missing data file names the file, and the script and line that open it, as the render route does.
    Json params = code == "safe_file_operation_blocked" ? pool::file_operation_blocked_params(e.extra)
                  : code == "missing_input"             ? pool::missing_input_params(e.extra)
                                                        : pool::recovery_params(e);
    if (code == "interpreter_cache_denied") {
      // The one-click switch away from an interpreter that cannot write
      // into the engine's cache.
      const std::string to = preparation::cache_denied_switch(core::json_str(plan.environment, "source"),
                                                              fs::path(plan.project_root), plan.interpreter);
      // An empty switch means there is no interpreter to offer. Otherwise params may still be
      // something other than an object, and is made one before the key is added.
      if (!to.empty()) {
        if (!params.is_object()) params = Json::object();
        params["switch"] = to;
      }
    }
    if (params.is_object() && !params.empty()) err["params"] = params;
    // A run marked sensitive keeps its traceback out of the answer; the code and the message are
    // still given.
    const bool sensitive = plan.run && core::json_bool(*plan.run, "sensitive");
    if (!sensitive && !e.traceback_text.empty()) {
      // Just the tail of the traceback is sent, and the truncated flag appears only when something
      // was cut off.
      auto [tail, cut] = pool::traceback_tail(e.traceback_text);
      err["traceback"] = tail;
      if (cut) err["traceback_truncated"] = true;
    }
    if (!e.module.empty()) err["module"] = e.module;
    if (!e.install_route.empty()) err["install_route"] = e.install_route;
    if (e.extra.contains("project_env") && e.extra["project_env"].is_object()) {
      // Copies four named keys and nothing else, so further details in the worker's project_env do
      // not reach the answer by accident. A new key has to be added to this list to be shown.
      Json pe = Json::object();
      for (const char* k : {"ok", "code", "module", "reason"})
        if (e.extra["project_env"].contains(k)) pe[k] = e.extra["project_env"][k];
      err["project_env"] = pe;
    }
    // A missing module is also reported to the core services, with a repair offer if one can be
    // made.
    if (code == "missing_dependency" && !e.module.empty() && plan.script) {
      auto cs = core_services();
      Json offer = nullptr;
      // Failing to work out an offer must not hide the original failure: the exception is
      // swallowed, the offer stays null, and the missing module is still noted.
      try {
        if (cs.repair_offer)
          if (auto o = cs.repair_offer(plan.project_root, *plan.script, e.module, e.extra.value("project_env", Json(nullptr))))
            offer = *o;
      } catch (const std::exception&) {
      }
      if (cs.note_missing_dependency)
        cs.note_missing_dependency(plan.project_root, *plan.script, e.module, e.python_source,
                                   e.extra.value("project_env", Json(nullptr)), offer);
    }
    out["error"] = err;
    // pool_runner puts the sandbox into extra under this key. It goes to captured, beside the
    // error object and not inside it.
    if (e.extra.contains(SANDBOX_KEY) && e.extra[SANDBOX_KEY].is_string())
      out["captured"] = Json{{"sandbox", e.extra[SANDBOX_KEY]}};
    if (e.missing_input) out["missing_input"] = *e.missing_input;
    if (e.workdir_hint) out["workdir_hint"] = *e.workdir_hint;
    if (e.extra.contains("input_facts")) out["input_facts"] = e.extra["input_facts"];
  } catch (const Error& e) {
    // Errors raised outside a worker carry just a code and a message; an empty code becomes
    // worker_error, as it does for worker failures.
    out["error"] = Json{{"code", e.code().empty() ? "worker_error" : e.code()}, {"message", e.message()}};
  } catch (const std::exception& e) {
    return nullptr;
  }
  return out;
}

// Gives the preparation service its access to the pool. The service works through these callbacks
// alone, so their return values, including null for no answer, are part of the contract.
void install_execution_port() {
  preparation::ExecutionPort p;
  p.peek = peek_existing;
  p.reuse = reuse_of;
  p.receipt_of = receipt_facts;
  p.map_failure = map_failure;
  p.force_cancel = [](const PreparationPlan& plan, const std::shared_ptr<void>& session) -> std::string {
    auto s = session_of(session);
    // The three answers are closed when the session was ended, fenced when the pool still holds it
    // back, and replaced when there is nothing of this plan left to end.
    if (!s || !plan.script) return "replaced";
    // The pool is asked first, with the exact session and run selection, so that a newer session
    // of the same script is not mistaken for the one being cancelled.
    const bool closed = pool::force_cancel(*plan.script, plan.project_root, std::nullopt, s, selection_of(plan.run));
    if (closed) return "closed";
    // This test has to precede the direct kill below, which is meant for a session outside the
    // pool; a fenced one is reported as such and left alone.
    if (pool::is_fenced(*s)) return "fenced";
    // Not in the pool: a session this plan owns outside it is ended directly.
    if (s->force_kill()) return "closed";
    return "replaced";
  };
  p.invalidate = [](const PreparationPlan& plan) {
    if (!plan.script) return;
    pool::InvalidateOptions o;
    o.figures_dir = plan.project_root;
    // The run selection is passed along with only_run, so the request is tied to the plan's own
    // configuration and not just to the script.
    o.run = selection_of(plan.run);
    o.only_run = true;
    o.force = true;
    pool::invalidate(*plan.script, o);
  };
  preparation::set_execution_port(p);
}

}  // namespace

// Replaces the whole set at once. Installing a single member means reading the current set,
// changing it and setting it again, or the other members are lost.
void set_prep_route_services(PrepRouteServices services) {
  std::lock_guard<std::mutex> g(g_svc_mu);
  g_svc = std::move(services);
}
// Returns a copy made under the lock, so a caller can go on using its callbacks even if another
// set is installed meanwhile.
PrepRouteServices prep_route_services() {
  std::lock_guard<std::mutex> g(g_svc_mu);
  return g_svc;
}
PrepRouteServices effective_prep_route_services() {
  // All nine members are checked on each call, whichever one the caller wants, so one missing
  // member fails every route that comes through here. A member added to the struct needs its own
  // line below.
  PrepRouteServices s = prep_route_services();
  // Every member is installed during assembly, and the engine does not start
  // without them; reaching one that is empty is a wiring fault.
  auto require = [](bool installed, const char* name) {
    if (!installed) throw std::logic_error(std::string("preparation route service not installed: ") + name);
  };
  require(bool(s.pending_question), "pending_question");
  require(bool(s.fill_runtime_cache), "fill_runtime_cache");
  require(bool(s.start_dependency_job), "start_dependency_job");
  require(bool(s.end_older_native_runs), "end_older_native_runs");
  require(bool(s.job_running), "job_running");
  require(bool(s.cancel_job), "cancel_job");
  require(bool(s.native_run), "native_run");
  require(bool(s.native_run_of), "native_run_of");
  require(bool(s.end_native_session), "end_native_session");
  return s;
}

bool desktop_initiated(const Request& req) {
  // Each condition that cannot be established answers false, including a missing session state and
  // an empty cookie. session_create relies on this to refuse native runs from other callers.
  if (!desktop_mode()) return false;
  auto state = session_state();
  if (!state || state->api_secret()) return false;
  const std::string cookie = session_cookie(req);
  return !cookie.empty() && state->valid_cookie(cookie);
}

namespace {

// ------------------------------------------------------------- runners

preparation::RunnerOutcome pool_runner(const PlanPtr& plan, const std::function<void()>& before_retry) {
  // The sessions the build acquired, in order. The callback can add more than one, and the last
  // entry is taken as the one that ran.
  std::vector<SessionPtr> taken;
  std::mutex taken_mu;
  pool::BuildArgs a;
  // The plan must name a script, because the optional is dereferenced without a test. plan_start
  // checks this before it launches.
  a.script_name = *plan->script;
  a.figures_dir = plan->project_root;
  a.entry = plan->entry.value_or("__main__");
  a.run = selection_of(plan->run);
  a.pinned = plan_pin(*plan);
  a.before_retry = before_retry;
  const std::string plan_id = plan->plan_id;
  // The callback refers to locals of this function, so it may be called only until build_owned
  // returns.
  a.on_acquired = [&](const SessionPtr& s, bool created) {
    {
      std::lock_guard<std::mutex> g(taken_mu);
      taken.push_back(s);
    }
    // Called after the lock on the list is released, so the service takes whatever locks it needs
    // without holding this one.
    preparation::service().note_owner(plan_id, s, created);
  };
  // Stores what each acquired session did to the figure snapshots. The facts share one plan id, so
  // with two sessions that both have a fact, the later one's remains. The project's lock is taken
  // while taken_mu is held, and the opposite order must not be introduced.
  auto reconcile = [&] {
    std::lock_guard<std::mutex> g(taken_mu);
    for (const auto& s : taken)
      if (auto fact = svgexecution::execution_result(s)) store_attempt_fact(plan->project_id, plan_id, *fact);
  };
  try {
    pool::BuildResult b = pool::build_owned(a);
    // Runs on success and in both failure branches, because a failed build may also have touched
    // snapshots.
    reconcile();
    return preparation::RunnerOutcome{b.session, b.reply, b.created};
  } catch (pool::WorkerError& e) {
    reconcile();
    // The sandbox of the session that ran: a run without a figure may have
    // written its image there (private; the failure mapping keeps it).
    {
      std::lock_guard<std::mutex> g(taken_mu);
      // A failure before any session was acquired, or a session without a sandbox, leaves the key
      // out, and map_failure then reports no captured sandbox.
      if (!taken.empty() && taken.back() && !taken.back()->sandbox.empty())
        e.extra[SANDBOX_KEY] = taken.back()->sandbox.string();
    }
    // The exception was caught by reference and is rethrown as the same object, so the sandbox
    // just added to extra travels on with it.
    throw;
  } catch (...) {
    reconcile();
    throw;
  }
}

void launch_preparation(const ProjectPtr& ctx, const PlanPtr& plan, const preparation::OnDone& on_done) {
  const PrepRouteServices svc = effective_prep_route_services();
  // The plan's execution alone selects the runner: native goes to the desktop-owned run, and any
  // other value to the pool build.
  preparation::Runner runner = plan->execution == "native" ? svc.native_run : preparation::Runner(pool_runner);
  // The project is handed over as a factory that captures ctx by value, so the binding is made
  // when the service calls it and does not depend on the request still being there.
  preparation::service().start(
      plan->plan_id, runner, [ctx]() -> std::shared_ptr<void> { return std::make_shared<BoundProject>(ctx); }, on_done);
}

// The session layer's launch: older runs of the same script give way first.
void launch_session_attempt(const ProjectPtr& ctx, const PlanPtr& plan, const preparation::OnDone& on_done) {
  // Native plans skip this step and go straight to the launch, as do plans without a script, which
  // have no other run to be matched with.
  if (plan->execution != "native" && plan->script) {
    // The plan is looked up before the cancellation so that its launch order is at hand
    // afterwards. A plan with no recorded order uses 0.
    auto held = preparation::service().get(plan->plan_id, plan->project_id);
    preparation::service().cancel_project(plan->project_id, plan->script, plan->plan_id);
    const long long order = held && held->first->launch_order ? *held->first->launch_order : 0;
    // The order marks the boundary: with order 7, native runs of this script registered before 7
    // are ended. This comes before the launch because such a run may hold the environment the new
    // one needs.
    effective_prep_route_services().end_older_native_runs(plan->project_root, *plan->script, order);
  }
  launch_preparation(ctx, plan, on_done);
}

// ------------------------------------------------------- finalisation

// What a launch record reads of the plan that ran.
launchctx::PlanFacts launch_facts(const PreparationPlan& plan) {
  // Copies the fields by value, so the launch record does not hold on to the plan itself.
  launchctx::PlanFacts f;
  f.plan_id = plan.plan_id;
  f.execution = plan.execution;
  f.interpreter = plan.interpreter;
  f.script_revision = plan.script_revision;
  f.environment = plan.environment;
  f.workdir_decision = plan.workdir_decision;
  f.binding = plan.binding;
  return f;
}

// Works in a fixed order: register the figures, fill the runtime cache, write the launch record,
// refresh the project. A failed registration stops the sequence; a failed record or refresh is
// logged and the registration still counts.
Json finalize_script_attempt(const ProjectPtr& ctx, const PlanPtr& plan, const PreparationResult& result) {
  const Json& cap = result.captured;
  const Json stems = cap.is_object() ? cap.value("stems", Json::array()) : Json::array();
  // A run without figures leaves before anything is changed: no registration, no launch record and
  // no refresh.
  if (stems.empty()) return Json{{"registered", false}, {"code", "no_figures_captured"}};
  const std::string script = *plan->script;
  const std::string exec_id = core::json_str(cap, "execution_id");
  SessionPtr publishing;
  if (plan->execution != "native") {
    auto s = pool::peek(script, plan->project_root, selection_of(plan->run));
    // The pool may have built the script again since this attempt finished. If the capture names
    // execution e1 and the session's last build is e2, publishing stays null, so the cache and the
    // receipt are not taken from another run's figures.
    if (s && s->last_build_execution_id && *s->last_build_execution_id == exec_id) publishing = s;
  }
  Json r{{"script", script},
         {"entry", plan->entry ? Json(*plan->entry) : Json("main")},
         {"stems", stems},
         {"descriptors", cap.value("descriptors", Json::array())},
         {"remap_generation", cap.value("remap_generation", Json(nullptr))},
         {"error", nullptr}};
  // The presence of the key is enough, because captured_of writes it only for a non-empty list.
  if (cap.contains("failed_figures")) {
    r["failed_figures"] = cap["failed_figures"];
    r["partial"] = true;
  }
  if (plan->run && plan->run->is_object()) r["run_config"] = core::json_str(*plan->run, "config_id");
  Json reg;
  // The registration runs inside this call, and its callback passes the new revision and
  // configuration on to the publisher. The result reaches reg by reference, so the code below
  // depends on the callback having run by the time this returns.
  project_refresh::publishing_execution(
      project_refresh::ProjectRef{ctx->path, ctx->id, ctx->registry}, publishing, exec_id,
      [&](const project_refresh::Published& published) {
        reg = probe::register_probed(ctx->path, script, r, "medium",
                                     [&](const std::string& rev, const Json& cfg) { published(rev, cfg); });
      });
  const PrepRouteServices svc = effective_prep_route_services();
  // A native plan's figures and observed inputs are its own session's.
  PrepRouteServices::NativeRun native;
  if (plan->execution == "native") native = svc.native_run_of(ctx->path, plan->plan_id);
  if (!core::json_bool(reg, "registered")) {
    // Figures nobody can open must not keep the user's process waiting.
    if (native.session) svc.end_native_session(native.session);
    // A registration refused without a code of its own is reported as registration_failed, so the
    // caller has a code in either case.
    std::string code = core::json_str(reg.value("error", Json::object()), "code");
    return Json{{"registered", false}, {"code", code.empty() ? "registration_failed" : code}};
  }
  const bool aliased = reg.contains("stem_aliases_added") && !reg["stem_aliases_added"].empty();
  // Stems registered under other names: the live session's routes would
  // name figures the registry does not; it ends.
  if (aliased && native.session) svc.end_native_session(native.session);
  // The cache is keyed to names the session knows, so it is left unfilled when stems were
  // registered under aliases.
  if (!aliased && publishing) svc.fill_runtime_cache(publishing);
  if (!aliased && native.session) svc.fill_runtime_cache(native.session);
  const auto run = selection_of(plan->run);
  try {
    std::optional<receipt::ExecutionReceipt> receipt;
    // For a native run, or a pool session that has since been replaced, the receipt stays empty
    // and the basis rests on the plan's facts and the observed inputs.
    if (publishing) receipt = receipt::current(*publishing);
    const bool partial = cap.contains("failed_figures");
    launchctx::record_success(ctx->path, script,
                              launchctx::basis_of(receipt, launch_facts(*plan), partial, native.observed_inputs), run,
                              true);
  } catch (const std::exception& e) {
    // The figures are already registered at this point, so a launch record that cannot be written
    // costs later reuse of the run but not this result.
    log::warning(LOGGER, "成功运行的启动记录没有写下: %s", std::string(e.what()));
  }
  try {
    refresh_project(ctx, RefreshArgs{"probe", false, std::nullopt, true});
  } catch (const std::exception& e) {
    log::warning(LOGGER, "登记之后的刷新失败: %s", std::string(e.what()));
  }
  // The partial flag and the failed figures are repeated here because the caller sees this object
  // and not the capture.
  Json out{{"registered", true}};
  if (reg.contains("unlinked_stems") && !reg["unlinked_stems"].empty()) out["unlinked_stems"] = reg["unlinked_stems"];
  if (cap.contains("failed_figures")) {
    out["partial"] = true;
    out["failed_figures"] = cap["failed_figures"];
  }
  return out;
}

// ------------------------------------------------------------- answers


void session_error(Response& res, const prepsession::SessionError& e) {
  // The params are normalised to an object, so a client can read keys from them without first
  // testing for null.
  res.set_json(Json{{"error", e.what()}, {"code", e.code}, {"params", e.params.is_object() ? e.params : Json::object()}},
               e.status);
}

Json preparation_payload(const PlanPtr& plan, const PreparationResult& result) {
  Json out{{"plan", plan->to_payload()}, {"result", result.to_payload()}};
  Json facts = attempt_fact_of(plan->project_id, plan->plan_id);
  // The stored facts are merged at the top level, beside plan and result, and the keys are absent
  // when the attempt left none.
  if (facts.is_object())
    for (auto& [k, v] : facts.items()) out[k] = v;
  return out;
}

void preparation_not_found(Response& res, const std::string& id) {
  res.set_json(Json{{"error", "没有这个准备任务（或它属于别的项目）: " + id},
                    {"code", "preparation_not_found"},
                    {"params", Json{{"id", id}}}},
               404);
}

Error bad_request(const std::string& message, Json params = Json::object()) {
  return Error("bad_request", message, 400, std::move(params));
}

// What a preparation of a panel would run.
Json preparation_target(const ProjectPtr& ctx, const std::string& id) {
  // Two kinds of id are accepted: one with the runtime: prefix names a figure held in memory with
  // no original file, and any other id is a path inside the project.
  if (core::starts_with(id, "runtime:")) {
    auto asset = panel_door::resolve_runtime_asset(id);
    // This call has to leave by throwing, because the lines after it dereference the asset.
    if (!asset) panel_door::runtime_asset_unknown(id);
    Json t{{"stem", core::json_str(*asset, "stem")},
           {"script", asset->value("script", Json(nullptr))},
           {"entry", asset->value("entry", Json(nullptr))},
           {"original_artifact", nullptr},
           {"original_path", nullptr}};
    if (auto run = panel_door::run_selection(*asset))
      t["run"] = runconfig::Selection{run->config_id(), run->argv(), run->sensitive()}.to_json();
    return t;
  }
  const fs::path real = safe_resolve(id);
  panel_door::DiskPanel dp = panel_door::disk_panel(real);
  std::string artifact = id;
  // The artifact name uses forward slashes whatever the client sent, so figs\a.pdf becomes
  // figs/a.pdf. The real path below keeps the form of the platform.
  std::replace(artifact.begin(), artifact.end(), '\\', '/');
  Json t{{"stem", dp.stem},
         {"script", nullptr},
         {"entry", nullptr},
         {"original_artifact", artifact},
         {"original_path", real.string()}};
  // A panel with no registered script keeps a null script and entry. plan_start then registers the
  // plan but launches nothing.
  if (dp.entry && dp.entry->is_object() && dp.entry->contains("script")) {
    t["script"] = (*dp.entry)["script"];
    t["entry"] = dp.entry->value("entry", Json(nullptr));
    try {
      // A disk panel runs under the script's default configuration. An error in that configuration
      // is passed on, so the panel is not quietly run with other arguments.
      if (auto sel = runconfig::default_selection(ctx->path, core::json_str(*dp.entry, "script")))
        t["run"] = sel->to_json();
    } catch (const RunConfigError&) {
      throw;
    }
  }
  (void)ctx;
  return t;
}

bool valid_entry_name(const std::string& e) {
  // Accepts a plain identifier: main_2 passes, while 2main, a-b and the empty string do not. The
  // cast matters because passing a negative char to isdigit or isalnum is undefined.
  if (e.empty() || std::isdigit(static_cast<unsigned char>(e[0]))) return false;
  for (unsigned char c : e)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

// The target of a new session, or a refusal.
Json session_target(const ProjectPtr& ctx, const Json& b) {
  const Json argv = b.value("argv", Json(nullptr));
  // Null and an empty array both count as not given, so a client may send an empty argv along with
  // an id without being refused.
  const bool argv_given = !argv.is_null() && !(argv.is_array() && argv.empty());
  if (b.contains("id") && argv_given)
    throw bad_request("argv 只能跟 script 目标一起给；已知素材沿用它当初的运行配置", Json{{"fields", {"argv", "id"}}});
  // Equal answers mean that both keys are present or neither is, and either case is refused.
  if (b.contains("script") == b.contains("id"))
    throw bad_request("需要且只需要 script 或 id 之一", Json{{"fields", {"script", "id"}}});
  if (b.contains("id")) {
    const std::string id = b["id"].is_string() ? b["id"].get<std::string>() : "";
    if (id.empty()) throw bad_request("缺少面板 id");
    Json t = preparation_target(ctx, id);
    t["kind"] = "asset";
    t["asset_id"] = id;
    return t;
  }
  // A script that is not a string becomes an empty name, and is left to resolve_project_script
  // like any other name.
  const std::string raw = b["script"].is_string() ? b["script"].get<std::string>() : "";
  const std::string script = resolve_project_script(ctx->path, core::trim(raw));
  const Json exec = b.value("execution", Json(nullptr));
  if (!exec.is_null() && !(exec == "safe" || exec == "native"))
    throw bad_request("execution 只能是 safe 或 native", Json{{"fields", {"execution"}}});
  Json entry = b.value("entry", Json(nullptr));
  // Without an entry in the body, the registered one is used, then the first candidate found in
  // the script, then __main__. An entry that is given must be a valid name and is not replaced by
  // a default.
  if (entry.is_null()) {
    const Json entries = ctx->registry ? ctx->registry->entries() : Json::object();
    std::optional<std::string> registered;
    if (entries.is_object() && entries.contains(script) && entries[script].is_object())
      if (entries[script].contains("entry") && entries[script]["entry"].is_string())
        registered = entries[script]["entry"].get<std::string>();
    if (registered) {
      entry = *registered;
    } else {
      auto cands = probe::entry_candidates(ctx->path, script);
      entry = cands.empty() ? Json("__main__") : Json(cands.front());
    }
  } else if (!entry.is_string() || !valid_entry_name(entry.get<std::string>())) {
    throw Error("invalid_entry", "entry 非法: " + (entry.is_string() ? entry.get<std::string>() : entry.dump()), 400,
                Json{{"entry", entry}});
  }
  const Json reuse = b.value("reuse_last_success", Json(nullptr));
  if (!reuse.is_null() && !reuse.is_boolean())
    throw bad_request("reuse_last_success 只能是布尔值", Json{{"fields", {"reuse_last_success"}}});
  Json t{{"kind", "script"},
         {"script", script},
         {"entry", entry},
         {"stem", ""},
         {"asset_id", ""},
         {"original_artifact", nullptr},
         {"original_path", nullptr}};
  std::optional<runconfig::Selection> sel;
  // The last successful configuration is looked for only when the argv key is absent altogether. A
  // body with argv set to null still counts as having the key and goes to the ordinary selection.
  if (reuse == Json(true) && !b.contains("argv")) {
    try {
      std::string python;
      std::string source;
      // The record is matched against the interpreter and source resolved now, so a success under
      // another Python need not be offered again.
      auto r = pool::pool_hooks().resolve_worker_python(ctx->path.string(), script);
      python = r.python;
      source = r.source;
      if (auto ref = launchctx::reusable_run_config(ctx->path, script, python, source))
        sel = runconfig::selection(ctx->path, *ref, script);
    } catch (const std::exception&) {
      // Reuse is a convenience, so a failure in it clears the selection and falls through to the
      // ordinary one below instead of refusing the session.
      sel.reset();
    }
  }
  if (!sel) {
    const Json sensitive = b.value("argv_sensitive", Json(nullptr));
    if (!sensitive.is_null() && !sensitive.is_boolean())
      throw Error("bad_request", "argv_sensitive 必须是 true 或 false", 400, Json::object());
    // Only a literal true marks the arguments as sensitive; an absent or null value means they are
    // not.
    sel = runconfig::selection_for(ctx->path, script, argv, sensitive == Json(true), "user");
  }
  if (sel) t["run"] = sel->to_json();
  // Without a choice the target says auto. Asset targets have returned earlier and carry no
  // execution key.
  t["execution"] = exec.is_null() ? Json("auto") : exec;
  return t;
}

Json session_runtime_input(const ProjectPtr& ctx, const prepsession::SessionPtr& s) {
  if (!s->plan->script) return nullptr;
  // The question is looked up by script and run configuration together, so the same script waiting
  // under other arguments is not reported here.
  return effective_prep_route_services().pending_question(ctx->path, *s->plan->script, s->plan->run_config());
}

Json session_report(const ProjectPtr& ctx, const prepsession::SessionPtr& s, bool page) {
  // Asked before the session's lock is taken, so the installed callback does not run while that
  // lock is held.
  Json question = session_runtime_input(ctx, s);
  // Held over the report and the walk through the attempts, so both describe the same state of the
  // session.
  std::lock_guard<std::recursive_mutex> g(s->lock);
  Json report = prepsession::sessions().report(s, question.is_object(), question, page);
  if (!s->attempts.empty()) {
    // The current run's snapshot fact: attempt order decides.
    const auto current = s->ledger.current();
    // Walks from the newest attempt to the oldest and stops at the first one with a fact. With
    // attempts A, B, C and facts for A and B, the report gets B's. Attempt ids serve as plan ids
    // in this lookup.
    for (auto it = current.rbegin(); it != current.rend(); ++it) {
      Json f = attempt_fact_of(s->project_id, it->attempt_id);
      if (f.is_object()) {
        for (auto& [k, v] : f.items()) report[k] = v;
        break;
      }
    }
  }
  return report;
}

void publish_preparation_session(const Json& notice) {
  // The project id is repeated under pj for the event stream, and the notice's own keys are then
  // copied over it.
  Json data{{"pj", notice.value("project_id", Json(""))}};
  for (auto& [k, v] : notice.items()) data[k] = v;
  sse_publish("preparation.session", data);
}

// -------------------------------------------------------------- routes

// POST /api/engine/preparation.
void plan_start(Request& req, Response& res) {
  Json b = strict_body(req);
  auto ctx = current_ctx();
  const std::string id = b.value("id", Json("")).is_string() ? b.value("id", Json("")).get<std::string>() : "";
  if (id.empty()) throw bad_request("缺少面板 id");
  Json t = preparation_target(ctx, id);
  preparation::PlanArgs a;
  a.project_id = ctx->id;
  a.project_root = ctx->path;
  a.asset_id = id;
  a.stem = core::json_str(t, "stem");
  if (t["script"].is_string()) a.script = t["script"].get<std::string>();
  if (t["entry"].is_string()) a.entry = t["entry"].get<std::string>();
  if (t["original_artifact"].is_string()) a.original_artifact = t["original_artifact"].get<std::string>();
  if (t["original_path"].is_string()) a.original_path = fs::path(t["original_path"].get<std::string>());
  if (t.contains("run")) a.run = t["run"];
  PreparationPlan plan = preparation::plan_for(a);
  const std::string plan_id = plan.plan_id;
  // The plan has to be registered before it can be launched, as the launch finds it in the service
  // by its id.
  preparation::service().register_plan(plan);
  auto held = preparation::service().get(plan_id, ctx->id);
  if (held && held->first->script) launch_preparation(ctx, held->first, nullptr);
  // Read again after the launch, so the answer shows the state the start has led to and not the
  // one from before it.
  held = preparation::service().get(plan_id, ctx->id);
  no_store(res);
  res.set_json(preparation_payload(held->first, held->second), 202);
}

// GET /api/engine/preparation/<plan_id>.
void plan_state(Request& req, Response& res) {
  auto ctx = current_ctx();
  const std::string id = req.args["plan_id"];
  // The lookup takes the project's id as well, so a plan of another project is answered in the
  // same way as one that does not exist.
  auto held = preparation::service().get(id, ctx->id);
  if (!held) return preparation_not_found(res, id);
  no_store(res);
  res.set_json(preparation_payload(held->first, held->second));
}

// POST /api/engine/preparation/<plan_id>/cancel.
void plan_cancel(Request& req, Response& res) {
  auto ctx = current_ctx();
  const std::string id = req.args["plan_id"];
  Json c = preparation::service().cancel(id, ctx->id);
  if (core::json_str(c, "reason") == "not_found") return preparation_not_found(res, id);
  // The plan is fetched anew so that the payload reflects the cancellation, and it may be gone by
  // now, which is answered as not found.
  auto held = preparation::service().get(id, ctx->id);
  if (!held) return preparation_not_found(res, id);
  // A cancellation that was not accepted is no error: the answer has cancelling set to false
  // together with the current state.
  Json out{{"cancelling", c.value("accepted", false)}};
  const Json payload = preparation_payload(held->first, held->second);
  for (auto& [k, v] : payload.items()) out[k] = v;
  res.set_json(out);
}

// POST /api/engine/preparation-sessions.
void session_create(Request& req, Response& res) {
  auto ctx = current_ctx();
  Json b = strict_body(req);
  Json target = session_target(ctx, b);
  // Refused before the session registry is touched, so a rejected request leaves no session
  // behind.
  if (core::json_str(target, "execution") == "native" && !desktop_initiated(req)) {
    res.set_json(Json{{"error", "native 执行只能由桌面窗口发起"}, {"code", "native_requires_desktop"}, {"params", Json::object()}},
                 403);
    return;
  }
  try {
    // The check may return a session that already exists, which is why the status is 201 for a new
    // one and 200 otherwise.
    auto [s, created] = prepsession::sessions().check(ctx->id, ctx->path, target);
    Json report = session_report(ctx, s, page_authenticated(req, session_state()));
    no_store(res);
    res.set_json(report, created ? 201 : 200);
  } catch (const prepsession::SessionError& e) {
    session_error(res, e);
  }
}

// GET /api/engine/preparation-sessions/<session_id>.
void session_get(Request& req, Response& res) {
  auto ctx = current_ctx();
  try {
    auto s = prepsession::sessions().session(req.args["session_id"], ctx->id);
    Json report = session_report(ctx, s, page_authenticated(req, session_state()));
    no_store(res);
    res.set_json(report);
  } catch (const prepsession::SessionError& e) {
    session_error(res, e);
  }
}

// POST /api/engine/preparation-sessions/<session_id>/actions.
void session_act(Request& req, Response& res) {
  auto ctx = current_ctx();
  Json b = strict_body(req);
  static const std::vector<std::string> accepted = {"action_id", "expected_config_revision", "impact_digest",
                                                    "transfer_from", "confirm_token"};
  std::vector<std::string> unexpected;
  // Unknown keys are gathered and sorted, so the refusal can name them all at once and in a stable
  // order.
  for (auto& [k, v] : b.items())
    if (!core::contains(accepted, k)) unexpected.push_back(k);
  std::sort(unexpected.begin(), unexpected.end());
  auto text_or_absent = [&](const char* k) { return !b.contains(k) || b[k].is_null() || b[k].is_string(); };
  const Json rev = b.value("expected_config_revision", Json(nullptr));
  const bool rev_ok = rev.is_null() || (rev.is_number_integer() && !rev.is_boolean());
  // Once this test has passed, action_id is known to be a string, and the unguarded read further
  // down depends on that.
  if (!unexpected.empty() || !b.value("action_id", Json(nullptr)).is_string() || !rev_ok ||
      !text_or_absent("impact_digest") || !text_or_absent("transfer_from") || !text_or_absent("confirm_token"))
    throw bad_request("只接受 action_id（字符串）、expected_config_revision（整数）、impact_digest（字符串）与 "
                      "transfer_from（字符串，仅「打开并运行」）",
                      Json{{"unexpected", unexpected}});
  const std::string id = req.args["session_id"];
  const PrepRouteServices svc = effective_prep_route_services();
  prepsession::ActArgs a;
  // The callbacks capture the project by value and nothing from the request, since a claimed run
  // may go on after this handler has answered.
  a.launch = [ctx](const PlanPtr& plan, const preparation::OnDone& on_done) {
    launch_session_attempt(ctx, plan, on_done);
  };
  a.finalize = [ctx](const PlanPtr& plan, const PreparationResult& r) { return finalize_script_attempt(ctx, plan, r); };
  a.prepare = svc.start_dependency_job;
  // Both authority flags are worked out from the request itself. The body cannot set them, as keys
  // outside the accepted list were refused above.
  a.desktop_initiated = desktop_initiated(req);
  a.page_confirmed = page_authenticated(req, session_state());
  if (b.contains("impact_digest") && b["impact_digest"].is_string()) a.impact_digest = b["impact_digest"].get<std::string>();
  if (b.contains("confirm_token") && b["confirm_token"].is_string()) a.confirm_token = b["confirm_token"].get<std::string>();
  if (b.contains("transfer_from") && b["transfer_from"].is_string()) a.transfer_from = b["transfer_from"].get<std::string>();
  // No revision in the body leaves this empty, which is different from expecting revision 0.
  std::optional<long long> expected;
  if (rev.is_number_integer()) expected = rev.get<long long>();
  try {
    auto r = prepsession::sessions().act(id, ctx->id, b["action_id"].get<std::string>(), expected, a);
    Json report = session_report(ctx, r.session, a.page_confirmed);
    // These four kinds start work that goes on after the answer, so a successful claim gives 202.
    // The same action when not claimed, or an action of another kind, gives 200.
    const bool consuming = r.kind == "run" || r.kind == "prepare_dependencies" || r.kind == "run_when_ready" ||
                           r.kind == "confirm_native_run";
    no_store(res);
    res.set_json(Json{{"claimed", r.claimed}, {"report", report}}, r.claimed && consuming ? 202 : 200);
  } catch (const prepsession::SessionError& e) {
    session_error(res, e);
  }
}

}  // namespace

// Builds the same launcher, finaliser and dependency job as the actions route. The page
// confirmation, digest, token and transfer source keep their defaults, as there is no request to
// take them from.
prepsession::ActArgs session_act_args(const ProjectPtr& ctx, bool desktop) {
  prepsession::ActArgs a;
  a.launch = [ctx](const PlanPtr& plan, const preparation::OnDone& on_done) {
    launch_session_attempt(ctx, plan, on_done);
  };
  a.finalize = [ctx](const PlanPtr& plan, const PreparationResult& r) { return finalize_script_attempt(ctx, plan, r); };
  a.prepare = effective_prep_route_services().start_dependency_job;
  a.desktop_initiated = desktop;
  return a;
}

Json session_report_of(const ProjectPtr& ctx, const prepsession::SessionPtr& s) { return session_report(ctx, s, false); }

void register_prep_routes(App& app) {
  // Installed before the routes are registered, so the service has its port by the time a request
  // can reach it.
  install_execution_port();
  auto& reg = prepsession::sessions();
  reg.notifier = publish_preparation_session;
  // The services are looked up when the callback runs, not here, so they may be installed after
  // the routes. A member still missing at that time throws std::logic_error.
  reg.jobs.is_running = [](const std::string& id) { return effective_prep_route_services().job_running(id); };
  reg.jobs.cancel_status = [](const std::string& id) { return effective_prep_route_services().cancel_job(id); };
  app.get("/api/engine/script-arguments", script_arguments);
  app.post("/api/engine/preparation", plan_start);
  app.get("/api/engine/preparation/<plan_id>", plan_state);
  app.post("/api/engine/preparation/<plan_id>/cancel", plan_cancel);
  app.post("/api/engine/preparation-sessions", session_create);
  app.get("/api/engine/preparation-sessions/<session_id>", session_get);
  app.post("/api/engine/preparation-sessions/<session_id>/actions", session_act);
}

}  // namespace quorvel::http
