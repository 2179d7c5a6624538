/*
 * Builds the table of callbacks through which a worker session reaches decisions made elsewhere,
 * and holds the one table in force for the process. default_services() fills every slot with a
 * fallback, set_services() lays a caller's non-empty slots over a fresh set of fallbacks, and
 * services() hands out the result, creating the defaults on first use. The table in force is not
 * edited in place: a replacement is a new object swapped in under a mutex, and the replaced one is
 * kept, so a reference taken earlier stays readable.
 */
#include "quorvel/workers/session/worker_services.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/wire/worker_error.h"

#include <algorithm>
#include <regex>

namespace quorvel::pool {

namespace {

// Guards the pointer below and the list of retired tables in set_services(). It is not held while
// a service runs.
std::mutex services_mu;
std::shared_ptr<const Services> current_services;

// host_stdlib returns a reference, so its default needs a set that lives as long as the process.
const std::set<std::string>& empty_set() {
  static const std::set<std::string> s;
  return s;
}


}  // namespace

namespace {

// Closed vocabularies for facts that come from another process: an unlisted kind drops the whole
// fact, while an unlisted command is only renamed to "other".
const std::vector<std::string> TEX_KINDS = {"command_missing", "package_missing", "compile_error", "unknown"};
const std::vector<std::string> TEX_COMMANDS = {"latex", "luatex", "dvips", "dvipng", "ps2pdf", "pdftops", "kpsewhich"};

// A file name that may be shown: a letter or digit, then up to 80 letters,
// digits, ".", "_", "+" or "-"; anything else is the empty text.
std::string safe_tex_file(const std::string& name) {
  // regex_match must cover the whole name, so "siunitx.sty" passes while "../a.sty" and "a/b.sty"
  // become empty.
  static const std::regex safe(R"([A-Za-z0-9][A-Za-z0-9._+\-]{0,80})");
  return std::regex_match(name, safe) ? name : "";
}

}  // namespace

Services default_services() {
  Services s;
  // A pinned interpreter wins and the runtime is then not asked; its source is "configured" unless
  // the decision names another. Next comes the bundled runtime, and after that an error.
  s.resolve_for_worker = [](const std::string&, const std::string&, const Json& pinned) {
    if (pinned.is_object() && pinned.contains("python") && pinned["python"].is_string() &&
        !pinned["python"].get<std::string>().empty())
      return ResolvedInterpreter{pinned["python"].get<std::string>(), core::json_str(pinned, "source", "configured")};
    runtime::Status st = runtime::status();
    if (st.valid && st.python) return ResolvedInterpreter{*st.python, "bundled"};
    // A status with a code brings its own repair hint and keeps that code; without one, the
    // general "no_worker_python" error below is thrown.
    if (!st.code.empty()) throw WorkerError(runtime::repair_hint(), "", st.code);
    throw WorkerError(
        "找不到装有 matplotlib 的 Python。可在设置里让 Quorvel 自动装一个，或指定你已有的解释器（环境变量 "
        "QUORVEL_WORKER_PYTHON 同样有效）。",
        "", "no_worker_python");
  };
  s.worker_env = [](const std::string& python, const std::string& source, const std::optional<Environment>& base) {
    if (source == "bundled") return std::optional<Environment>(runtime::child_env(base));
    return runtime::owned_env(python, base);
  };
  // Passes the child environment through unchanged, so "nothing" still means that the engine's
  // environment is inherited.
  s.launch_env = [](const std::string&, const std::optional<Environment>& child, bool, const Json&) { return child; };
  s.overlay_for = [](const std::string&, const std::string&, const Json&) { return Json(nullptr); };
  s.env_facts = [](const std::string& python, const Json& overlay) {
    auto conda = launcher::launcher_for_interpreter(python);
    return Json{{"generation", projectenv::environment_generation(python)},
                {"launch_context", launcher::context_key(python)},
                {"overlay_key", rootenv::generation_of(overlay)},
                {"env_state", launcher::env_state_of(python)},
                {"launcher", conda ? conda->public_json() : Json(nullptr)}};
  };
  s.workdir_mode = [](const std::string&, const std::string&) { return std::string(execsetup::CWD_SANDBOX); };
  s.remap_snapshot = [](const std::string&) { return std::make_pair(0LL, Json::array()); };
  s.forget_python_verdict = [](const std::string&) {};
  s.matplotlib_failed = [](const std::string&, const std::string&) -> std::optional<WorkerError> {
    return std::nullopt;
  };
  s.interpreter_reported = [](const std::string&, const std::string&, const Json&) -> std::optional<WorkerError> {
    return std::nullopt;
  };
  // `f` holds the work being wrapped, so a replacement has to call it as well, or that work does
  // not happen.
  s.serving_inputs = [](WorkerSession&, const std::function<void()>& f) { f(); };
  s.inputs_finished = [](WorkerSession&, const Json&) {};
  s.tex_classify = [](const std::string&) -> std::optional<Json> { return std::nullopt; };
  // A TeX fact from the worker, validated again: a known command or
  // "other", a safe file name, a log line of at most 200 characters.
  s.tex_clean_fact = [](const Json& fact) -> std::optional<Json> {
    if (!fact.is_object() || !core::contains(TEX_KINDS, core::json_str(fact, "kind"))) return std::nullopt;
    // The fact is rebuilt key by key, so a field that is not handled here does not get through.
    Json c = Json::object();
    c["kind"] = fact["kind"];
    std::string command = core::json_str(fact, "command");
    if (!command.empty()) c["command"] = core::contains(TEX_COMMANDS, command) ? command : "other";
    std::string file = safe_tex_file(core::json_str(fact, "file"));
    if (!file.empty()) c["file"] = file;
    std::string line = core::json_str(fact, "line");
    // A long log line is shortened and kept, unlike an unsuitable file name, which is left out.
    if (!line.empty()) c["line"] = core::utf8_prefix(line, 200);
    return c;
  };
  // A specific code is given only when the detail that goes with it is present: "package_missing"
  // without a file gives "tex_failed", not "tex_package_missing".
  s.tex_code_for = [](const Json& fact) -> std::string {
    std::string kind = core::json_str(fact, "kind");
    if (kind == "command_missing") return "tex_command_missing";
    if (kind == "package_missing" && !core::json_str(fact, "file").empty()) return "tex_package_missing";
    if (kind == "compile_error" && !core::json_str(fact, "line").empty()) return "tex_compile_failed";
    return "tex_failed";
  };
  s.project_token = [](const std::string&, const std::string&, const std::string&,
                       const std::string&) -> std::optional<std::string> { return std::nullopt; };
  s.note_unreadable_module = [](const std::string&, const std::string&) {};
  s.mappable_to_distribution = [](const std::string&) { return false; };
  s.host_stdlib = []() -> const std::set<std::string>& { return empty_set(); };
  s.missing_input_payload = [](const std::string&, const std::string&, const Json&,
                               const std::string&) -> std::optional<Json> { return std::nullopt; };
  s.native_miss = [](const std::string&, const std::string&, const Json&) -> std::optional<Json> {
    return std::nullopt;
  };
  s.probe_hint = [](const std::string&, const std::string&, const Json&,
                    const std::optional<std::set<std::string>>&) -> std::optional<Json> { return std::nullopt; };
  s.session_folder = [](const std::string& project, const std::string& script) {
    // The zero byte keeps the two texts apart: without it, "ab" + "c" and "a" + "bc" would share
    // one folder. The name is "s-" plus 16 hex digits, the same each time for the same pair.
    return engine_cache_dir() / ("s-" + core::sha256_hex(project + std::string(1, '\0') + script).substr(0, 16));
  };
  s.worker_script = []() { return fs::path(core::self_executable()).parent_path() / "worker.py"; };
  s.workdir_grant = [](const std::string&) -> std::optional<Json> { return std::nullopt; };
  s.build_recorded = [](WorkerSession&, const Json&) {};
  return s;
}

const Services& services() {
  std::lock_guard<std::mutex> lk(services_mu);
  // Built under the lock, so two first callers get the same table. default_services() must not
  // call services(), because this mutex is not recursive.
  if (!current_services) current_services = std::make_shared<const Services>(default_services());
  // The reference outlives the lock; it stays valid because set_services() retires old tables and
  // does not free them.
  return *current_services;
}

void set_services(const Services& s) {
  // The merge starts from the defaults, not from the table in force: a slot set by one call and
  // left empty in the next goes back to its default.
  Services merged = default_services();
// An empty std::function tests false and leaves the default standing. A new field of Services
// needs an entry in this list too, or a caller's value for it is ignored.
#define QV_TAKE(f) \
  if (s.f) merged.f = s.f;
  QV_TAKE(resolve_for_worker) QV_TAKE(worker_env) QV_TAKE(launch_env) QV_TAKE(overlay_for) QV_TAKE(env_facts) QV_TAKE(workdir_mode) QV_TAKE(remap_snapshot)
  QV_TAKE(forget_python_verdict) QV_TAKE(matplotlib_failed) QV_TAKE(interpreter_reported) QV_TAKE(serving_inputs) QV_TAKE(inputs_finished) QV_TAKE(tex_classify)
  QV_TAKE(tex_clean_fact) QV_TAKE(tex_code_for) QV_TAKE(project_token)
  QV_TAKE(note_unreadable_module) QV_TAKE(mappable_to_distribution) QV_TAKE(host_stdlib)
  QV_TAKE(missing_input_payload) QV_TAKE(native_miss) QV_TAKE(probe_hint) QV_TAKE(session_folder)
  QV_TAKE(worker_script) QV_TAKE(workdir_grant) QV_TAKE(build_recorded)
#undef QV_TAKE
  std::lock_guard<std::mutex> lk(services_mu);
  // Old service sets stay alive: a caller may still hold a reference.
  static std::vector<std::shared_ptr<const Services>> retired;
  if (current_services) retired.push_back(current_services);
  current_services = std::make_shared<const Services>(std::move(merged));
}

}  // namespace quorvel::pool
