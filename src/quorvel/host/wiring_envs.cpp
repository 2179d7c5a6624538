// The environment folder's services: candidates, advice, the fallback
// environment, the environment routes and the project scan's interpreter
// clues.
#include "quorvel/host/wiring.h"

#include "quorvel/base/config.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/routes.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/envs/userenvs.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/scan/projscan.h"
#include "quorvel/project/common/scanbudget.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/interp/workerpython.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The user's choice of an interpreter for a project, as the project record.
bool remember_user_choice(const fs::path& root, const std::string& python, const std::string& trigger,
                          const std::string& module, const Json& health) {
  // The advice services and the environment routes both store this function as their remember
  // hook, so a choice made through either one is recorded with the same fields.
  projectenv::RememberArgs r;
  r.python = python;
  // This marks the record as a person's choice. The trigger, module and health that came with it
  // are stored unchanged, and the result is whatever projectenv::remember reports.
  r.automatic = false;
  r.trigger = trigger;
  r.module = module;
  r.health = health;
  return projectenv::remember(root, r);
}

}  // namespace

// Each block fills one module's struct of callbacks and then hands it over, so a field must be
// assigned before that block's set call. The worker Python hooks start from the installed set and
// keep what was put there earlier; the other structs start fresh, and a field not named here keeps
// its default. The callbacks outlive this function, so they capture nothing or, as with
// with_explicit, capture by value.
void install_environment_services() {
  // Candidate evaluation: the health probe, generations, launch contexts
  // and ROOT overlay identities.
  candidates::Services c;
  c.probe = [](const candidates::ProbeRequest& r) {
    healthprobe::ProbeArgs a;
    a.python = r.python;
    a.modules = r.modules;
    a.bundled = r.bundled;
    // The project root is passed on in spec mode only. In the other mode the import mode and root
    // keep the probe's defaults, and the request's root is not used.
    if (r.spec_mode) {
      a.import_mode = "spec";
      a.project_root = r.project_root;
    }
    a.env_overlay = r.overlay;
    return healthprobe::probe_environment(a);
  };
  c.generation = [](const std::string& p) { return projectenv::environment_generation(p); };
  c.launch_context_key = [](const std::string& p) { return launcher::context_key(p); };
  c.overlay_identity = [](const Json& o) { return rootenv::key_of(o); };
  c.overlay_generation = [](const Json& o) { return rootenv::generation_of(o); };
  c.overlay_label = [](const Json& o) { return rootenv::label_of(o); };
  candidates::set_services(c);
  userenvs::set_system_candidates([](scanbudget::Budget* budget) {
    std::vector<std::string> out;
    // Only the interpreter paths are handed on, in the order found; the source of each is dropped
    // here, while the bootstrap chain below keeps it.
    for (const auto& [python, source] : workerpython::system_python_candidates(budget)) out.push_back(python);
    return out;
  });
  projectenv::add_reset_hook([] { userenvs::reset_cache(); });
  // The fallback venv counts as the engine's own environment, never as an
  // explicit choice.
  workerpython::Hooks wh = workerpython::installed_hooks();
  // The lambda always returns a path and does not test whether the file exists, so a value here
  // does not mean that the fallback venv has been built.
  wh.fallback_venv_python = []() -> std::optional<std::string> { return bootstrap::venv_python().string(); };
  wh.is_managed_python = [](const std::string& project, const std::string& python) {
    return managedenv::is_managed_python(project, python);
  };
  workerpython::set_hooks(wh);

  bootstrap::Services b;
  b.control_plane = [] { return pool::control_plane(); };
  b.find_worker_python = [] {
    auto r = workerpython::select_worker_python();
    return bootstrap::Chosen{r.python, r.source};
  };
  // The order of the pushes is the order of the chain: environment override, configured
  // interpreter, bundled one, then the system ones. Each of the first three adds at most one row
  // and is skipped when absent. With no override, a configured interpreter, no bundled one and two
  // system ones, the list has three rows, the configured one first. Duplicates are not removed, so
  // one interpreter can appear under two sources.
  b.chain_candidates = [] {
    std::vector<bootstrap::ChainCandidate> out;
    if (auto e = workerpython::worker_python_env()) out.push_back({*e, workerpython::SOURCE_ENV_OVERRIDE});
    if (auto p = config::worker_python()) out.push_back({*p, workerpython::SOURCE_CONFIGURED});
    if (auto r = runtime::bundled_python()) out.push_back({*r, workerpython::SOURCE_BUNDLED});
    for (const auto& [python, source] : workerpython::system_python_candidates()) out.push_back({python, source});
    return out;
  };
  b.reset_worker_python = [] { workerpython::reset_worker_python(); };
  bootstrap::set_services(b);

  // The interpreter clues of a project, read from the disk without
  // starting anything: its own venvs, the remembered interpreter, the user
  // environments that discovery finds (no login shell asked, links not
  // followed) and the system interpreters.
  projscan::Sources ps;
  ps.project_venvs = [](const fs::path& root, const std::optional<std::string>& script, scanbudget::Budget* budget) {
    std::vector<Json> out;
    // A venv in which no interpreter is found gives no row. The label is the last part of the
    // venv's path, so a venv at root/tools/env is labelled env.
    for (const auto& venv : projectenv::discover(root, script, budget))
      if (auto python = projectenv::interpreter_of(venv, root))
        out.push_back({{"python", python->string()}, {"label", venv.filename().string()}});
    return out;
  };
  ps.remembered_record = [](const fs::path& root) -> std::optional<Json> {
    Json rec = projectenv::remembered_record(root, true);
    // Anything but an object becomes nullopt, so the scan sees either a record with fields or
    // none. The advice service below passes the record on without this test.
    if (!rec.is_object()) return std::nullopt;
    return rec;
  };
  ps.user_environments = [](const fs::path& root, const std::optional<std::string>& script,
                            scanbudget::Budget* budget) {
    userenvs::DiscoverOptions o;
    o.script = script;
    o.login_shell = userenvs::LoginShell::CachedOnly;
    o.no_follow = true;
    o.budget = budget;
    std::vector<Json> out;
    for (const auto& c : userenvs::discover(root, o))
      out.push_back({{"python", c.python}, {"source", c.source}, {"label", c.label}});
    return out;
  };
  ps.system_candidates = [](scanbudget::Budget* budget) {
    std::vector<Json> out;
    // These rows carry the interpreter path alone, without the source and label that the user
    // environment rows have.
    for (const auto& c : userenvs::system_candidates(budget)) out.push_back({{"python", c.python}});
    return out;
  };
  ps.env_id = [](const std::string& python) { return projectenv::env_id(python); };
  ps.fingerprint = [](const std::string& python) { return projectenv::interpreter_fingerprint(python); };
  ps.declared_intents = [](const fs::path& root, const std::optional<std::string>& script, bool no_follow) {
    // Starting from an array makes a project without declared intents yield an empty list instead
    // of null. The detail bundle's source collector goes through these payloads and reads their
    // source field.
    Json out = Json::array();
    for (const auto& intent : depintents::declared_intents(root, script, no_follow)) out.push_back(intent.to_payload());
    return out;
  };
  projscan::set_sources(ps);

  envadvice::Services a;
  // The candidate rows of a project: the private form of its environment
  // evidence.
  a.candidate_rows = [](const fs::path& root, const std::optional<std::string>& script) {
    // The lambda returns by value, so the rows are copied out before the temporary evidence object
    // is destroyed.
    return projscan::environment_evidence(root, script, nullptr, true)["candidates"];
  };
  a.inspection_scope = [](const std::string& python, const std::function<void()>& f) {
    // The scope object needs a name: it then lives until f returns or throws, whereas an unnamed
    // temporary would be gone before f ran.
    envlease::Inspecting scope(python);
    f();
  };
  a.shutdown_project_workers = [](const fs::path& root) { pool::shutdown_all(root.string()); };
  a.bundled_python = [] { return runtime::bundled_python(); };
  a.remembered_record = [](const fs::path& root) { return projectenv::remembered_record(root); };
  a.adoption_mode = [] { return projectenv::adoption_mode(); };
  a.explicit_worker_python = []() -> std::optional<std::pair<std::string, std::string>> {
    auto e = workerpython::explicit_worker_python();
    if (!e) return std::nullopt;
    return std::make_pair(e->python, e->source);
  };
  a.executable_key = [](const std::string& p) { return projectenv::executable_key(p); };
  a.probe = [](const envadvice::ProbeArgs& p) {
    healthprobe::ProbeArgs h;
    h.python = p.python;
    // An empty module leaves the probe's own default in place instead of overwriting it with an
    // empty string.
    if (!p.module.empty()) h.module = p.module;
    h.modules = p.modules;
    h.bundled = p.bundled;
    h.timeout = p.timeout_s;
    return healthprobe::probe_environment(h);
  };
  a.remember = remember_user_choice;
  // The imports a candidate must provide: the static plan's needed and
  // unknown names (no interpreter is measured).
  a.script_import_names = [](const fs::path& root, const std::string& script) {
    return depplan::script_import_names(root, script);
  };
  a.reset_worker_python = [] { workerpython::reset_worker_python(); };
  envadvice::set_services(a);

  envroutes::Services r;
  r.unless_mutating = [](const std::function<void()>& f) { envlease::unless_mutating(f); };
  r.lease_key = [](const std::string& python) { return envlease::env_key_of(python); };
  // A resolution failure reaches the routes with the explicit record of
  // the choice that failed in its params.
  auto with_explicit = [](const pool::WorkerError& e) {
    // Params that are not an object are replaced by an empty one, so that a key can be added. Null
    // params with an explicit record become an object holding just that record; without the record
    // they become an empty object.
    Json params = e.params().is_object() ? e.params() : Json::object();
    if (e.extra.contains("explicit")) params["explicit"] = e.extra["explicit"];
    // The error is returned, not thrown, and the callers below throw it. Code, message and status
    // are kept; only the type and the params change.
    return quorvel::Error(e.code(), e.what(), e.status(), params);
  };
  r.peek_project_resolution = [with_explicit](const fs::path& root)
      -> std::optional<std::pair<std::string, std::string>> {
    try {
      auto p = workerpython::peek_project_resolution(root.string());
      // Nullopt means that nothing was resolved, which is different from a failed resolution: that
      // one leaves as an exception. Only WorkerError is converted; other exceptions pass through
      // as they are.
      if (!p) return std::nullopt;
      return std::make_pair(p->python, p->source);
    } catch (const pool::WorkerError& e) {
      throw with_explicit(e);
    }
  };
  r.select_worker_python = [with_explicit] {
    try {
      auto p = workerpython::select_worker_python();
      return std::make_pair(p.python, p.source);
    } catch (const pool::WorkerError& e) {
      throw with_explicit(e);
    }
  };
  r.source_label = [](const std::string& source) { return workerpython::label_of(source); };
  r.record_state = [](const fs::path& root) { return projectenv::state(root); };
  r.project_venvs = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& v : projectenv::discover(root)) {
      // The comparison works on the path text alone and resolves no symbolic links. With root /p,
      // /p/a/../env becomes env and is listed, while /q/env becomes ../q/env and is left out.
      fs::path rel = v.lexically_normal().lexically_relative(root.lexically_normal());
      // The empty test must come first, because an empty path has no first component to read;
      // paths on different Windows drives give such a result. Comparing a whole component keeps a
      // folder whose name merely begins with two dots.
      if (!rel.empty() && *rel.begin() != "..") out.push_back(rel.generic_string());
    }
    return out;
  };
  r.contained_file = [](const fs::path& root, const std::string& p) -> std::optional<std::string> {
    auto c = projectenv::contained_file(root, p);
    if (!c) return std::nullopt;
    return c->string();
  };
  // The default-chain record counts as saved only when it reads back; an
  // unsaved one leaves no in-process conclusion behind either.
  r.remember_default = [](const fs::path& root) {
    projectenv::remember_default(root);
    // The result comes from this reading and not from the call before it, so the route learns
    // whether the choice can be found again.
    if (projectenv::uses_default_chain(root)) return true;
    projectenv::reset_cache(root);
    return false;
  };
  r.remember = remember_user_choice;
  r.workdir_state = [](const fs::path& root) { return workdir::state(root.string()); };
  r.managed_state = [](const fs::path& root) { return managedenv::state(root); };
  // A project's managed environment left in an older packaged install's
  // private area is taken over once, after its own check.
  managedenv::set_adoption({[](const std::vector<std::string>& parts,
                               const std::function<bool(const fs::path&)>& check) {
                              return msixmigrate::adopt_dir(parts, check);
                            },
                            [](const std::string& home) { return msixmigrate::base_runtime_available(home); }});
  r.input_remap_state = [](const fs::path& root) { return inputremap::state(root); };
  // Clearing a project's choice forgets its unreadable-installation notes.
  r.forget_unreadable_notes = [](const fs::path& root) { pool::reset_unreadable_installs(root.string()); };
  envroutes::set_services(r);
}

}  // namespace quorvel::wiring
