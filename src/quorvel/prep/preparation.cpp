/*
 * Turns a request for a figure or script into a preparation plan and drives that plan to one
 * terminal status. `plan_for` gathers interpreter, grant, working directory, data binding, route
 * and open questions into a snapshot, and `register_plan` stores it under its id. `start` runs
 * `execute` on a separate thread, which rechecks the snapshot with `stale_reason`, then reuses a
 * live session or calls the runner, and ends in `finish`. Cancelling sets a flag on the entry that
 * overrides other outcomes. Services and the execution port are process-wide. Where both locks are
 * held, the service's is taken before the entry's.
 */
#include "quorvel/prep/preparation.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/export/trace.h"
#include "quorvel/prep/execpolicy.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/runs/runroute.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/records/launchctx.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <cmath>
#include <pthread.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::preparation {

namespace {
const char* LOGGER = "quorvel.preparation";

// Guards `g_services` and `g_port`. Readers copy the whole struct under the lock and call its
// functions after releasing it, so a slow service holds nobody up and may itself call `services()`
// without deadlocking.
std::mutex g_services_mu;
Services g_services;
ExecutionPort g_port;

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Gives the interpreter's path relative to the project, or "" when it lies outside. With root
// `/p`, `/p/.venv/bin/python` gives `.venv/bin/python`, while `/usr/bin/python3` becomes
// `../usr/bin/python3` and therefore "". Callers turn the empty text into null, which keeps
// outside paths out of the evidence.
std::string rel_python(const std::string& python, const fs::path& root) {
  if (python.empty()) return "";
  std::error_code ec;
  // The folder is resolved, not the interpreter itself: a venv's python is
  // a link to the base interpreter outside the project.
  const fs::path given(python);
  fs::path p = fs::weakly_canonical(given.parent_path(), ec) / given.filename();
  fs::path r = fs::weakly_canonical(root, ec);
  auto rel = p.lexically_relative(r);
  if (rel.empty() || rel.native().rfind("..", 0) == 0) return "";
  return rel.generic_string();
}

// The first-open discovery outcome as evidence: project-relative paths only.
Json discovery_evidence(const Json& outcome, const fs::path& root) {
  if (!outcome.is_object()) return nullptr;
  auto rel = [&](const Json& v) {
    const std::string r = v.is_string() ? rel_python(v.get<std::string>(), root) : "";
    return r.empty() ? Json(nullptr) : Json(r);
  };
  // A candidate outside the project is dropped. A rejected row below stays even when its `venv`
  // becomes null, because its code and versions still tell why it was turned down.
  Json candidates = Json::array();
  if (core::json_at(outcome, "candidates").is_array())
    for (const auto& c : outcome["candidates"]) {
      Json r = rel(c);
      if (!r.is_null()) candidates.push_back(r);
    }
  Json rejected = Json::array();
  if (core::json_at(outcome, "rejected").is_array())
    for (const auto& r : outcome["rejected"])
      rejected.push_back(Json{{"venv", rel(core::json_at(r, "venv"))},
                              {"code", core::json_at(r, "code")},
                              {"support", core::json_at(r, "support")},
                              {"python_version", core::json_at(r, "python_version")},
                              {"matplotlib_version", core::json_at(r, "matplotlib_version")}});
  return Json{{"ok", core::json_bool(outcome, "ok")},
              {"code", core::json_at(outcome, "code")},
              {"candidates", candidates},
              {"rejected", rejected}};
}

// The automatic decision just invalidated, with its interpreter
// project-relative (null outside the project).
Json invalidated_evidence(const Json& fact, const fs::path& root) {
  if (!fact.is_object()) return nullptr;
  const std::string rel = rel_python(core::json_str(fact, "python"), root);
  return Json{{"python", rel.empty() ? Json(nullptr) : Json(rel)},
              {"reason", core::json_at(fact, "reason")},
              {"trigger", core::json_at(fact, "trigger")}};
}

// False also covers a missing service, a `joint` that is not an object and a service that throws.
// In `plan_for` false leaves the dependency question standing, so a failure here means the user is
// asked, not that the question is dropped.
bool check_pending(const fs::path& root, const std::string& script, const Json& joint) {
  const auto svc = services();
  if (!svc.project_check_pending || !joint.is_object()) return false;
  try {
    return svc.project_check_pending(root, script, joint);
  } catch (const std::exception& e) {
    log::info(LOGGER, "项目环境的检查是否待定无法判断: %s", std::string(e.what()));
    return false;
  }
}

// `ok` tells only whether the file opened, so an empty file gives "" with `ok` true. Cutting the
// buffer to `gcount` matters for short files: 10 bytes read with a limit of 100 must not come back
// with 90 trailing zeros.
std::string read_prefix(const fs::path& path, size_t limit, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  if (!ok) return "";
  std::string buf(limit, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(limit));
  buf.resize(static_cast<size_t>(f.gcount()));
  return buf;
}

}  // namespace

const std::vector<std::string> STATUSES = {"pending",   "running",
                                           "ready",     "error",
                                           "cancelled", "static_source_available",
                                           "needs_input"};
// The statuses that end a plan. `finish_locked` refuses to touch an entry that has one of them, so
// a final status left out of this list could be overwritten by a later finish.
const std::vector<std::string> TERMINAL = {"ready", "error", "cancelled", "static_source_available", "needs_input"};
const std::vector<std::string> STALE_REASONS = {"grant_changed", "environment_changed", "data_binding_changed",
                                                "script_changed"};

// A reason other than the three tested falls through to the text about a changed script, so a new
// entry in STALE_REASONS needs its own branch here.
std::string stale_message(const std::string& reason) {
  if (reason == "grant_changed") return "工作目录的授权在计划之后变了，这份计划作废；请重新准备";
  if (reason == "environment_changed") return "这个项目选中的解释器在计划之后变了，这份计划作废；请重新准备";
  if (reason == "data_binding_changed") return "脚本要读的数据在预检之后变了，这份计划作废；请重新准备";
  return "脚本在检查之后被改了（参数声明 / 输出文件可能不同），这份计划作废；请重新检查";
}

bool terminal(const std::string& status) { return core::contains(TERMINAL, status); }

void set_services(Services s) {
  std::lock_guard<std::mutex> g(g_services_mu);
  g_services = std::move(s);
}
Services services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return g_services;
}
void set_execution_port(ExecutionPort port) {
  std::lock_guard<std::mutex> g(g_services_mu);
  g_port = std::move(port);
}
namespace {
ExecutionPort port() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return g_port;
}
}  // namespace

// "" stands for no run selection. `last_success_profile` compares this text with the recorded one,
// so a run without a selection matches only a record without one.
std::string PreparationPlan::run_config() const {
  if (!run || !run->is_object()) return "";
  return core::json_str(*run, "config_id");
}

// The plan as others may see it. The absolute project root, the interpreter path and the native
// launch description are not copied; the interpreter appears only through `environment`, where it
// is project-relative or null.
Json PreparationPlan::to_payload() const {
  Json out = Json::object();
  out["plan_version"] = PLAN_VERSION;
  out["target"] = target;
  out["plan_id"] = plan_id;
  out["project_id"] = project_id;
  out["asset_id"] = asset_id;
  out["stem"] = stem;
  out["script"] = opt_text(script);
  out["entry"] = opt_text(entry);
  out["static_source"] = static_source;
  out["environment"] = environment;
  out["python_requirement"] = python_requirement;
  out["dependency_intents"] = dependency_intents.is_array() ? dependency_intents : Json::array();
  out["dependency_conflicts"] = dependency_conflicts.is_array() ? dependency_conflicts : Json::array();
  out["launch_context"] = launch_context;
  out["grant"] = grant;
  out["budget"] = budget;
  out["created_at"] = created_at;
  out["workdir_decision"] = workdir_decision;
  out["required_input"] = required_input;
  out["dependency_preparation"] = dependency_preparation;
  out["binding"] = binding;
  // A route exists only for a plan made with `auto` for a script target. Otherwise the key is
  // absent, not null.
  if (!route.is_null()) out["route"] = route;
  if (run && run->is_object()) {
    out["run_config"] = run_config();
    // Only the number of arguments is reported, not their text. A selection without an `argv`
    // array counts as 0.
    out["argv_count"] = run->contains("argv") && (*run)["argv"].is_array() ? (*run)["argv"].size() : 0;
  }
  return out;
}

// `captured`, `missing_input`, `workdir_hint` and `input_facts` stay in the result and are not
// part of this payload. Times that were not set appear as null.
Json PreparationResult::to_payload() const {
  auto num = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"status", status},
              {"existing_runtime", existing_runtime},
              {"created_runtime", created_runtime},
              {"receipt", receipt},
              {"error", error},
              {"required_input", required_input},
              {"started_at", num(started_at)},
              {"finished_at", num(finished_at)},
              {"cancel_requested_at", num(cancel_requested_at)},
              {"note", note},
              {"trace", trace}};
}

std::string script_revision(const fs::path& project_root, const std::string& script) {
  return scriptargs::source_revision(project_root / script);
}

// ---------------------------------------------------------------- planning

namespace {

// A route with the SHA-256 of the bytes it was decided on. `digest` is empty when the file could
// not be opened, and `plan_for` then refuses a native route.
struct Routed {
  runroute::Route route;
  std::optional<std::string> digest;
};

// The profile of the script's last recorded launch, given only when that record still fits this
// interpreter, source and run selection. Every doubt gives nullopt: no interpreter, no record, a
// failed read or a mismatch. The route is then decided without a past success.
std::optional<std::string> last_success_profile(const fs::path& root, const std::string& script,
                                                const std::string& python, const std::string& source,
                                                const std::string& run_config) {
  if (python.empty()) return std::nullopt;
  std::optional<Json> record;
  try {
    record = runconfig::launch_record(root, script);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  // A value returned by `verify` rules the record out. Only the four named aspects are compared;
  // the run selection is compared separately below.
  if (launchctx::verify(*record, root, script, python, source, {"interpreter", "environment", "source", "cwd"}))
    return std::nullopt;
  const Json ref = record->value("run_config", Json(nullptr));
  const std::string have = ref.is_string() ? ref.get<std::string>() : "";
  if (have != run_config) return std::nullopt;
  auto profile = launchctx::profile_of(*record);
  if (profile && *profile == "native") {
    // A native record says which semantics succeeded; only with its inputs
    // observed does it say they still hold.
    const Json source = record->value("source", Json(nullptr));
    // The flag must be literally true; a missing or null `basis_observed` discards the native
    // record. Records of other profiles skip this test.
    if (!source.is_object() || source.value("basis_observed", Json(nullptr)) != Json(true)) return std::nullopt;
  }
  return profile;
}

Routed route_of(const fs::path& root, const std::string& script, const std::string& python,
                const std::string& source, const std::string& cwd_mode, const std::string& run_config) {
  // The clock covers the policy lookup, the read of the source and the routing, and serves only
  // the log line at the end.
  const auto t0 = std::chrono::steady_clock::now();
  runroute::Place place;
  place.cwd_mode = cwd_mode;
  place.project_root = root;
  place.script = script;
  place.policy = execpolicy::mode_for(root);
  place.operator_enabled = execpolicy::fallback_enabled();
  // The past success is looked up only where a native run is possible at all, that is, when the
  // policy is not safe-only and the fallback is enabled.
  if (place.policy != execpolicy::MODE_SAFE_ONLY && place.operator_enabled)
    place.last_success = last_success_profile(root, script, python, source, run_config);
  bool ok = false;
  const fs::path path = root / script;
  // One byte more than the limit is read, so that a source longer than the limit can be told from
  // one that exactly fills it.
  std::string bytes = read_prefix(path, runroute::MAX_SOURCE_BYTES + 1, ok);
  // The route and the digest come from the same bytes, so `plan_for` can tell whether the file
  // changed afterwards. A file that did not open is routed as empty text and gets no digest.
  Routed r{runroute::route_for_file(place, path, ok ? std::optional<std::string>(bytes) : std::string()),
           ok ? std::optional<std::string>(core::sha256_hex(bytes)) : std::nullopt};
  std::vector<std::string> rules;
  for (const auto& e : r.route.evidence)
    if (!core::contains(rules, e.rule)) rules.push_back(e.rule);
  // Rules are listed once and sorted, so the same set of evidence gives the same log text whatever
  // order it was found in.
  std::sort(rules.begin(), rules.end());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  log::info(LOGGER, "run route %s reason=%s confidence=%s rules=%s ms=%s", r.route.execution, r.route.reason,
            r.route.confidence, rules.empty() ? std::string("-") : core::join(rules, ","), std::string(buf));
  return r;
}

// The run selection's tokens and reference as the description's arguments.
execsetup::RunKwargs run_arguments(const RunSel& run) {
  // Without a run selection the arguments stay empty. Tokens that are not strings are skipped, so
  // the resulting list can be shorter than the `argv_count` in the payload.
  execsetup::RunKwargs k;
  if (!run || !run->is_object()) return k;
  k.run_config = core::json_str(*run, "config_id");
  const Json* argv = core::json_member(*run, "argv");
  if (argv && argv->is_array())
    for (const auto& t : *argv)
      if (t.is_string()) k.argv.push_back(t.get<std::string>());
  return k;
}

// The launch identity of a planned run: the desktop-owned native
// description (kept, with its launch context) or the safe description
// (whose launch context alone is kept). Planning never raises: a
// description that cannot be made leaves both absent.
void describe_launch(PreparationPlan& p, const fs::path& root, const std::string& script,
                     const std::optional<std::string>& entry, const std::string& cwd_mode) {
  const execsetup::RunKwargs run = run_arguments(p.run);
  try {
    // Relies on `p.execution` being settled already, so `plan_for` calls this only after routing.
    // It also needs `p.interpreter` and `p.grant`.
    if (p.execution == "native") {
      execsetup::NativeArgs a;
      a.interpreter = p.interpreter;
      a.cwd = execsetup::desktop_cwd(root.string(), script, cwd_mode);
      a.project_root = root.string();
      a.stdin_mode = execsetup::STDIN_BRIDGE;
      a.env = execsetup::Env{{"PYTHONUNBUFFERED", "1"}};
      a.ignored_paths = pathignore::paths_for(root.string());
      a.argv = run.argv;
      a.run_config = run.run_config;
      const execsetup::ExecutionSetup spec = execsetup::desktop_native_spec((root / script).string(), a);
      p.native_spec = execsetup::to_payload(spec);
      p.launch_context = execsetup::launch_context(spec, p.grant);
    } else if (entry) {
      // A safe launch needs an entry. Without one neither branch runs and the launch context is
      // left as it was.
      execsetup::SafeArgs a;
      a.interpreter = p.interpreter;
      a.cwd_mode = cwd_mode;
      a.argv = run.argv;
      a.run_config = run.run_config;
      p.launch_context = execsetup::launch_context(execsetup::safe_spec(script, root.string(), *entry, a), p.grant);
    }
  } catch (const std::exception& e) {
    // Both fields are cleared together, because the native branch may have filled `native_spec`
    // before the launch context failed. A plan must not carry one without the other.
    log::info(LOGGER, "计划的启动描述做不出来: %s", std::string(e.what()));
    p.native_spec = nullptr;
    p.launch_context = nullptr;
  }
}

// The source-artifact payload of a panel's own static file; nothing for an
// empty or unreadable file or a bad id.
Json static_source_of(const std::string& artifact, const fs::path& path) {
  // The id gets forward slashes first, so `figs\a.svg` and `figs/a.svg` name the same artifact.
  // The path used to open the file is left alone.
  std::string id = artifact;
  std::replace(id.begin(), id.end(), '\\', '/');
  try {
    return figcapture::source_artifact_from_file(path, Json(id), Json("static")).to_payload();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Builds the snapshot without running the script. Later steps depend on earlier ones: the route
// needs the interpreter and working-directory mode, and the launch description needs the route and
// the grant. Most failures of a single fact are recorded or logged and planning goes on; an
// `execution` other than safe, native or auto throws.
PreparationPlan plan_for(const PlanArgs& a) {
  if (a.execution != "safe" && a.execution != "native" && a.execution != "auto")
    throw std::invalid_argument("execution 非法: " + a.execution);
  const Services svc = services();
  const std::string root_s = a.project_root.string();
  PreparationPlan p;
  p.plan_id = "prep-" + core::random_hex(16);
  p.project_id = a.project_id;
  p.project_root = root_s;
  p.asset_id = a.asset_id;
  p.stem = a.stem;
  p.script = a.script;
  p.entry = a.entry;
  p.target = a.target;
  p.run = a.run;
  p.budget = Json{{"build_idle_timeout_s", BUILD_IDLE_TIMEOUT_S}, {"build_hard_timeout_s", BUILD_HARD_TIMEOUT_S}};
  // 1. The remap generation.
  const auto hooks = pool::pool_hooks();
  // A failed or missing hook leaves the generation unset, and `stale_reason` then skips its
  // comparison.
  try {
    if (hooks.remap_generation) p.input_remap_generation = hooks.remap_generation(root_s);
  } catch (const std::exception&) {
  }
  // 2-4. The environment decision and the interpreter.
  Json decision = nullptr;
  Json env_error = nullptr;
  std::string source;
  if (a.script) {
    try {
      // The last argument is false: project code may not be executed while planning. `execute`
      // asks again with true once the user has started the run.
      if (svc.decide_environment) decision = svc.decide_environment(a.project_root, *a.script, false);
    } catch (const pool::WorkerError& e) {
      // The failure becomes evidence under `environment.error` and planning continues without an
      // interpreter. The code matters later, because "no_worker_python" opens the path for a
      // project with no usable Python.
      env_error = Json{{"code", e.code().empty() ? "worker_error" : e.code()}, {"message", e.message()}};
      if (e.extra.contains("explicit") && e.extra["explicit"].is_object()) env_error["explicit"] = e.extra["explicit"];
    }
    if (env_error.is_null()) {
      // A decision that pins an interpreter is used as it stands. Otherwise the pool's own
      // resolution names both the interpreter and its source.
      if (pool::decision_pins(decision)) {
        p.interpreter = decision["python"].get<std::string>();
        source = core::json_str(decision, "source");
      } else {
        try {
          auto r = hooks.resolve_worker_python(root_s, *a.script);
          p.interpreter = r.python;
          source = r.source;
        } catch (const pool::WorkerError& e) {
          env_error = Json{{"code", e.code().empty() ? "worker_error" : e.code()}, {"message", e.message()}};
          if (e.extra.contains("explicit") && e.extra["explicit"].is_object())
            env_error["explicit"] = e.extra["explicit"];
        }
      }
    }
  }
  // 6. Environment state and overlay.
  if (!p.interpreter.empty() && decision.is_object()) {
    // Taken only when an interpreter was found. State or overlay without an interpreter would
    // describe an environment the plan does not have.
    p.environment_state = core::json_str(decision, "launch_context");
    if (decision.contains("env_overlay")) p.environment_overlay = decision["env_overlay"];
  }
  // 7. Environment evidence.
  const std::string rel = rel_python(p.interpreter, a.project_root);
  Json env = Json::object();
  env["python"] = rel.empty() ? Json(nullptr) : Json(rel);
  env["source"] = source;
  env["source_label"] = source;
  // 5. The project's environment state and the read-only recommendation.
  Json state = Json::object();
  try {
    state = projectenv::state(a.project_root);
  } catch (const std::exception&) {
  }
  env["automatic"] = state.value("automatic", false);
  env["trigger"] = state.value("trigger", Json(nullptr));
  env["module"] = state.value("module", Json(nullptr));
  env["generation"] = p.interpreter.empty() ? "" : core::json_str(decision, "generation");
  // `stale_reason` compares this generation later. When the decision carries none it is measured
  // here, since an empty value would switch that comparison off.
  if (!p.interpreter.empty() && core::json_str(env, "generation").empty())
    env["generation"] = projectenv::environment_generation(p.interpreter);
  env["consent"] = state.value("consent", Json("none"));
  Json recommendation = nullptr;
  if (a.script) {
    try {
      // Advice only: it is shown with the evidence and has no say in the interpreter chosen above.
      // A failure leaves it null.
      recommendation = envadvice::recommend(a.project_root, a.script);
    } catch (const std::exception& e) {
      log::info(LOGGER, "环境建议无法读取: %s", std::string(e.what()));
    }
  }
  env["recommendation"] = recommendation;
  env["python_version"] = state.value("python_version", Json(nullptr));
  env["matplotlib_version"] = state.value("matplotlib_version", Json(nullptr));
  env["support"] = state.value("support", Json(nullptr));
  env["discovery"] = discovery_evidence(workerpython::first_open_outcome(root_s), a.project_root);
  env["invalidated"] = invalidated_evidence(workerpython::consume_invalidated(root_s), a.project_root);
  env["error"] = env_error;
  try {
    // Receives the source, overlay and interpreter settled above together with what the decision
    // adopted or rejected. On failure it becomes an empty object, so readers still find the key.
    env["adoption"] = envadvice::adoption_fact(a.project_root, source,
                                               decision.is_object() ? decision.value("adopted", Json(nullptr)) : Json(nullptr),
                                               nullptr, p.interpreter,
                                               decision.is_object() ? decision.value("rejected", Json(nullptr)) : Json(nullptr),
                                               p.environment_overlay);
  } catch (const std::exception&) {
    env["adoption"] = Json::object();
  }
  // 8. Grant, working directory, data binding.
  p.grant = workdir::grant_for(root_s);
  // Starts from the project's mode; a decision for this script replaces it when it carries a text
  // `mode`. The binding, the route and the launch description below use this one value, so they
  // agree on the directory.
  std::string cwd_mode = workdir::mode_for(root_s);
  if (a.script) {
    p.workdir_decision = workdir::decision_for(root_s, *a.script);
    if (p.workdir_decision.is_object() && p.workdir_decision.contains("mode") && p.workdir_decision["mode"].is_string())
      cwd_mode = p.workdir_decision["mode"].get<std::string>();
    try {
      p.binding = databinding::binding_for(a.project_root / *a.script, a.project_root, cwd_mode);
    } catch (const std::exception&) {
      // A null binding makes `stale_reason` skip the data comparison for this plan.
      p.binding = nullptr;
    }
  }
  // 9-11. Route and revision.
  p.execution = a.execution == "auto" ? "safe" : a.execution;
  std::optional<Routed> routed;
  if (a.execution == "auto" && a.script && a.target == TARGET_SCRIPT) {
    routed = route_of(a.project_root, *a.script, p.interpreter, source, cwd_mode, p.run_config());
    // A native route with no interpreter could not be launched, so it is downgraded before the
    // route is published.
    if (routed->route.execution == "native" && p.interpreter.empty())
      routed->route = routed->route.downgraded("no_interpreter");
  }
  // Read after routing on purpose: the comparison below needs a second look at the file to notice
  // an edit made in between.
  if (a.script && a.target == TARGET_SCRIPT) p.script_revision = script_revision(a.project_root, *a.script);
  if (routed) {
    if (routed->route.execution == "native") {
      // The part of the revision before the first colon is compared with the digest of the routed
      // bytes: "ab12:x" gives "ab12". On a difference, a missing digest or an empty revision the
      // native route is downgraded, because it was judged on text that may no longer be the
      // script.
      const std::string rev = p.script_revision.value_or("");
      const std::string head = rev.substr(0, rev.find(':'));
      if (!routed->digest || rev.empty() || head != *routed->digest) routed->route = routed->route.downgraded("script_changed");
    }
    p.execution = routed->route.execution;
    p.route = routed->route.public_view();
  }
  // 12. Launch identity.
  if (a.script && !p.interpreter.empty()) describe_launch(p, a.project_root, *a.script, a.entry, cwd_mode);
  // 13. Declared dependency intents.
  if (a.script && svc.dependency_intents) {
    // A failed read leaves the declared intents and conflicts at their defaults; it is logged as a
    // warning and does not stop the plan.
    try {
      Json d = svc.dependency_intents(a.project_root, *a.script);
      if (d.is_object()) {
        p.dependency_intents = d.value("intents", Json::array());
        p.dependency_conflicts = d.value("conflicts", Json::array());
      }
    } catch (const std::exception& e) {
      log::warning(LOGGER, "声明的依赖读取失败: %s", std::string(e.what()));
    }
  }
  // 14-15. Required input and the dependency preparation.
  if (p.workdir_decision.is_object() && p.workdir_decision.value("needs_confirmation", false) &&
      p.workdir_decision.contains("confirmation"))
    p.required_input = p.workdir_decision["confirmation"];
  // True when the search ended with no Python at all, as opposed to another environment error.
  // Dependency questions still make sense in that case.
  const bool clean = env_error.is_object() && core::json_str(env_error, "code") == "no_worker_python";
  // An open working-directory question comes first: while one is set, the dependency gate is not
  // consulted. The user answers one thing and the next plan asks the other.
  if (a.script && (!p.interpreter.empty() || clean) && p.required_input.is_null()) {
    // A gate blocks: it is both shown and stored as the required input. An offer is only shown, so
    // a plan with an offer can still start.
    Json gate = svc.gate ? svc.gate(a.project_root, *a.script) : Json(nullptr);
    if (gate.is_object()) {
      p.dependency_preparation = gate;
      p.required_input = gate;
    } else if (svc.preparation_offer) {
      p.dependency_preparation = svc.preparation_offer(a.project_root, *a.script);
    }
  }
  // A project-controlled interpreter that is only checked once the user
  // runs: the dependency question waits for that check.
  if (a.script && !p.interpreter.empty() && p.dependency_preparation.is_object() &&
      core::json_str(p.dependency_preparation, "code") == "dependency_preparation_required" &&
      check_pending(a.project_root, *a.script, core::json_at(p.dependency_preparation, "plan"))) {
    // Clearing the question cannot lose a working-directory question, because
    // `dependency_preparation` is filled above only when none was open. The flag tells readers why
    // no answer is demanded yet.
    p.dependency_preparation["project_check_pending"] = true;
    p.required_input = nullptr;
  }
  // The same waiting rule for a project without an interpreter. The test on the code keeps other
  // required inputs, such as the working-directory choice, from being cleared below.
  if (a.script && clean && p.interpreter.empty() &&
      (p.required_input.is_null() || core::json_str(p.required_input, "code") == "dependency_preparation_required")) {
    // The plan inside the gate or offer is preferred; a static joint plan is formed only when
    // there is none.
    Json joint = core::json_at(p.dependency_preparation, "plan");
    if (!joint.is_object() && svc.static_joint_plan) {
      try {
        joint = svc.static_joint_plan(a.project_root, *a.script);
      } catch (const std::exception& e) {
        log::info(LOGGER, "静态依赖计划无法形成: %s", std::string(e.what()));
        joint = nullptr;
      }
    }
    // The flag goes into the environment evidence as well, which is why `env` is copied into the
    // plan only after this block.
    if (joint.is_object() && check_pending(a.project_root, *a.script, joint)) {
      if (!p.dependency_preparation.is_object()) p.dependency_preparation = Json::object();
      p.dependency_preparation["project_check_pending"] = true;
      env["project_check_pending"] = true;
      p.required_input = nullptr;
    }
  }
  p.environment = env;
  // 16. Static source.
  if (a.original_artifact && a.original_path) p.static_source = static_source_of(*a.original_artifact, *a.original_path);
  p.created_at = core::now_seconds();
  return p;
}

// Gives the first reason the plan no longer holds, tested in the order grant, input remap,
// environment, script, data. The order matters to callers: `before_retry` replans only for
// "grant_changed". An exception is logged and gives no reason. With `source` false the script text
// is not compared.
std::optional<std::pair<std::string, Json>> stale_reason(const PreparationPlan& plan, bool source) {
  try {
    const fs::path root(plan.project_root);
    if (workdir::grant_for(plan.project_root) != plan.grant) return std::make_pair("grant_changed", Json::object());
    const auto hooks = pool::pool_hooks();
    if (plan.input_remap_generation && hooks.remap_generation &&
        hooks.remap_generation(plan.project_root) != *plan.input_remap_generation)
      return std::make_pair("data_binding_changed", Json::object());
    if (!plan.interpreter.empty() && plan.script) {
      std::string now;
      try {
        now = hooks.resolve_worker_python(plan.project_root, *plan.script).python;
      } catch (const std::exception&) {
        // A failed resolution counts as no interpreter, so the plan is stale with
        // "environment_changed".
        now.clear();
      }
      // Different spellings of one interpreter are accepted through `same_python`, so a changed
      // path alone does not end the plan.
      if (now.empty() || (now != plan.interpreter && !hooks.same_python(now, plan.interpreter)))
        return std::make_pair("environment_changed", Json::object());
      const std::string generation = core::json_str(plan.environment, "generation");
      // Catches an environment altered in place: the interpreter's path is the same but its
      // generation differs.
      if (!generation.empty() && projectenv::environment_generation(plan.interpreter) != generation)
        return std::make_pair("environment_changed", Json::object());
    }
    if (source && plan.script_revision && plan.script &&
        script_revision(root, *plan.script) != *plan.script_revision)
      return std::make_pair("script_changed", Json::object());
    if (plan.binding.is_object() && plan.script) {
      // The binding is recomputed with the mode it was planned with, so a difference points to the
      // data and not to another directory.
      const std::string mode = core::json_str(plan.binding, "mode", workdir::mode_for(plan.project_root));
      Json now = databinding::binding_for(root / *plan.script, root, mode);
      if (core::json_str(now, "revision") != core::json_str(plan.binding, "revision")) {
        // Names what differs, sorted and without repeats. With `{a:1, b:2}` planned and `{a:1,
        // b:3, c:4}` now, the first loop adds b and the second adds c. A revision can differ with
        // nothing listed here.
        std::set<std::string> changed;
        const Json a = plan.binding.value("expected", Json::object());
        const Json b = now.value("expected", Json::object());
        if (a.is_object() && b.is_object()) {
          for (const auto& [k, v] : a.items())
            if (!b.contains(k) || b[k] != v) changed.insert(k);
          for (const auto& [k, v] : b.items())
            if (!a.contains(k)) changed.insert(k);
        }
        return std::make_pair("data_binding_changed", Json{{"changed", Json(changed)}});
      }
    }
  } catch (const std::exception& e) {
    log::warning(LOGGER, "计划过期检查失败: %s", std::string(e.what()));
  }
  return std::nullopt;
}

// Whether a changed grant is only the default that comes with first choosing one's own
// interpreter. Both grants are compared with exact shapes, so an extra key or a decision by the
// user gives false and the plan stays stale. Errors also give false.
bool implied_grant_absorbable(const fs::path& project_root, const Json& old_grant, const Json& new_grant) {
  try {
    // The old grant: never decided, never implied, and the user never
    // expressed anything about writing.
    const Json untouched{{"granted", false}, {"granted_at", nullptr}, {"mode", nullptr}};
    if (!old_grant.is_object() || core::json_at(old_grant, "decided") != Json(false) ||
        !core::json_at(old_grant, "implied_by").is_null() || core::json_at(old_grant, "cwd_write") != untouched)
      return false;
    const std::string root = project_root.string();
    // The old grant is only a snapshot. This asks again whether the user has decided since the
    // plan was made.
    if (workdir::decided(root)) return false;
    // The new grant: exactly the scope a first choice of the user's own
    // interpreter gives, and what the project reads now.
    const Json implied{{"granted", true}, {"granted_at", nullptr}, {"mode", "project"}};
    if (!new_grant.is_object() || core::json_at(new_grant, "decided") != Json(false) ||
        core::json_at(new_grant, "implied_by") != Json("user_interpreter") ||
        core::json_at(new_grant, "cwd_write") != implied)
      return false;
    // The new grant must also be what the project reads at this moment, or a change made while
    // replanning would be absorbed unseen.
    return workdir::grant_for(root) == new_grant;
  } catch (const std::exception& e) {
    log::warning(LOGGER, "授权变化无法判断: %s", std::string(e.what()));
    return false;
  }
}

// Which setting has to change to get away from the interpreter: "project", "global", "both" or ""
// for a source it does not handle. A configured interpreter gives "global" unless the project
// remembers the same one by its own choice.
std::string cache_denied_switch(const std::string& source, const std::optional<fs::path>& project_root,
                                const std::string& python) {
  if (source == workerpython::SOURCE_SYSTEM || source == workerpython::SOURCE_PROJECT_VENV) return "project";
  if (source != workerpython::SOURCE_CONFIGURED) return "";
  if (!project_root || python.empty()) return "global";
  try {
    // Clearing only the global setting would fall back to the same
    // interpreter when the project remembers it by a choice of its own.
    const Json record = projectenv::remembered_record(*project_root);
    if (record.is_object() && core::json_str(record, "mode") != projectenv::MODE_DEFAULT) {
      const std::string named = core::json_str(record, "path");
      if (!named.empty() && (named == python || workerpython::same_python(named, python))) return "both";
    }
  } catch (const std::exception& e) {
    log::info(LOGGER, "项目记住的解释器无法读取: %s", std::string(e.what()));
  }
  return "global";
}

// ----------------------------------------------------------------- service

struct PreparationService::Entry {
  // Guards `plan`, `result` and the fields about the session. It is not recursive, so code holding
  // it must call `finish_locked` and not `finish`.
  std::mutex mu;
  // The pointed-to plan is constant; `replan_in_place` swaps the pointer. A reader that copied the
  // old pointer keeps a consistent, though older, plan.
  PlanPtr plan;
  PreparationResult result;
  bool force_rebuild = false;
  // Set under `mu` by `cancel` but atomic, because the running thread tests it between steps
  // without the lock.
  std::atomic<bool> cancel{false};
  // `started` is set once by `start`. `acquired` means a session was obtained, and `owned` holds
  // it only when this plan created it. Acquired without owned therefore means somebody else's
  // session, which a cancel must leave open.
  bool started = false;
  bool acquired = false;
  std::shared_ptr<void> owned;
  // The execution trace of the run and its script_run span.
  exectrace::TracePtr exec = exectrace::null_trace();
  std::optional<std::string> run_span;
};

namespace {

// Counts the preparation threads of the process, not those of a single service object.
std::atomic<int> g_running{0};
std::mutex g_running_mu;
std::condition_variable g_running_cv;

// Appends a phase mark; the order of the marks is the order of events in the diagnostics. `facts`
// is left out when null. Once the entry is shared, the caller must hold its lock.
void mark(PreparationResult& r, const std::string& phase, const std::string& status = "ok", Json facts = nullptr) {
  Json m{{"phase", phase}, {"status", status}};
  if (!facts.is_null()) m["facts"] = std::move(facts);
  r.trace.push_back(std::move(m));
}

std::string current_stage(const PreparationResult& r) {
  if (!r.trace.is_array() || r.trace.empty()) return "";
  return core::json_str(r.trace.back(), "phase");
}

}  // namespace

PreparationService::PreparationService() : clock_([] { return core::now_seconds(); }) {}
PreparationService::~PreparationService() = default;

void PreparationService::set_clock_for_tests(std::function<double()> clock) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(clock);
}

std::shared_ptr<PreparationService::Entry> PreparationService::entry_of(const std::string& plan_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(plan_id);
  return it == entries_.end() ? nullptr : it->second;
}

// Stores a copy of the plan and returns its first status. A plan without a script, or with an open
// question, is already finished here, and `start` will later do nothing for it. The missing script
// is tested first, so such a plan does not ask for input.
PreparationResult PreparationService::register_plan(const PreparationPlan& plan_in, bool force_rebuild,
                                                    std::optional<long long> project_epoch) {
  PreparationPlan plan = plan_in;
  PreparationResult r;
  double now;
  {
    std::lock_guard<std::mutex> g(mu_);
    now = clock_();
  }
  if (!plan.script) {
    r.note = plan.static_source.is_null() ? "这张图没有脚本，也没有可读的静态原件" : "这张图没有脚本，只有静态原件";
    r.finished_at = now;
    r.status = "static_source_available";
  } else if (!plan.required_input.is_null()) {
    r.required_input = plan.required_input;
    r.note = core::json_str(plan.required_input, "code") == "dependency_preparation_required"
                 ? "需要先授权一次依赖准备（或明确选择不准备直接运行）；答完后重新准备"
                 : "需要先选择脚本的运行目录；答完后重新准备";
    r.finished_at = now;
    r.status = "needs_input";
  }
  if (plan.execution == "native") {
    // Only a native plan carries the epoch. The caller's value wins over the service's, and
    // without either it is 0.
    if (project_epoch) {
      plan.project_epoch = project_epoch;
    } else {
      const Services svc = services();
      plan.project_epoch = svc.project_epoch ? svc.project_epoch(plan.project_root) : 0;
    }
  }
  auto e = std::make_shared<Entry>();
  e->force_rebuild = force_rebuild;
  e->result = r;
  std::lock_guard<std::mutex> g(mu_);
  // Numbered under the same lock that appends to `order_`, so a higher number also means a later
  // place in the list.
  plan.launch_order = ++counter_;
  // Sweep: entries finished more than 900 s ago.
  for (auto it = order_.begin(); it != order_.end();) {
    auto en = entries_[*it];
    bool drop = false;
    {
      std::lock_guard<std::mutex> eg(en->mu);
      // Entries without a finish time are kept however old they are. The comparison is strict: at
      // the 900 seconds named above, a plan finished at 100 survives a sweep at 1000 and goes
      // after that.
      drop = en->result.finished_at && now - *en->result.finished_at > FINISHED_KEEP_S;
    }
    if (drop) {
      entries_.erase(*it);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  e->plan = std::make_shared<const PreparationPlan>(std::move(plan));
  order_.push_back(e->plan->plan_id);
  entries_[e->plan->plan_id] = e;
  return r;
}

// Returns at once; the outcome arrives through `on_done` or `get`. An unknown id throws, while a
// second start, or a start of a plan that is already finished, is ignored without calling
// `on_done`.
void PreparationService::start(const std::string& plan_id, Runner runner, Bind bind, OnDone on_done) {
  auto e = entry_of(plan_id);
  if (!e) throw std::out_of_range("unknown preparation plan: " + plan_id);
  {
    std::lock_guard<std::mutex> g(e->mu);
    // Tested and set under one lock, so two simultaneous calls cannot both launch the runner.
    if (e->result.status != "pending" || e->started) return;
    e->started = true;
  }
  // Counted before the thread exists, so a `join_all` right after `start` cannot see zero and
  // return early.
  g_running++;
  std::thread t([this, e, runner = std::move(runner), bind = std::move(bind), on_done = std::move(on_done)] {
    const std::string id = e->plan->plan_id;
    const std::string name = "quorvel-prep-" + id.substr(id.size() >= 8 ? id.size() - 8 : 0);
    // Thread names on Linux hold 15 characters plus the terminator. The prefix takes 13 of them,
    // so two characters of the id remain visible.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    {
      // What `bind` returns lives until this block closes, so it covers both the run and `on_done`
      // and is released before the thread counts as finished.
      std::shared_ptr<void> scope;
      try {
        if (bind) scope = bind();
        execute(e, runner);
      } catch (const std::exception& ex) {
        log::error(LOGGER, "准备执行意外失败: %s", std::string(ex.what()));
        {
          std::lock_guard<std::mutex> g(e->mu);
          // The error is written before `finish`, so a reader that sees the status "error" also
          // finds its cause. An entry that has already ended keeps the outcome it has.
          if (!terminal(e->result.status))
            e->result.error = Json{{"code", "internal_error"}, {"message", std::string("exception: ") + ex.what()}};
        }
        finish(e, "error", "");
      }
      if (on_done) {
        PlanPtr plan;
        PreparationResult result;
        {
          // Copied under the lock and handed over without it, so the callback may call `get` or
          // `cancel` on this plan.
          std::lock_guard<std::mutex> g(e->mu);
          plan = e->plan;
          result = e->result;
        }
        try {
          on_done(plan, result);
        } catch (const std::exception& ex) {
          log::error(LOGGER, "准备完成回调失败 %s: %s", id, std::string(ex.what()));
        }
      }
    }
    {
      // Lowered under the mutex that `join_all` waits with; otherwise the waiter could read the
      // old count and then miss the notification.
      std::lock_guard<std::mutex> g(g_running_mu);
      g_running--;
    }
    g_running_cv.notify_all();
  });
  t.detach();
}

void PreparationService::join_all() {
  std::unique_lock<std::mutex> lk(g_running_mu);
  // Waits at most 120 seconds, then returns in either case without telling which it was.
  g_running_cv.wait_for(lk, std::chrono::seconds(120), [] { return g_running.load() == 0; });
}

// The caller must not hold the entry's lock: it is taken here, and again in `terminal_record`
// after being released. Only the call that ends the plan writes the record, so two racing finishes
// leave one.
void PreparationService::finish(const std::shared_ptr<Entry>& e, const std::string& status, const std::string& note) {
  {
    std::lock_guard<std::mutex> g(e->mu);
    if (!finish_locked(e, status, note)) return;
  }
  terminal_record(e);
}

// Needs `e->mu` held. Returns false when the plan has already ended, which makes the first finish
// win.
bool PreparationService::finish_locked(const std::shared_ptr<Entry>& e, const std::string& status,
                                       const std::string& note) {
  PreparationResult& r = e->result;
  if (terminal(r.status)) return false;
  std::string st = status;
  std::string n = note;
  // An accepted cancel beats a result that arrives later: a run finishing with "ready" after the
  // flag was set ends as "cancelled". Error and question fields are cleared so the result does not
  // show two outcomes.
  if (st != "cancelled" && e->cancel) {
    st = "cancelled";
    n = "取消：在完成前被接受；本计划新起的会话已关闭，脚本已经产生的外部副作用不撤销";
    r.error = nullptr;
    r.required_input = nullptr;
    r.missing_input = nullptr;
    r.workdir_hint = nullptr;
    mark(r, "receipt", "cancelled");
  }
  r.finished_at = core::now_seconds();
  // An empty note keeps the one already in the result.
  if (!n.empty()) r.note = n;
  r.status = st;  // last: a reader that sees it sees the terminal fields
  return true;
}

namespace {

// The outcomes of a preparation in its execution trace.
const bool g_outcomes_registered = [] {
  exectrace::register_vocabulary("outcome", {"ready", "error", "cancelled", "needs_input", "static_source_available"});
  return true;
}();

// The phase marks as a stage trace payload ({phase, outcome}).
Json stage_payload(const PreparationResult& r) {
  // Keeps the phase and renames its status to `outcome`. The marks' facts, such as codes and plan
  // ids, are left behind.
  Json events = Json::array();
  if (r.trace.is_array())
    for (const auto& m : r.trace)
      events.push_back(Json{{"phase", m.value("phase", Json(nullptr))}, {"outcome", m.value("status", Json(nullptr))}});
  return Json{{"events", events}};
}

}  // namespace

// Writes the ended plan to the execution trace and the task diagnostics. It works on copies, so
// neither store is called under the entry's lock, and each has its own try block: a failing trace
// does not cost the diagnostics, and neither changes the result.
void PreparationService::terminal_record(const std::shared_ptr<Entry>& e) {
  PlanPtr plan;
  PreparationResult result;
  exectrace::TracePtr exec;
  std::optional<std::string> span;
  {
    std::lock_guard<std::mutex> g(e->mu);
    plan = e->plan;
    result = e->result;
    exec = e->exec;
    span = e->run_span;
  }
  const std::string& st = result.status;
  try {
    const std::string end = st == "ready" || st == "needs_input" || st == "static_source_available" ? exectrace::STATUS_OK
                            : st == "error"                                                       ? exectrace::STATUS_FAILED
                            : st == "cancelled" ? exectrace::STATUS_CANCELLED
                                                : exectrace::STATUS_UNKNOWN;
    exectrace::Opts o;
    // `o` is used twice: the span gets just the error code, and the trace as a whole also gets the
    // outcome.
    if (end == exectrace::STATUS_FAILED) o.error_code = core::json_str(result.error, "code");
    exectrace::observe_stage_trace(*exec, stage_payload(result), trace::PHASES, trace::OUTCOMES);
    exec->end_span(span, end, o);
    o.attributes = Json{{"outcome", st}};
    exec->finish(end, o);
  } catch (const std::exception& ex) {
    log::debug(LOGGER, "准备的执行轨迹没有收尾: %s", std::string(ex.what()));
  }
  // A plan that only has a static source produces no task diagnostics.
  if (st != "ready" && st != "error" && st != "cancelled" && st != "needs_input") return;
  try {
    taskdiag::Subject subject;
    if (plan->script) subject.emplace("script", *plan->script);
    else subject.emplace("asset", plan->asset_id);
    taskdiag::store().record(plan->project_id, taskdiag::KIND_PREPARATION, plan->plan_id,
                             diagnostic_projection(*plan, result), {st, st == "error", subject});
  } catch (const std::exception& ex) {
    log::debug(LOGGER, "准备的任务诊断没有记下: %s", std::string(ex.what()));
  }
}

namespace {
bool cancelled_now(const std::atomic<bool>& flag) { return flag.load(); }
}  // namespace

void PreparationService::execute(const std::shared_ptr<Entry>& e, const Runner& runner) {
  PlanPtr plan0 = e->plan;
  // One copy serves the whole run, so replacing the port or services meanwhile does not mix two
  // sets in one preparation.
  const ExecutionPort p = port();
  const Services svc = services();
  {
    auto exec = exectrace::begin("preparation",
                                 {.task_ref = plan0->plan_id, .scope = exectrace::scope_for(plan0->project_id)});
    auto span = exec->start_span("script_run", "process", {.attributes = Json{{"execution", plan0->execution}}});
    std::lock_guard<std::mutex> g(e->mu);
    e->exec = std::move(exec);
    e->run_span = std::move(span);
    e->result.started_at = core::now_seconds();
    mark(e->result, "plan", "ok", Json{{"plan_id", plan0->plan_id}});
  }
  // 2. A live session of the script, without touching anything.
  Json existing = p.peek ? p.peek(*plan0) : Json(nullptr);
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->result.existing_runtime = existing;
  }
  auto cancelled_before = [&] {
    {
      std::lock_guard<std::mutex> g(e->mu);
      mark(e->result, "check", "cancelled");
    }
    finish(e, "cancelled", "在起会话之前取消，没有执行任何脚本");
  };
  // Tested here and again after the watcher, which can take time. Until the runner is called, the
  // end of the plan can still say that no script ran.
  if (cancelled_now(e->cancel)) return cancelled_before();
  // 4. A pending change of the script or its shared style module is taken
  // in by the project's watcher before anything runs.
  if (plan0->script) {
    try {
      project_watch::before_acquire(plan0->project_root, *plan0->script);
    } catch (const std::exception& ex) {
      log::info(LOGGER, "项目监视器未能先消化改动: %s", std::string(ex.what()));
    }
  }
  if (cancelled_now(e->cancel)) return cancelled_before();
  // 5. The environment decision, project execution allowed.
  if (plan0->script && svc.decide_environment) {
    Json decision;
    try {
      // A second decision, this time allowed to execute project code. It may adopt an environment
      // the plan was not made for, which the block below handles.
      decision = svc.decide_environment(plan0->project_root, *plan0->script, true);
    } catch (const std::exception& ex) {
      std::string code = "worker_error";
      // `ex` is only known as a standard exception; the cast recovers a specific code where there
      // is one, and otherwise "worker_error" stands.
      if (auto* we = dynamic_cast<const Error*>(&ex); we && !we->code().empty()) code = we->code();
      {
        std::lock_guard<std::mutex> g(e->mu);
        mark(e->result, "check", "failed", Json{{"code", code}});
        e->result.error = Json{{"code", code}, {"message", ex.what()}, {"executed", false}};
      }
      return finish(e, "error", "启动方式不可用，没有执行任何脚本");
    }
    // An environment adopted just now (the project's own candidates are only
    // measured once the user runs): the plan is made again for it.
    if (!core::json_at(decision, "adopted").is_null()) {
      const auto stale = stale_reason(*plan0, true);
      // Replanning is tried only when nothing is stale or when the adoption itself explains the
      // change. A changed script or changed data goes on to the check below and ends the plan
      // there.
      if (!stale || stale->first == "environment_changed" || stale->first == "grant_changed") {
        // On null the old plan stays in place and the check below judges it. On success `plan0`
        // must follow, or the rest of this function would use the interpreter that was replaced.
        if (PlanPtr fresh = replan_in_place(e)) {
          plan0 = fresh;
          if (!fresh->required_input.is_null()) {
            {
              std::lock_guard<std::mutex> g(e->mu);
              mark(e->result, "check", "needs_input", Json{{"code", core::json_str(fresh->required_input, "code")}});
              e->result.required_input = fresh->required_input;
            }
            return finish(e, "needs_input",
                          "自动采用用户的 Python 后，新环境需要先答一件事；没有执行任何脚本，答完后重新准备");
          }
        }
      }
    }
  }
  // 6. The plan still holds.
  if (auto stale = stale_reason(*plan0, true)) {
    {
      std::lock_guard<std::mutex> g(e->mu);
      mark(e->result, "check", "failed", Json{{"code", ERROR_STALE}, {"reason", stale->first}});
      Json err{{"code", ERROR_STALE},
               {"reason", stale->first},
               {"executed", false},
               {"message", stale_message(stale->first)}};
      if (stale->second.contains("changed")) err["changed"] = stale->second["changed"];
      e->result.error = err;
    }
    return finish(e, "error", "计划过期（" + stale->first + "），没有执行任何脚本");
  }
  {
    std::lock_guard<std::mutex> g(e->mu);
    mark(e->result, "check");
    e->result.status = "running";
  }
  // Whether the capture answers the request; if not, it finishes the plan itself and the caller
  // just returns. For the panel "fig1", captured stems `[fig2]` give "unknown_stem" and `[]` gives
  // "no_figures_captured". A script target accepts `[fig2]`.
  auto stem_check = [&](const Json& captured) -> bool {
    // A script target passes with an unknown capture or any stem; a panel
    // must find its own stem among the captured ones.
    if (!captured.is_object()) return true;
    const Json stems = captured.value("stems", Json::array());
    if (plan0->target == TARGET_SCRIPT && !stems.empty()) return true;
    if (plan0->target != TARGET_SCRIPT && std::find(stems.begin(), stems.end(), Json(plan0->stem)) != stems.end())
      return true;
    const std::string code = stems.empty() ? "no_figures_captured" : "unknown_stem";
    const std::string message =
        stems.empty() ? "脚本运行完毕，但没有捕获到任何图" : "脚本没有画出这张图: " + plan0->stem;
    {
      std::lock_guard<std::mutex> g(e->mu);
      mark(e->result, "execute", "failed", Json{{"code", code}});
      e->result.error = Json{{"code", code}, {"message", message}};
    }
    finish(e, "error", "脚本跑完了，但这张面板没有被捕获");
    return false;
  };
  // 8. Reuse of a built, matching live session: nothing goes to the worker.
  bool force = false;
  {
    std::lock_guard<std::mutex> g(e->mu);
    force = e->force_rebuild;
  }
  if (!force && p.reuse) {
    // A result that is not an object means there is nothing to reuse, and the runner takes over.
    Json reused = p.reuse(*plan0);
    if (reused.is_object()) {
      std::string note = "复用现有 runtime，没有重新执行脚本";
      // Only an explicit false adds the warning; null means unknown. A reused figure with other
      // data still ends "ready", unlike a fresh run, where the same mismatch is an error.
      if (reused.value("binding_matched", Json(nullptr)) == Json(false))
        note += "；它读到的数据与此刻预检记下的不同（图是旧快照，重算请重建会话）";
      {
        std::lock_guard<std::mutex> g(e->mu);
        e->result.created_runtime = false;
        e->result.receipt = reused.value("receipt", Json(nullptr));
        e->result.captured = reused.value("captured", Json(nullptr));
        e->result.workdir_hint = reused.value("workdir_hint", Json(nullptr));
        mark(e->result, "receipt", "ok",
             Json{{"reused", true},
                  {"completeness", core::json_str(e->result.receipt, "completeness")},
                  {"binding", reused.value("binding_matched", Json(nullptr))}});
      }
      if (!stem_check(reused.value("captured", Json(nullptr)))) return;
      return finish(e, "ready", note);
    }
  }
  // 9. The runner.
  {
    std::lock_guard<std::mutex> g(e->mu);
    mark(e->result, "spawn");
  }
  // Done just before the runner, so a forced rebuild cannot be given the old session.
  if (force && p.invalidate) p.invalidate(*plan0);
  RunnerOutcome out;
  try {
    // The runner gets a callback to use before it tries again on another interpreter. The callback
    // is `before_retry`, which stops the attempt by throwing one of the two signals caught below;
    // the runner has to let them through.
    out = runner(plan0, [this, e] { before_retry(e); });
  } catch (const RetryNeedsInput& signal) {
    {
      std::lock_guard<std::mutex> g(e->mu);
      // A cancel may have ended the plan while the runner worked. Returning here keeps late marks
      // and questions out of a finished result.
      if (terminal(e->result.status)) return;
      mark(e->result, "execute", "needs_input", Json{{"code", core::json_str(signal.required_input, "code")}});
      e->result.required_input = signal.required_input;
    }
    return finish(e, "needs_input",
                  "缺包后自动换了解释器，新环境还需要先授权依赖准备 / 选择运行目录；没有按新环境重跑，答完后重新准备");
  } catch (const RetryStale& signal) {
    {
      std::lock_guard<std::mutex> g(e->mu);
      if (terminal(e->result.status)) return;
      mark(e->result, "execute", "failed", Json{{"code", ERROR_STALE}, {"reason", signal.reason}});
      Json err{{"code", ERROR_STALE},
               {"reason", signal.reason},
               {"executed", true},
               {"message", stale_message(signal.reason)}};
      if (signal.detail.is_object() && signal.detail.contains("changed")) err["changed"] = signal.detail["changed"];
      e->result.error = err;
    }
    return finish(e, "error", "缺包后自动换了解释器，计划随之过期（" + signal.reason + "）：没有按新环境重跑；请重新准备");
  } catch (...) {
    auto failure = std::current_exception();
    {
      std::lock_guard<std::mutex> g(e->mu);
      if (terminal(e->result.status)) return;
    }
    // The port translates the exception into a result. It is called without the lock and gets the
    // exception pointer, so it can rethrow it to find the type.
    Json mapped = p.map_failure ? p.map_failure(*plan0, failure) : Json(nullptr);
    if (!mapped.is_object()) {
      {
        std::lock_guard<std::mutex> g(e->mu);
        e->result.error = Json{{"code", "internal_error"}, {"message", "internal_error"}};
        mark(e->result, "spawn", "failed", Json{{"code", "internal_error"}});
      }
      return finish(e, "error", "");
    }
    const Json err = mapped.value("error", Json::object());
    // Tested before the mapped error, because closing the session for a cancel can itself make the
    // runner fail. That failure should read as "cancelled".
    if (e->cancel) {
      {
        std::lock_guard<std::mutex> g(e->mu);
        e->result.input_facts = mapped.value("input_facts", Json(nullptr));
        mark(e->result, "execute", "cancelled");
      }
      return finish(e, "cancelled", "运行中取消：本计划新起的会话已当场关闭；脚本已经产生的外部副作用不撤销");
    }
    // A question is not an error: the plan ends with "needs_input" instead. The directory
    // confirmation is looked at first and wins if both are present.
    for (const char* kind : {"confirmation", "dependency"}) {
      if (mapped.value(kind, Json(nullptr)).is_object()) {
        const bool dep = std::string(kind) == "dependency";
        {
          std::lock_guard<std::mutex> g(e->mu);
          mark(e->result, "spawn", "needs_input",
               Json{{"code", dep ? "dependency_preparation_required" : "workdir_confirmation_required"}});
          e->result.required_input = mapped[kind];
        }
        return finish(e, "needs_input",
                      dep ? "需要先授权一次依赖准备（或明确选择不准备直接运行）；答完后重新准备"
                          : "需要先选择脚本的运行目录；答完后重新准备");
      }
    }
    {
      std::lock_guard<std::mutex> g(e->mu);
      e->result.error = err;
      e->result.missing_input = mapped.value("missing_input", Json(nullptr));
      e->result.workdir_hint = mapped.value("workdir_hint", Json(nullptr));
      e->result.captured = mapped.value("captured", Json(nullptr));
      e->result.input_facts = mapped.value("input_facts", Json(nullptr));
      // A traceback shows that the script itself was running, so the failure belongs to "execute";
      // without one it is counted as a failed "spawn".
      mark(e->result, err.contains("traceback") ? "execute" : "spawn", "failed",
           Json{{"code", core::json_str(err, "code")}});
    }
    return finish(e, "error", "");
  }
  // 11. Cancellation may have finished it meanwhile.
  {
    std::lock_guard<std::mutex> g(e->mu);
    if (terminal(e->result.status)) return;
  }
  // 12. The receipt.
  const PlanPtr plan = [&] {
    // Read again because `before_retry` may have swapped the plan during the runner. The receipt
    // has to be measured against the plan that really ran. `stem_check` can keep using `plan0`,
    // since replanning carries over target and stem.
    std::lock_guard<std::mutex> g(e->mu);
    return e->plan;
  }();
  Json facts = p.receipt_of ? p.receipt_of(*plan, out) : Json::object();
  {
    std::lock_guard<std::mutex> g(e->mu);
    mark(e->result, "execute", "ok", Json{{"created", out.created}});
    e->result.created_runtime = out.created;
    e->result.input_facts = facts.value("input_facts", Json(nullptr));
    e->result.receipt = facts.value("receipt", Json(nullptr));
    e->result.captured = facts.value("captured", Json(nullptr));
    mark(e->result, "receipt", "ok", Json{{"completeness", core::json_str(e->result.receipt, "completeness")}});
  }
  // 13. Cancelled during the build.
  if (e->cancel) {
    std::string note;
    // Only a session this plan created is closed. "closed" and "fenced" are told apart in the
    // note; other answers are reported as a session that was replaced.
    if (out.created && p.force_cancel) {
      const std::string how = p.force_cancel(*plan, out.session);
      note = how == "closed"   ? "build 期间取消：本计划新起的会话已关闭；脚本已经产生的外部副作用不撤销"
             : how == "fenced" ? "build 期间取消：会话的强制关闭尚未确认，已围栏、下次使用前会重试；脚本可能仍在运行，已产生的外部副作用不撤销"
                               : "build 期间取消：本计划的会话已被替换，未关闭后来的会话；脚本已经产生的外部副作用不撤销";
    } else {
      note = "build 期间取消：会话属于别的消费者，未关闭；本计划不再等它";
    }
    {
      std::lock_guard<std::mutex> g(e->mu);
      mark(e->result, "receipt", "cancelled");
    }
    return finish(e, "cancelled", note);
  }
  // 14. The data the script read against the binding at planning.
  if (facts.value("binding_matched", Json(nullptr)) == Json(false)) {
    {
      std::lock_guard<std::mutex> g(e->mu);
      mark(e->result, "receipt", "failed", Json{{"code", ERROR_STALE}, {"reason", "data_binding_changed"}});
      e->result.error = Json{{"code", ERROR_STALE},
                             {"reason", "data_binding_changed"},
                             {"executed", true},
                             {"message", stale_message("data_binding_changed")},
                             {"changed", facts.value("changed", Json::array())}};
    }
    return finish(e, "error", "计划过期（data_binding_changed）：脚本读到的数据与预检记下的不一致；请重新准备");
  }
  // 15. The figure asked for was captured.
  if (!stem_check(facts.value("captured", Json(nullptr)))) return;
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->result.workdir_hint = facts.value("workdir_hint", Json(nullptr));
  }
  // The flag is tested once more inside `finish_locked`, so a cancel accepted since the check
  // above still wins.
  finish(e, "ready", "");
}

// Plans again under the same id after the environment changed, and swaps the result into the
// entry. Returns null, leaving the old plan in force, when something beyond the environment
// differs or planning fails. The entry's lock must not be held by the caller.
PlanPtr PreparationService::replan_in_place(const std::shared_ptr<Entry>& e) {
  PlanPtr old;
  {
    std::lock_guard<std::mutex> g(e->mu);
    old = e->plan;
  }
  try {
    PlanArgs a;
    a.project_id = old->project_id;
    a.project_root = old->project_root;
    a.asset_id = old->asset_id;
    a.stem = old->stem;
    a.script = old->script;
    a.entry = old->entry;
    a.target = old->target;
    a.run = old->run;
    // Passes the execution already settled, so the plan is not routed a second time.
    a.execution = old->execution;
    PreparationPlan fresh = plan_for(a);
    bool absorbed = false;
    if (fresh.grant != old->grant) {
      // The two fields that follow a new working-directory mode are taken out, so that the rest of
      // the binding can be compared. If the data differs beyond them, the grant is not absorbed.
      auto bare = [](Json b) {
        if (b.is_object()) {
          b.erase("mode");
          b.erase("revision");
        }
        return b;
      };
      if (!implied_grant_absorbable(old->project_root, old->grant, fresh.grant) || bare(fresh.binding) != bare(old->binding))
        return nullptr;
      absorbed = true;
    } else if (core::json_str(fresh.binding, "revision") != core::json_str(old->binding, "revision")) {
      return nullptr;
    }
    // An edited script or remapped input is a real change, which the caller must report as stale.
    if (fresh.script_revision != old->script_revision || fresh.input_remap_generation != old->input_remap_generation)
      return nullptr;
    // The fresh plan takes over the entry's identity (and the retry fields
    // the session layer gave it, which say why this attempt exists).
    fresh.plan_id = old->plan_id;
    fresh.created_at = old->created_at;
    fresh.static_source = old->static_source;
    fresh.project_epoch = old->project_epoch;
    fresh.launch_order = old->launch_order;
    fresh.retry_of = old->retry_of;
    fresh.retry_cause = old->retry_cause;
    fresh.retry_changed = old->retry_changed;
    auto taken = std::make_shared<const PreparationPlan>(std::move(fresh));
    std::lock_guard<std::mutex> g(e->mu);
    e->plan = taken;
    // Leaves a trace of the grant that changed without a question to the user.
    if (absorbed)
      mark(e->result, "check", "ok",
           Json{{"grant_absorbed", "user_interpreter"},
                {"grant_mode", core::json_str(core::json_at(taken->grant, "cwd_write"), "mode")}});
    return taken;
  } catch (const std::exception& ex) {
    log::warning(LOGGER, "计划原地重做失败: %s", std::string(ex.what()));
    return nullptr;
  }
}

// Runs on the runner's thread of control before a second attempt. Returning normally means go on;
// otherwise it throws RetryNeedsInput or RetryStale, which `execute` turns into the final status.
void PreparationService::before_retry(const std::shared_ptr<Entry>& e) {
  PlanPtr current;
  {
    std::lock_guard<std::mutex> g(e->mu);
    current = e->plan;
  }
  auto stale = stale_reason(*current, true);
  if (stale && stale->first == "grant_changed") {
    // The switch to the user's interpreter may imply a new working-directory
    // default: the plan is made again for it, or the run stops here.
    if (PlanPtr fresh = replan_in_place(e)) {
      if (!fresh->required_input.is_null()) throw RetryNeedsInput(fresh->required_input);
      current = fresh;
    }
    // Checked again in both cases: a fresh plan can have gone stale since, and after a failed
    // replan the old one still reports its reason.
    stale = stale_reason(*current, true);
  }
  if (stale) throw RetryStale(stale->first, stale->second);
}

std::optional<std::pair<PlanPtr, PreparationResult>> PreparationService::get(const std::string& plan_id,
                                                                            const std::string& project_id) {
  auto e = entry_of(plan_id);
  if (!e) return std::nullopt;
  std::lock_guard<std::mutex> g(e->mu);
  // A plan of another project is answered like an unknown one, so the caller cannot learn that the
  // id exists. `cancel` does the same.
  if (e->plan->project_id != project_id) return std::nullopt;
  return std::make_pair(e->plan, e->result);
}

// Closes a session this plan created. It does not finish the plan; for a running one that is left
// to `execute`, once the runner returns or fails.
void PreparationService::cancel_session(const std::shared_ptr<Entry>& e, const std::shared_ptr<void>& owned) {
  const ExecutionPort p = port();
  if (owned && p.force_cancel) p.force_cancel(*e->plan, owned);
}

// "accepted" means the request was recorded, not that the plan has ended. A plan not yet started,
// or one waiting on another's session, ends here. One that owns its session has it closed, and one
// still without a session is stopped by a later check in `execute` or by `note_owner`.
Json PreparationService::cancel(const std::string& plan_id, const std::string& project_id) {
  auto e = entry_of(plan_id);
  if (!e || e->plan->project_id != project_id) return Json{{"accepted", false}, {"reason", "not_found"}};
  bool started, acquired;
  std::shared_ptr<void> owned;
  {
    std::lock_guard<std::mutex> g(e->mu);
    // For a plan that has already ended the reason is its status, for example "ready".
    if (terminal(e->result.status)) return Json{{"accepted", false}, {"reason", e->result.status}};
    e->result.cancel_requested_at = core::now_seconds();
    e->cancel = true;
    started = e->started;
    acquired = e->acquired;
    owned = e->owned;
  }
  if (!started) {
    finish(e, "cancelled", "在起会话之前取消，没有执行任何脚本");
  } else if (owned) {
    cancel_session(e, owned);
  } else if (acquired) {
    finish(e, "cancelled", "取消：会话属于别的消费者，未关闭；本计划不再等它");
  }
  return Json{{"accepted", true}, {"reason", ""}};
}

bool PreparationService::cancel_plan(const std::string& plan_id) {
  auto e = entry_of(plan_id);
  if (!e) return false;
  return cancel(plan_id, e->plan->project_id).value("accepted", false);
}

// Cancels the project's unfinished plans, optionally for one script, and returns how many requests
// were accepted. With `keep`, only plans registered before it are touched: for p1, p2, p3 and keep
// p2, just p1. An unknown `keep` gives 0, though the listeners have been called by then.
int PreparationService::cancel_project(const std::string& project_id, const std::optional<std::string>& script,
                                       const std::optional<std::string>& keep) {
  decltype(listeners_) ls;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied so the listeners run without the service's lock; one that calls back into the service
    // would otherwise deadlock.
    ls = listeners_;
  }
  for (const auto& l : ls) {
    try {
      l(project_id, script, keep);
    } catch (const std::exception& ex) {
      log::warning(LOGGER, "项目取消监听者失败: %s", std::string(ex.what()));
    }
  }
  std::vector<std::string> chosen;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (keep && !entries_.count(*keep)) return 0;
    for (const auto& id : order_) {
      if (keep && id == *keep) break;
      auto en = entries_[id];
      std::lock_guard<std::mutex> eg(en->mu);
      if (en->plan->project_id != project_id || terminal(en->result.status)) continue;
      if (script && en->plan->script != script) continue;
      // Only collected here. `cancel` takes the service's lock itself, so it has to wait until
      // this one is released.
      chosen.push_back(id);
    }
  }
  int n = 0;
  for (const auto& id : chosen)
    if (cancel(id, project_id).value("accepted", false)) n++;
  return n;
}

// Reports the session a plan obtained. It closes the gap in `cancel`, which can only set the flag
// while no session is known: if the flag is already up, a created session is closed now, and a
// shared one is left open while the plan ends.
void PreparationService::note_owner(const std::string& plan_id, const std::shared_ptr<void>& session, bool created) {
  auto e = entry_of(plan_id);
  if (!e) return;
  bool kill = false, other = false;
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->acquired = true;
    e->owned = created ? session : nullptr;
    if (e->cancel && !terminal(e->result.status)) {
      kill = created;
      other = !created;
    }
  }
  if (kill) cancel_session(e, session);
  if (other) finish(e, "cancelled", "取消：会话属于别的消费者，未关闭；本计划不再等它");
}

// The ids registered before this plan, or none for an unknown id.
std::set<std::string> PreparationService::older_than(const std::string& plan_id) {
  std::lock_guard<std::mutex> g(mu_);
  std::set<std::string> out;
  if (!entries_.count(plan_id)) return out;
  for (const auto& id : order_) {
    if (id == plan_id) break;
    out.insert(id);
  }
  return out;
}

// Whether a later plan runs the same script of the same project. Plans for a single panel do not
// count as successors. With A, B, C for one script, A is superseded until both B and C are in
// `ignoring`; C is not.
bool PreparationService::superseded(const std::string& plan_id, const std::set<std::string>& ignoring) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find(order_.begin(), order_.end(), plan_id);
  if (it == order_.end()) return false;
  const PlanPtr me = entries_[plan_id]->plan;
  for (++it; it != order_.end(); ++it) {
    if (ignoring.count(*it)) continue;
    const PlanPtr o = entries_[*it]->plan;
    if (o->target == TARGET_SCRIPT && o->project_id == me->project_id && o->script == me->script) return true;
  }
  return false;
}

// True when the launch should not go ahead, because of a cancel or a newer plan for the script. An
// unknown id gives false.
bool PreparationService::launch_blocked(const std::string& plan_id) {
  {
    auto e = entry_of(plan_id);
    if (!e) return false;
    if (e->cancel) return true;
  }
  return superseded(plan_id);
}

void PreparationService::add_project_cancel_listener(
    std::function<void(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&)> l) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.push_back(std::move(l));
}

PreparationService& service() {
  // Allocated once and not destroyed, because the detached threads of `start` keep a pointer to
  // the service and may still run while the process exits.
  static PreparationService& s = *new PreparationService;
  return s;
}

// The shape stored in task diagnostics: counts, flags, codes and shortened hashes in place of
// paths, argument text and messages. A new field should keep to that form.
Json diagnostic_projection(const PreparationPlan& plan, const PreparationResult& result) {
  Json out = Json::object();
  out["snapshot_version"] = taskdiag::SNAPSHOT_VERSION;
  out["kind"] = taskdiag::KIND_PREPARATION;
  // The first 16 hex digits of the hash stand for the plan id. The `of` value of a retry is made
  // the same way, so a retry can be matched with its first attempt.
  out["attempt_id"] = core::sha256_hex(plan.plan_id).substr(0, 16);
  out["outcome"] = taskdiag::closed(result.status, STATUSES);
  out["target"] = Json{{"category", taskdiag::closed(plan.target, {TARGET_ASSET, TARGET_SCRIPT})},
                       {"has_script", plan.script.has_value()},
                       {"has_entry", plan.entry.has_value()},
                       {"has_static_source", !plan.static_source.is_null()}};
  const long argv = plan.run && plan.run->is_object() && (*plan.run)["argv"].is_array() ? (*plan.run)["argv"].size() : 0;
  out["config"] = Json{{"argv_count", argv},
                       {"run_config", taskdiag::ident(plan.run_config())},
                       {"dependency_intents", plan.dependency_intents.size()},
                       {"dependency_conflicts", plan.dependency_conflicts.size()},
                       {"dependency_preparation", !plan.dependency_preparation.is_null()}};
  out["environment_at_plan"] = Json{{"source", taskdiag::code(core::json_at(plan.environment, "source"))}};
  out["stages"] = taskdiag::stages(stage_payload(result), trace::PHASES);
  const Json stems = core::json_at(result.captured, "stems");
  out["execution"] = Json{{"created_runtime", result.created_runtime},
                          {"reused_runtime", !result.existing_runtime.is_null()},
                          {"completeness", taskdiag::code(core::json_at(result.receipt, "completeness"))},
                          {"captured_count", stems.is_array() ? Json(stems.size()) : Json(nullptr)}};
  if (plan.retry_of)
    out["retry"] = Json{{"of", core::sha256_hex(*plan.retry_of).substr(0, 16)}, {"cause", taskdiag::code(plan.retry_cause)}};
  if (result.error.is_object()) {
    Json err{{"code", taskdiag::code(core::json_at(result.error, "code"))}};
    const std::string reason = core::json_str(result.error, "reason");
    // Only a reason from the closed list is copied; other text in that place is left out.
    if (core::contains(STALE_REASONS, reason)) err["reason"] = reason;
    err["executed"] = taskdiag::flag(core::json_at(result.error, "executed"));
    out["error"] = err;
  }
  if (result.required_input.is_object())
    out["required_input"] = Json{{"code", taskdiag::code(core::json_at(result.required_input, "code"))}};
  out["cancel_requested"] = result.cancel_requested_at.has_value();
  Json timing = Json::object();
  if (result.started_at) timing["started_at"] = taskdiag::number(*result.started_at);
  if (result.finished_at) timing["finished_at"] = taskdiag::number(*result.finished_at);
  // Left out when the finish lies before the start, which a clock set back can cause. From 10.0 to
  // 12.3456 seconds gives 2346 ms.
  if (result.started_at && result.finished_at && *result.finished_at >= *result.started_at)
    timing["elapsed_ms"] = std::llround((*result.finished_at - *result.started_at) * 1000);
  out["timing"] = timing;
  (void)current_stage;
  return taskdiag::clean(out);
}

}  // namespace quorvel::preparation
