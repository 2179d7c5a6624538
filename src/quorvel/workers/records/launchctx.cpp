/*
 * Turns a successful launch into a JSON record, has the run configuration store keep it, and later
 * decides whether that record still describes the project. The basis chosen by basis_of goes to
 * record_success, which builds a safe or a native record and commits it; a native record written
 * without its observed inputs can be completed afterwards by observe_native_basis, matched by
 * launch id. Later, verify recomputes the facts a record holds and names the first that differs,
 * and reusable_run_config offers a configuration id only when nothing does. Environment lookups go
 * through one replaceable Services table guarded by a mutex.
 */
#include "quorvel/workers/records/launchctx.h"

#include "core/digests.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/project/runs/scriptargs.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/runs/workdir.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace quorvel::launchctx {

// The names verify understands. It compares by exact text, so a name outside this list selects no
// check at all and raises no error.
const std::vector<std::string> FACETS = {"interpreter", "environment", "source", "cwd", "run_config", "binding"};

namespace {

constexpr const char* LOGGER = "quorvel.launchctx";

// The mutex and the table are function-local statics, so they are built on first use and do not
// depend on the order in which other files' globals are initialised.
std::mutex& services_mu() {
  static std::mutex m;
  return m;
}
Services& current() {
  static Services s;
  return s;
}

// The interpreter facts come from the environment modules; a recorded run
// configuration is available when the store still holds it, with its
// tokens, for the script.
Services defaults() {
  Services s;
  s.environment_generation = [](const std::string& python) { return projectenv::environment_generation(python); };
  s.conda_prefix = [](const std::string& python) { return launcher::conda_prefix_of(python); };
  s.prefix_state = [](const std::string& prefix) { return launcher::prefix_state(prefix); };
  s.project_decided = [](const fs::path& project) { return projectenv::has_own_decision(project); };
  s.run_config_available = [](const fs::path& project, const std::string& script, const std::string& ref) {
    // The value of get is dropped; only whether it throws matters. RunConfigError means
    // unavailable, while another kind of exception travels on through verify to its caller.
    try {
      runconfig::get(project, ref, script);
      return true;
    } catch (const http::RunConfigError&) {
      return false;
    }
  };
  return s;
}

// Copies the table under the lock and fills each empty callback from the defaults, so a caller may
// set just the ones it wants to replace. Callers run the callbacks on their copy after the lock is
// released, so a slow lookup does not block set_services.
Services snapshot() {
  std::lock_guard<std::mutex> g(services_mu());
  Services s = current();
  Services d = defaults();
  if (!s.environment_generation) s.environment_generation = d.environment_generation;
  if (!s.conda_prefix) s.conda_prefix = d.conda_prefix;
  if (!s.prefix_state) s.prefix_state = d.prefix_state;
  if (!s.project_decided) s.project_decided = d.project_decided;
  if (!s.run_config_available) s.run_config_available = d.run_config_available;
  return s;
}

// Missing key, wrong type and non-object all give an empty string, so a caller that must tell
// "absent" from "empty" has to test the key itself.
std::string text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// Absolute, lexically normal; links are not resolved (POSIX case rules).
std::string normal_interpreter(const std::string& p) {
  // For example, /opt/a/../b/python3 becomes /opt/b/python3. A link to an interpreter and its
  // target stay different paths. If the absolute path cannot be formed, the given text is
  // normalised as it is.
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? fs::path(p) : a).lexically_normal().string();
}

// An interpreter without a conda prefix has the empty state.
std::string env_state_of(const Services& svc, const std::string& python) {
  auto prefix = svc.conda_prefix(python);
  return prefix ? svc.prefix_state(*prefix) : std::string();
}

std::optional<std::string> binding_revision(const fs::path& root, const std::string& script, const std::string& mode) {
  try {
    // A binding that cannot be worked out gives no revision, which verify reports as
    // binding_changed instead of letting the exception out.
    return databinding::binding_for(fs::path(root) / script, root, mode)["revision"].get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Replaces the whole table: callbacks left empty in the new one fall back to the defaults, not to
// those set before. Work that already took its snapshot goes on with the old ones.
void set_services(Services s) {
  std::lock_guard<std::mutex> g(services_mu());
  current() = std::move(s);
}

// Builds the path to SHA-256 map of the files a run used. No value means the list cannot be relied
// on as complete; an empty object means that no helper was observed, which is a valid basis. When
// files is given, it takes the place of the observation's own file list, while local modules are
// still read from the observation.
std::optional<Json> helper_basis(const Json& observation, const std::optional<Json>& files) {
  if (!observation.is_object()) return std::nullopt;
  if (observation.contains("truncated") && observation["truncated"].is_boolean() && observation["truncated"].get<bool>())
    return std::nullopt;
  // Keyed by path, so a file listed both as a module and as a file counts once, and the later file
  // entry wins, even when it has no digest.
  std::map<std::string, Json> basis;
  const Json modules = observation.value("local_modules", Json::array());
  if (modules.is_array())
    for (const auto& m : modules) {
      if (!m.is_object() || !m.contains("path") || !m["path"].is_string()) continue;
      // A path without a digest is kept as null so that the final loop can refuse the whole basis;
      // dropping it here would hide an unverifiable helper.
      basis[m["path"].get<std::string>()] = m.contains("sha256") && m["sha256"].is_string() ? m["sha256"] : Json();
    }
  if (files) {
    if (files->is_object())
      for (const auto& [p, d] : files->items()) basis[p] = d.is_string() ? d : Json();
  } else {
    const Json list = observation.value("files", Json::array());
    if (list.is_array())
      for (const auto& f : list) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
        basis[f["path"].get<std::string>()] = f.contains("sha256") && f["sha256"].is_string() ? f["sha256"] : Json();
      }
  }
  // Counts distinct paths after merging; exactly MAX_BASIS still passes.
  if (basis.size() > MAX_BASIS) return std::nullopt;
  Json out = Json::object();
  for (const auto& [p, d] : basis) {
    if (d.is_null()) return std::nullopt;
    out[p] = d;
  }
  return out;
}

std::optional<Json> build_record(const fs::path& project_root, const std::string& script,
                                 const receipt::ExecutionReceipt& r, const std::optional<execsetup::RunSelection>& run) {
  (void)script;
  // Only a complete receipt of the safe profile becomes a record; otherwise there is none, and
  // record_success still commits without it.
  if (r.completeness() != receipt::COMPLETE || r->profile != "safe") return std::nullopt;
  if (!r->spec_stable.contains("cwd_mode") || !r->spec_stable["cwd_mode"].is_string()) return std::nullopt;
  const Services svc = snapshot();
  auto inputs = r.inputs();
  if (!inputs) return std::nullopt;
  auto basis = helper_basis(*inputs, r.observed_files());
  if (!basis) return std::nullopt;
  // Environment facts carried by the receipt win over a fresh lookup, which would describe the
  // environment as it is now.
  const Json env = r->session_env ? *r->session_env : Json::object();
  std::string env_state = text(env, "env_state");
  // Tests the key again because text gives an empty string for a missing state too. A recorded
  // empty state, meaning no prefix, must not trigger a lookup.
  if (!env.contains("env_state") || !env["env_state"].is_string()) env_state = env_state_of(svc, r->interpreter);
  std::string generation = env.contains("generation") && env["generation"].is_string()
                               ? env["generation"].get<std::string>()
                               : svc.environment_generation(r->interpreter);
  Json rec = Json::object();
  rec["version"] = RECORD_VERSION;
  rec["profile"] = "safe";
  rec["recorded_at"] = core::now_seconds();
  rec["interpreter"] = Json{{"path", r->interpreter},
                            {"source", r->python_source},
                            {"generation", generation},
                            {"project_decided", svc.project_decided(project_root)}};
  rec["launcher"] = r->launcher && r->launcher->is_object() ? *r->launcher : Json{{"kind", "direct"}};
  rec["env_state"] = env_state;
  rec["cwd_mode"] = r->spec_stable["cwd_mode"];
  rec["run_config"] = run ? Json(run->config_id()) : Json(nullptr);
  rec["run_sensitive"] = run ? run->sensitive() : false;
  rec["source"] = Json{{"script_sha1", r->source_revision}, {"basis", *basis}};
  rec["binding_revision"] = r->binding ? text(*r->binding, "revision") : "";
  return rec;
}

std::optional<Json> build_native_record(const fs::path& project_root, const std::string& script, const PlanFacts& plan,
                                        const std::optional<execsetup::RunSelection>& run,
                                        const std::optional<Json>& inputs) {
  if (plan.execution != "native" || plan.interpreter.empty() || !plan.script_revision) return std::nullopt;
  const fs::path path = fs::path(project_root) / script;
  // A script edited during the run is not recorded.
  std::string now;
  try {
    now = scriptargs::source_revision(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The plan's revision is compared with the file as it stands now, so the SHA-1 taken next
  // belongs to the script that was planned.
  if (now != *plan.script_revision) return std::nullopt;
  auto sha1 = core::file_sha1_hex(path.string());
  if (!sha1) return std::nullopt;
  const Services svc = snapshot();
  const std::string python = plan.interpreter;
  const std::string generation = plan.environment.is_object() && plan.environment.contains("generation") &&
                                         plan.environment["generation"].is_string()
                                     ? plan.environment["generation"].get<std::string>()
                                     : svc.environment_generation(python);
  std::string mode = text(plan.workdir_decision, "mode");
  if (mode.empty()) mode = workdir::mode_for(fs::path(project_root).string());
  // Direct is the fallback both when no launcher is found and when the lookup throws, so a failed
  // lookup does not cost the record.
  Json launcher_ref{{"kind", "direct"}};
  try {
    if (auto l = launcher::launcher_for_interpreter(python)) launcher_ref = l->public_json();
  } catch (const std::exception&) {
  }
  // Missing or unusable inputs do not prevent a native record. It is written with an empty basis
  // and basis_observed false, which keeps "not observed" apart from "observed, no helpers".
  std::optional<Json> basis = inputs ? helper_basis(*inputs) : std::nullopt;
  Json rec = Json::object();
  rec["version"] = RECORD_VERSION;
  rec["profile"] = "native";
  rec["recorded_at"] = core::now_seconds();
  // The key by which observe_native_basis finds this record again.
  rec["launch_id"] = plan.plan_id;
  rec["interpreter"] = Json{{"path", python},
                            {"source", text(plan.environment, "source")},
                            {"generation", generation},
                            {"project_decided", svc.project_decided(project_root)}};
  rec["launcher"] = launcher_ref;
  rec["env_state"] = env_state_of(svc, python);
  rec["cwd_mode"] = mode;
  rec["run_config"] = run ? Json(run->config_id()) : Json(nullptr);
  rec["run_sensitive"] = run ? run->sensitive() : false;
  rec["source"] = Json{{"script_sha1", *sha1}, {"basis", basis ? *basis : Json::object()}, {"basis_observed", bool(basis)}};
  rec["binding_revision"] = text(plan.binding, "revision");
  return rec;
}

Basis basis_of(const std::optional<receipt::ExecutionReceipt>& r, const PlanFacts& plan, bool partial,
               const std::optional<Json>& native_inputs) {
  // The order matters: a partial run proves nothing whatever else is present, and a native plan is
  // preferred to a receipt.
  if (partial) return std::monostate{};
  if (plan.execution == "native") return NativeBasis{plan, native_inputs};
  if (r) return *r;
  return std::monostate{};
}

// Returns whether a record was built and committed, not merely whether the commit worked. With an
// empty basis the commit still runs, so the default can be updated without a new record.
bool record_success(const fs::path& project_root, const std::string& script, const Basis& basis,
                    const std::optional<execsetup::RunSelection>& run, bool update_default) {
  // The digests are taken before the store's lock.
  std::optional<Json> rec;
  if (const auto* r = std::get_if<receipt::ExecutionReceipt>(&basis)) rec = build_record(project_root, script, *r, run);
  if (const auto* n = std::get_if<NativeBasis>(&basis))
    rec = build_native_record(project_root, script, n->plan, run, n->inputs);
  std::optional<std::string> default_id = run ? std::optional<std::string>(run->config_id()) : std::nullopt;
  try {
    // The flag is passed beside the id because a missing id has two meanings: the default is not
    // to be updated, or the run to make default had no configuration.
    runconfig::commit_success(project_root, script, rec, update_default ? default_id : std::nullopt, update_default);
  } catch (const std::exception& e) {
    // A caller who asked for a configuration to become the default must learn that this failed.
    // Otherwise losing the record is only logged.
    if (update_default && run) throw;
    log::warning(LOGGER, "launch record could not be written: %s", e.what());
    return false;
  }
  return rec.has_value();
}

bool observe_native_basis(const fs::path& project_root, const std::string& launch_id, const Json& inputs) {
  // An empty id would match native records that have no launch_id, since text gives an empty
  // string for those.
  if (launch_id.empty()) return false;
  auto basis = helper_basis(inputs);
  if (!basis) return false;
  try {
    return runconfig::amend_launch_records(project_root, [&](const std::string&, const Json& rec) -> std::optional<Json> {
      if (!rec.is_object() || text(rec, "profile") != "native" || text(rec, "launch_id") != launch_id)
        return std::nullopt;
      const Json source = rec.value("source", Json(nullptr));
      // Only a record still waiting for its observation; a later run's
      // record carries another launch id.
      if (!source.is_object() || source.value("basis_observed", Json(nullptr)) != Json(false)) return std::nullopt;
      Json next = rec;
      next["source"]["basis"] = *basis;
      // Setting this closes the record: a second observation with the same launch id no longer
      // finds it waiting.
      next["source"]["basis_observed"] = true;
      return next;
    });
  } catch (const std::exception& e) {
    log::info(LOGGER, "native launch record not completed: %s", e.what());
    return false;
  }
}

std::optional<std::string> profile_of(const Json& record) {
  if (!record.is_object() || !record.contains("version") || !record["version"].is_number_integer()) return std::nullopt;
  // Version 1 records count as safe whatever their profile field holds; the others must name one
  // of the two known profiles.
  if (record["version"].get<long long>() == 1) return std::string("safe");
  const std::string p = text(record, "profile");
  if (p == "safe" || p == "native") return p;
  return std::nullopt;
}

// Returns the reason for the first mismatch, or no value when every asked facet still holds. A set
// result therefore means failure. Facets are checked in a fixed order, whatever the order of the
// argument, so one reason can hide later ones.
std::optional<std::string> verify(const Json& record, const fs::path& root, const std::string& script,
                                  const std::optional<std::string>& current_interpreter,
                                  const std::optional<std::string>& current_source,
                                  const std::vector<std::string>& facets) {
  if (!record.is_object()) return "no_record";
  const Json v = record.value("version", Json(nullptr));
  if (!v.is_number_integer() || (v.get<long long>() != 1 && v.get<long long>() != 2)) return "record_version";
  auto asked = [&](const char* f) { return core::contains(facets, f); };
  const Services svc = snapshot();
  const Json interp = record.value("interpreter", Json::object());
  const std::string recorded_path = text(interp, "path");

  if (asked("interpreter")) {
    if (!interp.is_object() || !interp.contains("path") || !interp["path"].is_string()) return "interpreter_changed";
    // With no interpreter to compare, the record holds only if it says outright that the project
    // had made no decision of its own; a missing or non-boolean field counts as decided.
    if (!current_interpreter) {
      const Json d = interp.value("project_decided", Json(true));
      if (!d.is_boolean() || d.get<bool>()) return "interpreter_changed";
    } else {
      if (normal_interpreter(recorded_path) != normal_interpreter(*current_interpreter)) return "interpreter_changed";
      if (current_source && text(interp, "source") != *current_source) return "interpreter_changed";
    }
  }
  if (asked("environment")) {
    // The environment can be checked without the interpreter facet; the recorded path then stands
    // in for an interpreter not given.
    const std::string python = current_interpreter ? *current_interpreter : recorded_path;
    if (svc.environment_generation(python) != text(interp, "generation")) return "environment_changed";
    const Json launcher = record.value("launcher", Json::object());
    auto prefix = svc.conda_prefix(python);
    // A conda launch depends on its prefix, so a prefix that is gone or different gets its own
    // reason, before the state inside it is compared.
    if (text(launcher, "kind") == "conda") {
      if (!prefix || fs::path(*prefix).lexically_normal() != fs::path(text(launcher, "prefix")).lexically_normal())
        return "launcher_invalid";
    }
    if (prefix && svc.prefix_state(*prefix) != text(record, "env_state")) return "environment_changed";
  }
  if (asked("source")) {
    const Json source = record.value("source", Json::object());
    const std::string sha1 = text(source, "script_sha1");
    // Contents are hashed again, so a script merely touched still matches, while one that cannot
    // be read counts as changed.
    auto now = core::file_sha1_hex((fs::path(root) / script).string());
    if (sha1.empty() || !now || *now != sha1) return "script_changed";
    const Json basis = source.value("basis", Json::object());
    if (basis.is_object())
      for (const auto& [p, d] : basis.items()) {
        // A helper path that does not resolve within the root is treated like an edited helper and
        // is not read.
        auto real = envpaths::contained_path(root, p);
        if (!real || !d.is_string()) return "helper_changed";
        auto digest = core::file_sha256_hex(real->string());
        if (!digest || *digest != d.get<std::string>()) return "helper_changed";
      }
  }
  const std::string mode_now = workdir::mode_for(fs::path(root).string());
  if (asked("cwd") && text(record, "cwd_mode") != mode_now) return "cwd_mode_changed";
  if (asked("run_config")) {
    const Json ref = record.value("run_config", Json(nullptr));
    // A null reference records a run without a configuration, so there is nothing to look up.
    if (ref.is_string()) {
      const Json sensitive = record.value("run_sensitive", Json(false));
      if (!sensitive.is_boolean() || sensitive.get<bool>()) return "run_config_unavailable";
      if (!svc.run_config_available(root, script, ref.get<std::string>())) return "run_config_unavailable";
    }
  }
  if (asked("binding")) {
    // The binding is recomputed under the recorded mode, so that a changed folder mode is reported
    // by the cwd facet and not as a changed binding.
    std::string mode = text(record, "cwd_mode");
    if (mode.empty()) mode = mode_now;
    auto now = binding_revision(root, script, mode);
    if (!now || *now != text(record, "binding_revision")) return "binding_changed";
  }
  return std::nullopt;
}

// Gives the recorded configuration id only if the record passes every test here; a store that
// cannot be read simply offers nothing.
std::optional<std::string> reusable_run_config(const fs::path& root, const std::string& script,
                                               const std::optional<std::string>& current_interpreter,
                                               const std::optional<std::string>& current_source) {
  std::optional<Json> rec;
  try {
    rec = runconfig::launch_record(root, script);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!rec || !rec->is_object()) return std::nullopt;
  const Json ref = rec->value("run_config", Json(nullptr));
  if (!ref.is_string() || ref.get<std::string>().empty()) return std::nullopt;
  // A missing field counts as not sensitive; a value other than false refuses.
  if (rec->value("run_sensitive", Json(false)) != Json(false)) return std::nullopt;
  const Json source = rec->value("source", Json::object());
  // A record still waiting for its observation has an empty basis, which verify would pass without
  // checking a single helper. Safe records do not carry this field and go on to verify.
  if (source.is_object() && source.contains("basis_observed") && source["basis_observed"] == Json(false))
    return std::nullopt;
  if (verify(*rec, root, script, current_interpreter, current_source)) return std::nullopt;
  return ref.get<std::string>();
}

}  // namespace quorvel::launchctx
