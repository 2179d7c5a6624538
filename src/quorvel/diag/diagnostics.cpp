/*
 * Collects facts about the installation, render environment, AI tools, telemetry and open project
 * into one JSON report, and packs that report with logs, config and optional payloads into a
 * diagnostic package. build_report takes the raw project status, lets each section function turn
 * paths and free values into export forms, then runs redact_obj over the whole result.
 * build_bundle uses a ready report or builds one, adds the members it has input for, and writes
 * the manifest and README last because both depend on what was added. Callables held behind
 * g_services_mu supply the AI and migration facts, and set_services replaces them. Most probes
 * catch their own failures, so one broken part gives a null, empty or error entry instead of
 * stopping the report.
 */
#include "quorvel/diag/diagnostics.h"

#include "core/json.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/msixbreakaway.h"
#include "quorvel/deprepair/envdiag.h"
#include "quorvel/diag/bundlezip.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/http/errors.h"
#include "quorvel/maker/installation.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/project/trial/cmddiag.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quorvel::diagnostics {

namespace {

using diagnostictext::digest;

// ---------------------------------------------------------------- services

std::mutex g_services_mu;

Services default_services() {
  Services s;
  // Throwing sends probe_ai to its cached branch. With the empty cache below, the default outcome
  // is no agents, no endpoints and the state "timeout".
  s.ai_capabilities = [](bool) -> Json {
    throw http::MissingPiece(http::MissingPiece::AI_TASKS, "the AI capabilities");
  };
  s.cached_ai_capabilities = [] { return Json::object(); };
  // Has the shape of a real answer with every counter at zero, so readers of the report find the
  // same keys whether or not a migration service is installed.
  s.msix_migration_facts = [] {
    return Json{{"state", "none"}, {"sources", 0}, {"copied", 0}, {"skipped_existing", 0}, {"failed", 0},
                {"attempts", 0},   {"adopted_dirs", 0}, {"adopt_failed", 0}, {"config_merged", false}};
  };
  return s;
}

// The static is built on first use, so it does not depend on initialisation order between source
// files. It returns a reference to shared state: callers must hold g_services_mu for as long as
// they use it.
Services& services_ref() {
  static Services s = default_services();
  return s;
}

// ------------------------------------------------------------- small facts

const std::set<std::string> PROJECT_ENV_CODES = {
    "project_env_not_found",          "project_env_module_missing",     "project_env_no_matplotlib",
    "project_env_unsupported_python", "multiple_project_environments",  "project_env_unusable",
    "project_env_worker_import_failed", "environment_confirmation_required", "interpreter_cache_denied",
    "project_env_already_attempted"};
// Allowed values for a candidate interpreter's "support" field, handed to closed() in
// missing_dependency_record.
const std::set<std::string> SUPPORT_VERDICTS = {"verified", "unverified_but_compatible", "unsupported"};

// Built on the first call, so the workerpython constants need not be initialised before this
// file's own globals. A new interpreter source has to be added here as well, or it will not be
// among the labels given to closed().
const std::set<std::string>& source_labels() {
  static const std::set<std::string> s = {
      workerpython::SOURCE_ENV_OVERRIDE, workerpython::SOURCE_CONFIGURED,     workerpython::SOURCE_MANAGED_VENV,
      workerpython::SOURCE_BUNDLED,      workerpython::SOURCE_CURRENT_PROCESS, workerpython::SOURCE_SYSTEM,
      workerpython::SOURCE_PROJECT_VENV, workerpython::SOURCE_MANAGED_PROJECT_ENV};
  return s;
}

// Returns a pointer into obj, or null when obj is not an object or lacks the key. The pointer is
// good only while obj lives and is not modified, so callers keep the parent in a named variable. A
// key whose value is JSON null still gives a non-null pointer.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Missing key, wrong type and empty string all come back as "", so a caller that must tell them
// apart has to use member().
std::string text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Keeps three states apart: true, false and null for "not recorded". Use bool_of where unknown
// should count as false.
Json bool_or_null(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() ? *v : Json(nullptr);
}

// Strict on type: the number 1 or the string "true" gives false, as does a missing key.
bool bool_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Drops the fraction of a second, so 90.7 is formatted as second 90 of the epoch. The result must
// fit the 48-byte buffer; the one format used here needs 19 characters.
std::string local_time(double t, const char* fmt) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm;
  localtime_r(&secs, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Records carry "at" as epoch seconds. A missing or non-numeric value becomes "" instead of a
// made-up time.
std::string at_of(const Json& record) {
  const Json* v = member(record, "at");
  if (!v || !v->is_number() || v->is_boolean()) return "";
  return local_time(v->get<double>(), "%Y-%m-%dT%H:%M:%S");
}

// Local time with its UTC offset, ISO 8601 to the second.
std::string local_iso_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char buf[48], zone[8];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z = zone;
  // strftime writes the offset as "+0530"; inserting the colon at index 3 gives "+05:30". Another
  // length, such as an empty zone, is left as it is.
  if (z.size() == 5) z.insert(3, ":");
  return std::string(buf) + z;
}

// Reads the character set the user's environment asks for through a separate locale object, so the
// process-wide locale stays untouched and other threads are not affected.
std::string codeset() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // An environment that names an uninstalled locale makes the first call fail; the "C" locale is
  // the fallback, and "utf-8" is the answer if even that cannot be created.
  if (!loc) loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (!loc) return "utf-8";
  // The string has to be copied before freelocale, because nl_langinfo_l may return memory that
  // belongs to the locale.
  std::string c = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  c = core::to_lower_ascii(c);
  // Folds the two spellings into one, so "UTF8" and "UTF-8" both end up as "utf-8".
  if (c == "utf8") c = "utf-8";
  return c;
}

// ------------------------------------------------------------ AI refresh

struct AiProbe {
  // Keyed by agent id; if two agents share an id, the later one replaces the earlier.
  Json agents = Json::object();
  Json endpoints = Json::array();
  // How the data was obtained: "refreshed" for a live answer, "stale" for a non-empty cache,
  // "timeout" when neither gave anything.
  std::string state;
};

// Runs the live refresh on a detached thread and waits at most AI_REFRESH_BUDGET_S for it, then
// falls back to the cached capabilities. Either answer is reduced to the named fields below, with
// paths and URLs converted, so extra keys in the capabilities are not exported.
AiProbe probe_ai(const Roots& roots, const Facts& facts) {
  // A copy, so a set_services call during the probe cannot change the callables in use.
  const Services svc = installed_services();
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Json> result;
  };
  // Shared ownership is needed because the detached thread may finish long after this function has
  // returned; locals captured by reference would be gone by then.
  auto shared = std::make_shared<Shared>();
  auto refresh = svc.ai_capabilities;
  try {
    // The thread captures only copies: the shared pointer and the refresh callable. Adding a
    // capture of roots, facts or another local by reference would leave it dangling after a
    // timeout.
    std::thread([shared, refresh] {
      pthread_setname_np(pthread_self(), "zr-diag-ai-refr");
      std::optional<Json> r;
      // An exception leaving a thread function ends the process, so it is swallowed here; r stays
      // empty and the waiter takes the cached branch.
      try {
        r = refresh(true);
      } catch (...) {
      }
      std::lock_guard<std::mutex> g(shared->mu);
      shared->result = std::move(r);
      // Set even after a failure, so the waiter wakes at once instead of sitting out the whole
      // budget.
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (...) {
  }
  Json caps;
  AiProbe out;
  {
    std::unique_lock<std::mutex> g(shared->mu);
    // The predicate covers spurious wakeups and a refresh that finished before the wait began. The
    // mutex is released while waiting, which lets the thread store its result.
    shared->cv.wait_for(g, std::chrono::duration<double>(AI_REFRESH_BUDGET_S), [&] { return shared->done; });
    // A result that is not an object counts as no result and leads to the cached branch.
    if (shared->result && shared->result->is_object()) {
      caps = *shared->result;
      out.state = "refreshed";
    }
  }
  // Outside the block above, so the mutex is free again: a late refresh can store its result while
  // the cache is being read.
  if (out.state.empty()) {
    try {
      caps = svc.cached_ai_capabilities();
    } catch (...) {
      caps = Json::object();
    }
    // "timeout" means no live result and nothing cached. It also covers a refresh that threw
    // early, not just one that ran out of time.
    out.state = caps.is_object() && !caps.empty() ? "stale" : "timeout";
  }
  if (const Json* agents = member(caps, "agents"); agents && agents->is_array())
    for (const auto& a : *agents) {
      // Without an id there is no key to file the agent under, so such entries are dropped.
      if (!a.is_object() || text_of(a, "id").empty()) continue;
      const Json* d = member(a, "diagnostics");
      auto diag = [&](const char* k) { return d && d->is_object() && d->contains(k) ? (*d)[k] : Json(nullptr); };
      // Only a non-empty string is turned into a path fact; null, "" and other types pass through
      // unchanged, so "no path" stays visible as such.
      auto path_or_null = [&](const Json& v) {
        return v.is_string() && !v.get<std::string>().empty() ? Json(path_fact(v.get<std::string>(), roots, facts))
                                                              : v;
      };
      out.agents[text_of(a, "id")] = Json{{"installed", a.value("installed", Json(nullptr))},
                                          {"enabled", a.value("enabled", Json(nullptr))},
                                          {"state", a.value("state", Json(nullptr))},
                                          {"path", path_or_null(a.value("executable_path", Json(nullptr)))},
                                          {"source", a.value("detection_source", Json(nullptr))},
                                          {"version", a.value("version", Json(nullptr))},
                                          {"readiness", diag("readiness")},
                                          {"readiness_detail", diag("readiness_detail")},
                                          {"broken_path", path_or_null(diag("broken_path"))}};
    }
  if (const Json* eps = member(caps, "endpoints"); eps && eps->is_array())
    for (const auto& e : *eps) {
      if (!e.is_object()) continue;
      // The URL goes through url_fact, and for the key only a yes or no is kept. A missing or
      // empty base_url gives "" without calling url_fact.
      const std::string base = text_of(e, "base_url");
      out.endpoints.push_back(Json{{"id", e.value("id", Json(nullptr))},
                                   {"label", e.value("label", Json(nullptr))},
                                   {"agent", e.value("agent", Json(nullptr))},
                                   {"base_url", base.empty() ? std::string() : url_fact(base)},
                                   {"has_key", core::truthy(e.value("has_key", Json(false)))}});
    }
  return out;
}

// ------------------------------------------------------------ the sections

// Whether standard output is open (an encoding has a stream to speak of).
bool stdout_open() { return ::fcntl(1, F_GETFD) != -1; }

// Takes the type name from the facts the logger derives for an exception, so the message text
// stays out of the report.
std::string type_name_of(const std::exception& e) { return log::Arg(e).exception_facts()->type_name; }

// Gathers platform, runtime and encoding facts. The uname fields fall back to "unknown" or null
// together when the call fails.
Json system_section() {
  struct utsname u;
  const bool have = ::uname(&u) == 0;
  Json s = Json::object();
  s["platform"] = have ? std::string(u.sysname) + "-" + u.release + "-" + u.version : std::string("unknown");
  s["release"] = have ? Json(u.release) : Json(nullptr);
  s["machine"] = have ? Json(u.machine) : Json(nullptr);
  // The Python that runs the scripts: the built-in render runtime's
  // interpreter, by the version its manifest records (nothing is started);
  // null when the runtime has no readable manifest.
  Json python = nullptr;
  try {
    const runtime::Status st = runtime::status();
    // Copied into a local because py below points into it; calling member() on a temporary would
    // leave that pointer dangling.
    const Json manifest = st.manifest ? *st.manifest : Json(nullptr);
    const Json* py = member(manifest, "python");
    if (py && py->is_object() && py->contains("version") && (*py)["version"].is_string()) python = (*py)["version"];
  } catch (...) {
  }
  s["python"] = python;
  s["os_name"] = "posix";
  s["has_package_identity"] = msixbreakaway::has_package_identity();
  s["msix_breakaway"] = msixbreakaway::shell_breakaway_outcome();
  Json migration;
  try {
    // The callable is supplied from outside and may throw; the section then reports the state
    // "none" without counters.
    migration = installed_services().msix_migration_facts();
  } catch (...) {
    migration = Json{{"state", "none"}};
  }
  s["msix_data_migration"] = migration;
  const std::string preferred = codeset();
  // The stdout and filesystem encodings are fixed statements, not measurements; only "preferred"
  // is read from the environment. With descriptor 1 closed, stdout is null.
  s["encoding"] = Json{{"stdout", stdout_open() ? Json("utf-8") : Json(nullptr)},
                       {"filesystem", "utf-8"},
                       {"preferred", preferred}};
  return s;
}

Json paths_section(const Roots& roots, const Facts& facts) {
  // The raw strings are kept because path_under_packages has to see the real path; the output of
  // path_fact would no longer match.
  const std::string data = config::data_dir().string();
  const std::string cfg = config::config_dir().string();
  Json p = Json::object();
  p["data_dir"] = path_fact(data, roots, facts);
  p["config_dir"] = path_fact(cfg, roots, facts);
  p["log"] = path_fact(config::data_path({"cache", "app.log"}).string(), roots, facts);
  p["data_dir_under_packages"] = msixbreakaway::path_under_packages(data);
  p["config_dir_under_packages"] = msixbreakaway::path_under_packages(cfg);
  return p;
}

// Describes the built-in runtime from its status and manifest. Missing or wrongly typed manifest
// parts become null or {}, so the keys are present even when no runtime is installed.
Json bundled_runtime_section(const Roots& roots, const Facts& facts) {
  runtime::Status st = runtime::status();
  Json b = Json::object();
  b["present"] = st.present;
  b["valid"] = st.valid;
  b["expected"] = runtime::ships_bundled_runtime();
  b["root"] = st.root ? Json(path_fact(*st.root, roots, facts)) : Json(nullptr);
  b["code"] = st.code;
  const Json manifest = st.manifest ? *st.manifest : Json(nullptr);
  const Json* py = member(manifest, "python");
  b["python"] = py && py->is_object() && py->contains("version") ? (*py)["version"] : Json(nullptr);
  const Json* build = member(manifest, "build");
  b["build"] = build && build->is_object() ? *build : Json::object();
  const Json* packages = member(manifest, "packages");
  b["packages"] = packages && packages->is_object() ? *packages : Json::object();
  Json imports = Json::object();
  // Packages are probed only with a valid runtime and a known interpreter. Otherwise, or when the
  // probe throws, "imports" stays {}, while a package that was probed but has no version appears
  // as null.
  if (st.valid && st.python) {
    try {
      for (const auto& [name, version] : runtime::probe_packages(*st.python, std::nullopt, true))
        imports[name] = version ? Json(*version) : Json(nullptr);
    } catch (...) {
    }
  }
  b["imports"] = imports;
  return b;
}

// Finds the interpreter that runs the scripts and reports on it step by step. Each lookup has its
// own try block, so a failure in one leaves the results of the others in place.
Json render_section(const std::optional<std::string>& figures_dir, const Roots& roots, const Facts& facts) {
  Json r = Json::object();
  std::optional<std::string> python, source, error, mpl;
  try {
    // Assigned before source_of is called: if only the source lookup throws, the report still
    // shows the interpreter, next to the error.
    python = workerpython::find_worker_python();
    source = workerpython::source_of(*python);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (python) {
    try {
      // The second argument tells matplotlib_version whether the interpreter is the bundled one.
      // An empty source compares unequal and gives false.
      mpl = bootstrap::matplotlib_version(*python, source == std::string(workerpython::SOURCE_BUNDLED));
    } catch (...) {
    }
  }
  // Interpreter paths in the sections are passed to path_fact with true as the last argument;
  // folder and file paths use its default. Keep the two apart when adding fields.
  r["worker_python"] = python ? Json(path_fact(*python, roots, facts, true)) : Json(nullptr);
  r["worker_source"] = source ? Json(*source) : Json(nullptr);
  // This is the plain exception text; it depends on the redact_obj pass at the end of
  // build_report.
  r["worker_error"] = error ? Json(*error) : Json(nullptr);
  r["matplotlib"] = mpl ? Json(*mpl) : Json(nullptr);
  auto env = workerpython::worker_python_env();
  r["env_override"] = env ? Json(path_fact(*env, roots, facts, true)) : Json(nullptr);
  Json plane;
  try {
    plane = pool::control_plane();
    // The path is rewritten in place, and the other control-plane fields are taken over as they
    // are.
    if (plane.is_object() && plane.contains("path") && plane["path"].is_string())
      plane["path"] = path_fact(plane["path"].get<std::string>(), roots, facts);
  } catch (const std::exception& e) {
    plane = Json{{"error", type_name_of(e)}};
  }
  r["control_plane"] = plane;
  r["bundled_runtime"] = bundled_runtime_section(roots, facts);
  r["worker_logs"] = worker_log_tails(std::nullopt, figures_dir);
  return r;
}

// Builds the exported record field by field from a raw one, so a key added to the raw record stays
// out until it is added here. Free text is projected or shortened, and values with a fixed
// vocabulary go through closed() with their set.
Json missing_dependency_record(const Json& raw, const Roots& roots, const Facts& facts) {
  Json r = Json::object();
  r["at"] = at_of(raw);
  std::string module = text_of(raw, "import_name");
  // Records may name the module under either key; import_name wins when both are filled.
  if (module.empty()) module = text_of(raw, "module");
  r["import_name"] = import_name_for_export(module);
  const std::string script = text_of(raw, "script");
  r["script"] = script.empty() ? "" : shorten_path_text(script);
  r["python_source"] = closed(raw.value("python_source", Json(nullptr)), source_labels());
  r["project_env_code"] = closed(raw.value("project_env_code", Json(nullptr)), PROJECT_ENV_CODES);
  Json candidates = Json::array();
  if (const Json* sys = member(raw, "system"); sys && sys->is_array())
    for (const auto& c : *sys) {
      if (!c.is_object()) continue;
      const std::string py = text_of(c, "python");
      candidates.push_back(Json{{"python", py.empty() ? std::string() : path_fact(py, roots, facts, true)},
                                {"source", closed(c.value("source", Json(nullptr)), source_labels())},
                                {"ok", bool_of(c, "ok")},
                                {"code", closed(c.value("code", Json(nullptr)), PROJECT_ENV_CODES)},
                                {"support", closed(c.value("support", Json(nullptr)), SUPPORT_VERDICTS)},
                                {"python_version", version_for_export(c.value("python_version", Json(nullptr)))},
                                {"matplotlib_version", version_for_export(c.value("matplotlib_version", Json(nullptr)))},
                                {"requested_module_ok", bool_or_null(c, "requested_module_ok")}});
    }
  r["system_candidates"] = candidates;
  const Json* offer = member(raw, "repair");
  // "offer" is read only when "repair" is absent. A "repair" that is present but null is still
  // found by member(), so the result is a null repair and "offer" is not consulted.
  if (!offer) offer = member(raw, "offer");
  if (!offer || !offer->is_object()) {
    r["repair"] = nullptr;
  } else {
    Json targets = Json::array();
    if (const Json* ts = member(*offer, "targets"); ts && ts->is_array())
      for (const auto& t : *ts) {
        if (!t.is_object()) continue;
        targets.push_back(Json{{"kind", vetted(t.value("kind", Json(nullptr)))},
                               {"reason", vetted(t.value("reason", Json(nullptr)))},
                               {"available", bool_or_null(t, "available")},
                               {"modifies_user_environment", bool_of(t, "modifies_user_environment")},
                               {"creates_environment", bool_of(t, "creates_environment")}});
      }
    const Json* rounds = member(*offer, "rounds_remaining");
    r["repair"] = Json{{"code", vetted(offer->value("code", Json(nullptr)))},
                       {"resolution_source", vetted(offer->value("resolution_source", Json(nullptr)))},
                       {"installable", bool_of(*offer, "installable")},
                       {"rounds_remaining", rounds && rounds->is_number_integer() ? *rounds : Json(nullptr)},
                       {"pinned_source", closed(offer->value("pinned_source", Json(nullptr)), source_labels())},
                       {"targets", targets}};
  }
  return r;
}

// Exports a command that was not found, without its location: a known name or a digest, the number
// of PATH segments, and which of the fixed directory names apply.
Json missing_command_record(const Json& raw) {
  Json r = Json::object();
  r["at"] = at_of(raw);
  const std::string command = text_of(raw, "command");
  // Names in PUBLIC_COMMANDS are kept readable; any other becomes "cmd:" plus a digest, so
  // repeated failures of one private tool can still be matched. An empty name stays empty, since a
  // digest would look like a real command.
  r["command"] = command.empty() || cmddiag::PUBLIC_COMMANDS.count(command) ? command : "cmd:" + digest(command);
  r["on_path"] = bool_of(raw, "on_path");
  long long segments = 0;
  const Json* path = member(raw, "path");
  // Two layouts are read: a nested "path" object with "segments" and "has", or the flat keys
  // "path_segments" and "path_has". The presence of "path" alone decides, so the flat keys are
  // ignored when both exist.
  const Json* seg = path ? member(*path, "segments") : member(raw, "path_segments");
  // Negative, fractional or missing counts are reported as 0.
  if (seg && seg->is_number_integer() && seg->get<long long>() >= 0) segments = seg->get<long long>();
  const Json* has = path ? member(*path, "has") : member(raw, "path_has");
  Json has_out = Json::object();
  if (has && has->is_object()) {
    std::vector<std::string> names;
    // Keys outside dir_names() are dropped, which keeps an arbitrary directory from reaching the
    // report through a key name.
    for (auto it = has->begin(); it != has->end(); ++it)
      if (cmddiag::dir_names().count(it.key())) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) has_out[n] = core::truthy((*has)[n]);
  }
  r["path"] = Json{{"segments", segments}, {"has", has_out}};
  std::vector<std::string> found;
  if (const Json* f = member(raw, "found_in"); f && f->is_array())
    for (const auto& v : *f)
      if (v.is_string() && cmddiag::dir_names().count(v.get<std::string>())) found.push_back(v.get<std::string>());
  // unique removes only neighbouring duplicates, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  r["found_in"] = found;
  r["keg_present"] = bool_or_null(raw, "keg_present");
  r["keg_unlinked"] = bool_or_null(raw, "keg_unlinked");
  // Written only when true; a missing key means the scan was not marked as truncated.
  if (bool_of(raw, "scan_truncated")) r["scan_truncated"] = true;
  return r;
}

// Starts from a copy of the status and replaces the parts that hold paths, names or nested
// records. Unlike the record builders above, it keeps keys it does not know, so a new status field
// reaches the report and is covered only by the final redact_obj.
Json project_section(const Json& status, const Roots& roots, const Facts& facts) {
  if (!status.is_object()) return Json{{"open", false}};
  // With no project open, the status is passed on as it came.
  if (!bool_of(status, "open")) return status;
  Json p = status;
  p.erase("name");
  // Read from the untouched status because the location facts need the real path; p["figures_dir"]
  // is overwritten a few lines below.
  const std::string figures = text_of(status, "figures_dir");
  // The cast matters where char is signed: the byte 0xE4 would be -28 there and would not compare
  // as at least 0x80.
  const bool non_ascii = std::any_of(figures.begin(), figures.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  p["location"] = Json{{"cloud_storage", has_cloud_hint(figures)},
                       {"non_ascii", non_ascii},
                       {"has_space", figures.find(' ') != std::string::npos}};
  for (const char* key : {"figures_dir", "export_dir", "backup_dir", "document_dir"})
    if (const Json* v = member(status, key); v && v->is_string()) p[key] = path_fact(v->get<std::string>(), roots, facts);
  if (const Json* s = member(status, "settings"); s && s->is_object()) p["settings"] = paths_in(*s, roots, facts);
  if (const Json* m = member(status, "missing_dependencies")) {
    // A key that is present but not an array yields [], while an absent key stays absent. The
    // other two lists below follow the same rule.
    Json out = Json::array();
    if (m->is_array())
      for (const auto& e : *m)
        if (e.is_object()) out.push_back(missing_dependency_record(e, roots, facts));
    p["missing_dependencies"] = out;
  }
  if (const Json* m = member(status, "missing_commands")) {
    Json out = Json::array();
    if (m->is_array())
      for (const auto& e : *m)
        if (e.is_object() && out.size() < 8) out.push_back(missing_command_record(e));
    p["missing_commands"] = out;
  }
  if (const Json* e = member(status, "environment_resolution"); e && e->is_object()) {
    // Closed values, versions, a module's exported name and the
    // project-relative interpreter as its path fact.
    Json out = Json::object();
    // Gives the value when it is a string and null otherwise, so each field below has a single
    // check for missing and wrongly typed input.
    auto text = [&](const char* k) { return member(*e, k) && member(*e, k)->is_string() ? *member(*e, k) : Json(nullptr); };
    // The source falls back to "", whereas the other text fields fall back to null.
    out["source"] = text("source").is_null() ? Json("") : Json(vetted(text("source")));
    const Json* automatic = member(*e, "automatic");
    out["automatic"] = automatic && automatic->is_boolean() ? *automatic : Json(nullptr);
    out["trigger"] = text("trigger").is_null() ? Json(nullptr) : Json(vetted(text("trigger")));
    out["module"] = text("module").is_null() ? Json(nullptr) : Json(module_name_for_export(text("module").get<std::string>()));
    for (const char* k : {"python_version", "matplotlib_version"})
      out[k] = text(k).is_null() ? Json(nullptr) : Json(version_for_export(text(k)));
    out["support"] = text("support").is_null() ? Json(nullptr) : Json(vetted(text("support")));
    out["executable"] = text("executable").is_null()
                            ? Json(nullptr)
                            : Json(path_fact(text("executable").get<std::string>(), roots, facts, true));
    p["environment_resolution"] = out;
  }
  if (const Json* m = member(status, "managed_environment_jobs")) {
    Json out = Json::array();
    if (m->is_array())
      for (const auto& e : *m) {
        // At most 16 jobs are exported. A record that project_record rejects by throwing is left
        // out and does not count towards the limit.
        if (!e.is_object() || out.size() >= 16) continue;
        try {
          out.push_back(envdiag::project_record(e));
        } catch (...) {
        }
      }
    p["managed_environment_jobs"] = out;
  }
  return p;
}

// Exports three settings only; anything else in the public settings is left behind.
Json telemetry_section() {
  try {
    Json s = telemetry::public_settings();
    return Json{{"consent", s.value("consent", Json(nullptr))},
                {"enabled", s.value("enabled", Json(false))},
                {"hard_disabled", s.value("hard_disabled", Json(false))}};
  } catch (...) {
    // When the settings cannot be read, consent is unknown and telemetry is reported as off, while
    // the hard switch is asked for directly so that it still shows its real value.
    return Json{{"consent", nullptr}, {"enabled", false}, {"hard_disabled", telemetry::hard_disabled()}};
  }
}

// -------------------------------------------------------------- plain text

void flatten(const Json& v, const std::string& path, std::string& out) {
  // Walks the tree depth first and appends one "path: value" line per leaf. For example {"a":
  // {"b": [1, true]}} gives "a.b[0]: 1" and "a.b[1]: True". An empty object prints nothing.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) flatten(*it, path.empty() ? it.key() : path + "." + it.key(), out);
    return;
  }
  if (v.is_array()) {
    // An empty array gets its own line; without it the loop below would print nothing and the key
    // would vanish from the text.
    if (v.empty()) {
      out += path + ": []\n";
      return;
    }
    for (size_t i = 0; i < v.size(); ++i) flatten(v[i], path + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (v.is_null()) {
    out += path + ": \n";
  } else if (v.is_boolean()) {
    out += path + ": " + (v.get<bool>() ? "True" : "False") + "\n";
  } else if (v.is_number()) {
    out += path + ": " + core::dump_compact(v) + "\n";
  } else {
    // Null, booleans, numbers and containers are handled by now, so the value is taken as a string
    // here.
    const std::string s = v.get<std::string>();
    if (s.find('\n') == std::string::npos) {
      out += path + ": " + s + "\n";
    } else {
      out += path + ":\n";
      // Lines of a multi-line string are indented by four spaces, so they cannot be mistaken for
      // "path: value" entries.
      for (auto line : core::split(s, '\n')) out += "    " + line + "\n";
    }
  }
}

// ---------------------------------------------------------------- README

const char* const README_HEAD =
    "Quorvel 诊断包 / Quorvel diagnostic package\n"
    "\n"
    "包含 / This package contains:\n"
    "- report.json：系统、运行环境与探测结果\n"
    "- app.log：最近的日志，只含日志语句的固定文字；文件名、路径、错误文字和请求参数都换成了哈希，异常只留类型和错误码\n"
    "- config.json：用户设置，已去掉密钥\n"
    "  （report.json 的 render.worker_logs 段只含渲染进程日志里异常与崩溃的结构：回溯的帧只留缩短的路径和行号，"
    "结尾行只留异常类型，导入失败只留加载信息的形状；脚本打印的文字、源码行和错误文字都不收录，只记丢掉的行数。）\n"
    "  （project.missing_dependencies 段只含缺失模块名的投影、脚本的短哈希、解释器来源和检查结果这些封闭取值，"
    "路径按段哈希，不含任何错误文字。）\n"
    "  （project.missing_commands 段只含公开命令名（其他命令只留哈希）、PATH 段数和在哪些固定安装位置找到了它，"
    "不含任何路径。）\n"
    "  （project.managed_environment_jobs 段只含托管环境任务的包名、结果、来源、时间、代次和错误码，"
    "不含 pip 输出。）\n";

// English counterpart of README_HEAD. Both are kept separate so readme() can append the lines for
// optional members after each one; a change to one text needs the same change in the other.
const char* const README_EN_HEAD =
    "- report.json: system, runtime and probe results\n"
    "- app.log: recent log: only the fixed text of log statements; file names, paths, error texts and request "
    "parameters are hashed, exceptions reduced to type and error code\n"
    "- config.json: user configuration with secrets removed\n"
    "  (render.worker_logs in report.json holds only the structure of exceptions and crashes in the render "
    "workers' logs: frames keep a shortened path and a line number, closing lines the exception type, import "
    "failures the shape of the loader message; what scripts printed, source lines and error texts are left out "
    "and only counted.)\n"
    "  (project.missing_dependencies holds only projected module names, short hashes of scripts, interpreter "
    "sources and check results from closed sets; paths are hashed segment by segment, no error text.)\n"
    "  (project.missing_commands holds only public command names (others hashed), the number of PATH segments and "
    "which fixed install locations hold the command; no path.)\n"
    "  (project.managed_environment_jobs holds only package names, outcomes, sources, times, generations and "
    "error codes of managed-environment jobs; no pip output.)\n";

// Composes the bilingual text to match this very package: the flags say which optional members
// were added, and detail decides between the two closing parts. A new bundle member needs a line
// in both languages here.
std::string readme(const Json& report, bool frontend, bool trace, bool tasks, bool traces,
                   const std::optional<DetailPayload>& detail) {
  std::string r = README_HEAD;
  if (frontend) r += "- frontend-state.json：导出那一刻的前端状态摘要（匿名）\n";
  if (trace) r += "- interaction-trace.jsonl：最近的编辑操作记录（匿名，一行一条）\n";
  if (tasks)
    r += "- task-diagnostics.json：最近任务的诊断快照：阶段、状态、稳定的错误码、格式、计数、时间与耗时、版本、"
         "配置选项、输出大小、修订哈希和不透明引用；不含文件名、路径、参数值和错误文字\n";
  if (traces)
    r += "- exec-traces.json：最近任务的执行轨迹：步骤层级、耗时、状态、错误码、第一个失败及其归属、可核对的标记和"
         "估算费用；不含提示词、脚本、文件名、路径、工具参数和模型输出\n";
  r += "- manifest.json：本诊断包自身的格式说明\n\n";
  r += README_EN_HEAD;
  if (frontend) r += "- frontend-state.json: anonymized snapshot of the app state\n";
  if (trace) r += "- interaction-trace.jsonl: recent anonymized interaction events\n";
  if (tasks)
    r += "- task-diagnostics.json: diagnostic snapshots of recent tasks: stages, statuses, stable error codes, "
         "formats, counts, timestamps and durations, versions, configuration choices, output sizes, revision "
         "hashes and opaque references; no file names, paths, argument values or error text are included\n";
  if (traces)
    r += "- exec-traces.json: execution traces of recent tasks: the step hierarchy, timings, statuses, codes, the "
         "first failure with its attribution, verifiable tokens and estimated cost; no prompts, scripts, file "
         "names, paths, tool arguments or model output are included\n";
  r += "- manifest.json: describes this package's own format\n\n";
  // Without a detail payload the text lists what the package leaves out. With one, that list would
  // not hold, since the detail files keep names and figure text, so a different part is used.
  if (!detail) {
    // The field names are read from the report itself, so the README names what this package
    // really contains. With no project section it falls back to "open".
    std::vector<std::string> keys;
    if (const Json* p = member(report, "project"); p && p->is_object())
      for (auto it = p->begin(); it != p->end(); ++it) keys.push_back(it.key());
    r += "不包含 / It does NOT intentionally contain:\n"
         "不含图里画出的文字、脚本或源码、原始数据、图像内容、API 密钥或令牌、完整的本地路径、用户名或主目录，"
         "也不含项目名或项目位置（换成了 <project:hash>）、电子邮件地址和云盘账户名。\n"
         "No text drawn inside figures, no scripts or source code, no raw data, no image content, no API keys or "
         "tokens, no full local paths, user names or home folders, and no project names or locations (replaced by "
         "<project:hash>), e-mail addresses or cloud-storage account names.\n"
         "\n"
         "当前打开的项目只以它的标记和三个 location 事实出现；其他文件夹按路径段逐段哈希，其他项目只计数。\n"
         "The open project appears only as its token and the three location facts; other folders are hashed segment "
         "by segment, other projects only counted.\n"
         "\n"
         "这一份 report.json 的 project 段含这些字段 / Fields in this report's project section:\n"
         "  " +
         (keys.empty() ? std::string("open") : core::join(keys, ", ")) +
         "\n"
         "\n"
         "标识符都换成了不可逆的短哈希（doc:、panel:、file:、var:），只能看出两个状态是否相同。\n"
         "Identifiers are replaced by irreversible short hashes (doc:, panel:, file:, var:) that only tell whether "
         "two states are the same.\n"
         "\n"
         "发出去之前仍建议自己扫一眼。/ You may still want to skim it before sharing.\n";
  } else {
    // Only a literal true counts as ticked, matching how build_bundle fills detail_options in the
    // manifest.
    auto ticked = [&](const char* k) {
      const Json* v = member(detail->options, k);
      return v && v->is_boolean() && v->get<bool>();
    };
    // Both lists are filled in step, one entry per ticked option, so the Chinese and English lines
    // name the same extras.
    std::vector<std::string> zh, en;
    if (ticked("source")) zh.push_back("脚本源码"), en.push_back("script source");
    if (ticked("crash_reports")) zh.push_back("系统崩溃报告"), en.push_back("system crash reports");
    if (ticked("corrupt_sessions")) zh.push_back("会话损坏副本内容"), en.push_back("corrupted-session contents");
    r += "这是「发送问题反馈」的包 / This package was built for \"Send problem report\":\n"
         "detail-… 与 optional-… 文件另含：带完整堆栈的错误信息，应用、桌面外壳与渲染进程日志的末尾，会话状态文件，"
         "最近的后端请求（只有方法、路由规则、状态、耗时和错误码），样式修改，渲染环境，运行记录，桌面外壳与安装信息，"
         "存储环境，前端控制台错误，显示环境和网络信息。这些文件保留项目文件夹名、文件名和图中文字；主目录写成 ~，"
         "用户名写成 <user>，凭据、Cookie、API 密钥、令牌和代理密码都已去掉。\n"
         "The detail-… and optional-… members also carry: error messages with full stack traces, tails of the app, "
         "sidecar and render-process logs, session state files, recent backend requests (method, route rule, status, "
         "duration and error code only), style edits, the render environment, run records, desktop-shell and install "
         "facts, storage environment, front-end console errors, display environment and network facts. Project "
         "folder names, file names and figure text are kept there; the home folder is written ~, the user name "
         "<user>, and credentials, cookies, API keys, tokens and proxy passwords are removed.\n"
         "\n"
         "勾选的附加内容：" +
         (zh.empty() ? std::string("（无）") : core::join(zh, "、")) +
         "\n"
         "Extras ticked: " +
         (en.empty() ? std::string("(none)") : core::join(en, ", ")) +
         "\n"
         "脚本源码包括 Python、R 和 MATLAB 脚本，以及转换任务留下的未采用的 AI 候选脚本；不勾选时不含任何脚本源码，"
         "日志回溯里的源码行也不含。\n"
         "Script source covers Python, R and MATLAB scripts and the unadopted AI candidate scripts left by convert "
         "tasks; without it no script source is included, not even source lines inside log tracebacks.\n"
         "\n"
         "manifest.json 的 detail_files 列出每个 detail 文件及其大小，truncated 列出为符合大小上限而截短的每一类。\n"
         "The manifest's detail_files lists every detail member with its size, and truncated every category cut to "
         "fit the size limit.\n"
         "\n"
         "脱敏尽力而为；发送前可以先保存这个包自己看看。/ Redaction is best effort; you can save the package and "
         "inspect it before sending.\n";
  }
  return r;
}

std::string indented(const Json& v) {
  core::DumpOptions o;
  o.indent = 1;
  return core::dump_json(v, o);
}

}  // namespace

// Fills empty callables from the defaults before storing, so code that fetches the services can
// call each one without checking it. The filling is done before the lock is taken, which keeps the
// locked part to a single move.
void set_services(Services s) {
  Services d = default_services();
  if (!s.ai_capabilities) s.ai_capabilities = d.ai_capabilities;
  if (!s.cached_ai_capabilities) s.cached_ai_capabilities = d.cached_ai_capabilities;
  if (!s.msix_migration_facts) s.msix_migration_facts = d.msix_migration_facts;
  std::lock_guard<std::mutex> g(g_services_mu);
  services_ref() = std::move(s);
}

// Returns a copy, so callers run the callables without holding g_services_mu. A slow refresh
// therefore does not block set_services or other readers.
Services installed_services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return services_ref();
}

std::string install_kind() { return installation::install_kind(); }

// Builds the full report. It can take a while: it probes packages and waits for the AI refresh up
// to its budget. The project status may be null or closed; the sections then report no open
// project.
Json build_report(const Json& project_status, const std::optional<std::string>& port) {
  const Facts facts = Facts::current();
  const Roots roots = project_roots(project_status);
  std::optional<std::string> figures;
  // The figures folder is passed on only for an open project with a non-empty path; otherwise
  // worker_log_tails gets no folder.
  if (project_status.is_object() && bool_of(project_status, "open")) {
    const std::string f = text_of(project_status, "figures_dir");
    if (!f.empty()) figures = f;
  }
  Json report = Json::object();
  report["quorvel"] = Json{{"version", installation::current_version()},
                           {"install", install_kind()},
                           {"frozen", workerpython::is_frozen()},
                           {"executable", path_fact(core::self_executable(), roots, facts)},
                           {"port", port ? Json(*port) : Json(nullptr)}};
  report["system"] = system_section();
  report["paths"] = paths_section(roots, facts);
  Json render = render_section(figures, roots, facts);
  // This call blocks the calling thread until the refresh answers or the budget is spent.
  AiProbe ai = probe_ai(roots, facts);
  report["render"] = render;
  report["ai"] = ai.agents;
  report["ai_probe"] = ai.state;
  report["ai_endpoints"] = ai.endpoints;
  report["telemetry"] = telemetry_section();
  report["project"] = project_section(project_status, roots, facts);
  try {
    report["render_pool"] = pool::health_snapshot();
  } catch (const std::exception& e) {
    report["render_pool"] = Json{{"error", type_name_of(e)}};
  }
  // Uses the exported form of the log lines, the same source as app.log in the package, not the
  // raw log.
  report["recent_errors"] = recent_errors(export_log_lines(roots, facts));
  // Has to stay the last step: it is the pass that covers values the sections took over unchanged,
  // such as error texts and unknown status keys. Anything added to the report belongs above it.
  return redact_obj(report, roots, facts);
}

// Plain-text form of the report, one line per value.
std::string render_text(const Json& report) {
  std::string out;
  flatten(report, "", out);
  // Guarantees a closing newline; an empty report gives a single "\n".
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// Collects the members in memory in a fixed order and returns what bundlezip::write makes of them.
// Optional members are left out when their input is missing or empty, and the flags recorded on
// the way feed the manifest and the README.
std::string build_bundle(const BundleArgs& a) {
  // A supplied report is used as it is, so the package can hold exactly what the user was shown;
  // it must come from build_report to have passed its redaction.
  const Json report = a.report ? *a.report : build_report(a.project_status, a.port);
  const Facts facts = Facts::current();
  const Roots roots = project_roots(a.project_status);
  std::vector<bundlezip::Member> members;
  members.push_back({"report.json", indented(report)});
  {
    const std::vector<std::string> lines = export_log_lines(roots, facts);
    // The lines are joined first and redacted as one text, after export_log_lines has already
    // reduced them.
    members.push_back({"app.log", diagnostictext::redact_text(core::join(lines, "\n"), roots, facts)});
  }
  // Config is optional: a missing, unreadable or unparsable file just means no config.json. Text
  // that fails to parse is not copied raw, because redact_obj needs the parsed structure.
  try {
    std::ifstream in(config::config_path(), std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (auto cfg = core::try_parse_json(ss.str())) members.push_back({"config.json", indented(redact_obj(*cfg, roots, facts))});
    }
  } catch (...) {
  }
  // Front-end text is redacted with empty project roots, so only the general facts apply to it.
  // The lambda holds facts by reference and must not outlive this function.
  const diagnostics_frontend::Redact redact = [&facts](const std::string& t) {
    return diagnostictext::redact_text(t, {}, facts);
  };
  // A payload dropped before this call counts as truncation, even when the trace that did arrive
  // is complete.
  bool has_frontend = false, has_trace = false, trace_truncated = a.payload_dropped;
  size_t trace_count = 0;
  if (a.frontend && a.frontend->is_object()) {
    if (auto snap = diagnostics_frontend::sanitize_snapshot(a.frontend->value("frontend_state", Json(nullptr)), redact)) {
      members.push_back({"frontend-state.json", indented(*snap)});
      has_frontend = true;
    }
    diagnostics_frontend::Trace t =
        diagnostics_frontend::sanitize_trace(a.frontend->value("interaction_trace", Json(nullptr)), redact);
    // Combined with the earlier value, so a complete trace does not clear a flag set by
    // payload_dropped. It is recorded even when no events are left and no trace file is written.
    trace_truncated = trace_truncated || t.truncated;
    if (!t.events.empty()) {
      members.push_back({"interaction-trace.jsonl", diagnostics_frontend::trace_to_jsonl(t.events)});
      has_trace = true;
      trace_count = t.events.size();
    }
  }
  size_t snapshot_count = 0;
  // The member is written whenever snapshots were passed, even an empty list; the count stays 0
  // unless "snapshots" is an array.
  if (a.task_snapshots) {
    members.push_back({"task-diagnostics.json", indented(*a.task_snapshots)});
    if (const Json* s = member(*a.task_snapshots, "snapshots"); s && s->is_array()) snapshot_count = s->size();
  }
  bool has_traces = false;
  if (a.exec_traces) {
    const Json* t = member(*a.exec_traces, "traces");
    // Unlike the snapshots, an empty trace list adds no member, and the README then does not
    // mention the file.
    if (t && t->is_array() && !t->empty()) {
      members.push_back({"exec-traces.json", indented(*a.exec_traces)});
      has_traces = true;
    }
  }
  Json detail_files = Json::array();
  if (a.detail) {
    // Copied because the arguments are const. Sorting by name makes the member order independent
    // of the order in which the files were collected.
    auto files = a.detail->files;
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [name, bytes] : files) {
      members.push_back({name, bytes});
      // The size is that of the bytes handed over, before the archive is written.
      detail_files.push_back(Json{{"path", name}, {"bytes", bytes.size()}});
    }
  }
  // The three options appear in the manifest even without a detail payload, then as false. Other
  // keys in the payload's options are not copied.
  Json options = Json{{"source", false}, {"crash_reports", false}, {"corrupt_sessions", false}};
  if (a.detail && a.detail->options.is_object())
    for (const char* k : {"source", "crash_reports", "corrupt_sessions"}) options[k] = bool_of(a.detail->options, k);
  // The version comes from the report, not from the running program, so the manifest agrees with a
  // report that was built earlier. A report without it gives null.
  const Json* section = member(report, "quorvel");
  const Json* version = section ? member(*section, "version") : nullptr;
  Json manifest = Json::object();
  manifest["schema_version"] = BUNDLE_SCHEMA_VERSION;
  manifest["created_at"] = local_iso_now();
  manifest["quorvel_version"] = version ? *version : Json(nullptr);
  manifest["contains_frontend_state"] = has_frontend;
  manifest["contains_interaction_trace"] = has_trace;
  manifest["contains_task_snapshots"] = a.task_snapshots.has_value();
  manifest["task_snapshot_count"] = snapshot_count;
  manifest["privacy_mode"] = PRIVACY_MODE;
  manifest["trace_event_count"] = trace_count;
  manifest["trace_truncated"] = trace_truncated;
  manifest["frontend_snapshot_schema"] = FRONTEND_SNAPSHOT_SCHEMA;
  manifest["trace_schema"] = TRACE_SCHEMA;
  manifest["contains_detail"] = a.detail.has_value();
  manifest["detail_files"] = detail_files;
  manifest["detail_options"] = options;
  // Anything but an array is replaced by [], so readers can rely on the type.
  manifest["truncated"] = a.detail && a.detail->truncated.is_array() ? a.detail->truncated : Json::array();
  // Added after the optional members, once the flags and counts above are final.
  members.push_back({"manifest.json", indented(manifest)});
  // Gets the same flags as the manifest, so both describe the same set of members.
  members.push_back({"README.txt", readme(report, has_frontend, has_trace, a.task_snapshots.has_value(), has_traces, a.detail)});
  return bundlezip::write(members);
}

}  // namespace quorvel::diagnostics
