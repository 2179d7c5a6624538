/*
 * Runs a script with one possible entry after another until it yields figures, and links those
 * figures to the script in the registry. probe works through the functions of the installed
 * PoolPort and answers with a JSON result that holds stems or an error. register_probed takes that
 * result, settles name conflicts and writes; probe_and_register joins the two. Other functions
 * list scripts, reduce a result for diagnostics, and judge from the run cache whether a stem was
 * ever captured. Port and evidence share one mutex, and the diagnostics projection has its own.
 */
#include "quorvel/project/trial/probe.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/project/runs/runconfig.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>

namespace quorvel::probe {

// Guesses for scripts whose source gives no candidate list. Their order is the order in which they
// are tried.
const std::vector<std::string> FALLBACK_ENTRIES = {"main", "render", "__main__"};
// Failures that a different entry would meet as well. entry_retry_allowed ends the loop in probe
// when it sees one of them.
const std::vector<std::string> ENTRY_INDEPENDENT_CODES = {
    "script_needs_arguments", "script_needs_input", "script_input_timeout", "missing_input",
    "missing_dependency",     "execution_cancelled", "worker_timeout",      "worker_build_timeout"};

namespace {

constexpr const char* LOGGER = "quorvel.probe";

// Guards both port_slot and evidence_slot. Statics inside functions are created on first use, so
// code that installs a port during static initialisation finds them ready.
std::mutex& slots_mu() {
  static std::mutex m;
  return m;
}
PoolPort& port_slot() {
  static PoolPort p;
  return p;
}
CaptureEvidence& evidence_slot() {
  static CaptureEvidence e;
  return e;
}
// Returns a copy, so the callbacks in it are called without the lock being held.
CaptureEvidence evidence() {
  std::lock_guard<std::mutex> g(slots_mu());
  return evidence_slot();
}

Json to_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void push_unique(std::vector<std::string>& out, const std::string& name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

// Trimmed text without its blank lines.
std::vector<std::string> non_blank_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : core::split(text, '\n')) {
    std::string t = core::trim(line);
    // The trimmed form serves for the test alone. The line is kept as it was, so the indentation
    // inside a traceback survives.
    if (!t.empty()) out.push_back(line);
  }
  return out;
}

std::string last_chars(const std::string& text, size_t n) {
  // Cut at a code point boundary counted from the end.
  size_t total = core::utf8_code_points(text);
  if (total <= n) return text;
  // Counts code points, not bytes. With 10 code points and n = 4, skip is 6: the loop decodes six
  // from the front, moving i past the bytes of each, and the rest is returned.
  size_t skip = total - n, i = 0, seen = 0;
  while (i < text.size() && seen < skip) {
    core::decode_utf8(text, i);
    ++seen;
  }
  return text.substr(i);
}

std::string cut(const std::string& text, size_t n) { return core::utf8_prefix(text, n); }

std::string replace_all(std::string s, const std::string& key, const std::string& value) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) s.replace(at, key.size(), value);
  return s;
}

// The member is read only after its presence is known, since a const Json cannot add a missing
// one.
bool is_object_member(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_object();
}

Json error_record(const std::string& code, const std::string& message, Json params = Json::object()) {
  return Json{{"code", code}, {"message", message}, {"params", std::move(params)}};
}

Json cancellation_error() { return error_record(ERROR_CANCELLED, CANCELLED_MESSAGE); }

// Has the same basic members as a successful result, with a null entry and empty lists, so that
// callers can read stems or tried without knowing which kind they hold.
Json failure_result(const std::string& script, const std::vector<std::string>& tried, Json error) {
  return Json{{"script", script},         {"entry", nullptr},           {"stems", Json::array()},
              {"descriptors", Json::array()}, {"tried", to_array(tried)}, {"error", std::move(error)},
              {"timings", Json::object()}, {"dropped_figures", 0}};
}

// The failure text the worker gave, with the end of its traceback.
std::string reason_text(const WorkerFailure& f) {
  std::string reason = f.message;
  const std::string tb = core::trim(f.traceback);
  if (!tb.empty()) {
    auto lines = non_blank_lines(tb);
    // Of 10 lines, from is 4 and the last six are used. The comparison comes first because the
    // unsigned subtraction would wrap around for fewer than six lines.
    size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    reason += "\n" + core::join(tail, "\n");
  }
  // The limit covers message and traceback together and keeps the beginning, so a long message
  // leaves less room for the traceback.
  return cut(reason, 600);
}

// Python puts the exception itself on the last line of a traceback. Without a traceback the
// worker's message takes its place.
std::string last_traceback_line(const WorkerFailure& f) {
  auto lines = non_blank_lines(core::trim(f.traceback));
  std::string line = lines.empty() ? f.message : core::trim(lines.back());
  return cut(line, 200);
}

// For these two routes map_worker_failure neither asks for a repair offer nor notes the missing
// package.
bool stdlib_or_foreign(const std::string& route) { return route == "stdlib_missing" || route == "unsupported_platform"; }

}  // namespace

void set_pool_port(PoolPort port) {
  std::lock_guard<std::mutex> g(slots_mu());
  port_slot() = std::move(port);
}
const PoolPort& pool_port() {
  std::lock_guard<std::mutex> g(slots_mu());
  return port_slot();
}
CaptureEvidence installed_capture_evidence() { return evidence(); }

void set_capture_evidence(CaptureEvidence e) {
  std::lock_guard<std::mutex> g(slots_mu());
  evidence_slot() = std::move(e);
}

// ---- Entries -----------------------------------------------------------------

std::vector<std::string> entry_candidates(const fs::path& figures_dir, const std::string& script,
                                          const std::optional<fs::path>& source, bool static_only) {
  // For a shadow copy the root is the folder of that copy, so the containment check and the
  // analysis look at where the bytes really are.
  fs::path root = source ? source->parent_path() : figures_dir;
  std::optional<fs::path> real = source ? envpaths::contained_path(root, root / source->filename())
                                        : envpaths::contained_path(figures_dir, figures_dir / script);
  // A script that does not resolve inside its root is not analysed. The guesses stand in for it,
  // or nothing when the caller wants static findings alone.
  if (!real) return static_only ? std::vector<std::string>{} : FALLBACK_ENTRIES;
  std::vector<std::string> out;
  // The entry found by analysis goes first, and push_unique keeps it there when the wider list
  // names it again. Entry main with the list render, main gives main, render.
  Json info = discover::analyze_script(*real, root);
  if (info.is_object() && info.contains("entry") && info["entry"].is_string())
    push_unique(out, info["entry"].get<std::string>());
  std::optional<std::vector<std::string>> wide = discover::probe_entry_candidates(*real);
  // A missing wide list would bring in the guesses, so a static-only caller leaves with what was
  // found up to here.
  if (!wide && static_only) return out;
  for (const auto& e : wide ? *wide : FALLBACK_ENTRIES) push_unique(out, e);
  // An empty wide list, unlike a missing one, brings in no guesses. If analysis named no entry
  // either, the inline entry becomes the single candidate, so probe has something to run.
  if (out.empty() && !static_only) out.push_back(registry::INLINE_ENTRY);
  return out;
}

// A failure that carries a confirmation or a dependency preparation ends the loop too, whatever
// its code.
bool entry_retry_allowed(const WorkerFailure& f) {
  if (core::contains(ENTRY_INDEPENDENT_CODES, f.code)) return false;
  if (is_object_member(f.extra, "confirmation") || is_object_member(f.extra, "dependency_preparation")) return false;
  return true;
}

// Turns a worker failure into the error record of a result. The first matching branch wins, so
// their order matters: a missing dependency, for example, is handled before the tests for a
// confirmation or a preparation. A failure that fits no branch becomes ERROR_FAILED, with the
// worker's own code kept in worker_code.
Json map_worker_failure(const WorkerFailure& f, const std::string& entry, const fs::path& project) {
  const PoolPort p = pool_port();
  // A missing external command is evidence for dependency repair, whatever
  // the code; recording it never replaces the failure.
  if (!project.empty() && f.extra.is_object() && f.extra.contains("missing_command") && p.note_missing_command_of) {
    try {
      p.note_missing_command_of(project, f.extra["missing_command"]);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "缺失命令记录失败: %s", std::string(e.what()));
    }
  }
  const std::string& code = f.code;
  Json err;
  // Cleared in the two branches that pass on a confirmation or a dependency preparation, so these
  // go out without a traceback.
  bool keep_traceback = true;
  // Copies the optional hints of the failure. The branches that call it are those for missing
  // arguments, for a script that exited and for the general failure.
  auto carry_offers = [&](Json& e) {
    if (f.missing_input) e["missing_input"] = *f.missing_input;
    if (f.workdir_hint) e["workdir_hint"] = *f.workdir_hint;
  };
  if (code == ERROR_MISSING_DEPENDENCY) {
    // An empty module name means that it was withheld because the run had sensitive arguments, as
    // the message tells the user. The repair step below is then skipped.
    std::string message = f.module.empty() ? "缺少依赖包（含敏感参数的运行不显示包名）"
                                           : "缺少依赖包：" + f.module + "（当前渲染环境里没有它）";
    Json params = Json{{"module", f.module}};
    if (is_object_member(f.extra, "unreadable_folder") && f.extra["unreadable_folder"].contains("folder"))
      params["folder"] = f.extra["unreadable_folder"]["folder"];
    if (is_object_member(f.extra, "project_env") && f.extra["project_env"].contains("code"))
      params["project_env"] = f.extra["project_env"]["code"];
    err = error_record(code, message, params);
    if (!f.install_route.empty()) err["install_route"] = f.install_route;
    if (!project.empty() && !f.module.empty() && !stdlib_or_foreign(f.install_route)) {
      // Stays null when no repair is available. The missing package is noted in that case too,
      // with the null as its offer.
      Json offer = nullptr;
      try {
        if (p.dependency_repair) {
          Json details = is_object_member(f.extra, "project_env") ? f.extra["project_env"] : Json::object();
          if (auto o = p.dependency_repair(project, "", f.module, details)) offer = *o;
        }
        if (!offer.is_null()) err["dependency_repair"] = offer;
        if (p.note_missing_dependency) p.note_missing_dependency(project, f.module, offer);
      } catch (const std::exception& e) {
        log::warning(LOGGER, "缺失依赖记录失败: %s", std::string(e.what()));
      }
    }
  } else if (code == "script_needs_input" || code == "script_input_timeout" || code == "safe_file_operation_blocked") {
    err = error_record(code, f.message, f.recovery_params.is_object() ? f.recovery_params : Json::object());
  } else if (code == "script_needs_arguments" || code == "script_exited") {
    Json params = Json{{"error", last_traceback_line(f)}};
    // Of the recovery parameters, argv_count and parse_kind are the two that go into this record.
    if (code == "script_needs_arguments" && f.recovery_params.is_object())
      for (const char* k : {"argv_count", "parse_kind"})
        if (f.recovery_params.contains(k)) params[k] = f.recovery_params[k];
    err = error_record(code, f.message, params);
    carry_offers(err);
  } else if (code == "missing_input") {
    err = error_record(code, f.message, Json{{"error", last_traceback_line(f)}});
    if (f.missing_input) err["missing_input"] = *f.missing_input;
  } else if (is_object_member(f.extra, "confirmation")) {
    err = error_record(code, f.message);
    err["confirmation"] = f.extra["confirmation"];
    keep_traceback = false;
  } else if (is_object_member(f.extra, "dependency_preparation")) {
    err = error_record(code, f.message);
    err["dependency_preparation"] = f.extra["dependency_preparation"];
    keep_traceback = false;
  } else if (core::starts_with(code, "tex_") || code == "import_folder_unreadable" ||
             code == "import_folder_abi_mismatch") {
    err = error_record(code, f.message, f.recovery_params.is_object() ? f.recovery_params : Json::object());
  } else if (code == "worker_timeout" || code == "worker_build_timeout") {
    // Both timeout codes become one for the caller, with the entry that ran too long in the
    // parameters.
    err = error_record(ERROR_TIMEOUT, "脚本执行超时（入口 " + entry + "）", Json{{"entry", entry}});
  } else if (code == "session_dead" && f.died_on_its_own) {
    err = error_record(ERROR_FAILED, "试运行失败（入口 " + entry + "）：" + f.message,
                       Json{{"entry", entry}, {"reason", f.message}, {"worker_code", "session_dead"}});
  } else if (code == "session_dead") {
    // A session ended from outside says nothing about the script, so it gets the cancellation
    // code. outcome_of then reports it as cancelled and not as an error.
    err = error_record(ERROR_CANCELLED, "试运行被中断（会话在执行期间被终止）");
  } else {
    const std::string reason = reason_text(f);
    Json params = Json{{"entry", entry}, {"reason", reason}, {"worker_code", code}};
    if (code == "write_outside_roots" && f.extra.is_object()) {
      // The worker's members are taken over one by one, as text and with a length limit. If
      // neither fits, write_violation is an empty object.
      Json v = Json::object();
      if (f.extra.contains("path") && f.extra["path"].is_string()) v["path"] = cut(f.extra["path"].get<std::string>(), 512);
      if (f.extra.contains("event") && f.extra["event"].is_string())
        v["event"] = cut(f.extra["event"].get<std::string>(), 64);
      params["write_violation"] = v;
    }
    err = error_record(ERROR_FAILED, "试运行失败（入口 " + entry + "）：" + reason, params);
    carry_offers(err);
  }
  const std::string tb = core::trim(f.traceback);
  // Long tracebacks lose their beginning, unlike the reason text, because the exception stands at
  // the end.
  if (keep_traceback && !tb.empty()) err["traceback"] = last_chars(tb, 4000);
  return err;
}

// ---- Inventory -----------------------------------------------------------------

Json inventory_entry(const fs::path& path, const fs::path& figures_dir, const std::set<std::string>& registered,
                     const Json& seen) {
  const std::string key = discover::rel_key(path, figures_dir);
  // Members missing from the inspection become null here, so the tests below need no further
  // checks for presence.
  const Json info = seen.is_object() && seen.contains("info") ? seen["info"] : Json(nullptr);
  const Json problem = seen.is_object() && seen.contains("problem") ? seen["problem"] : Json(nullptr);
  const Json parser = seen.is_object() && seen.contains("parser") ? seen["parser"] : Json(nullptr);
  const Json wide = seen.is_object() && seen.contains("entry_candidates") ? seen["entry_candidates"] : Json(nullptr);
  std::vector<std::string> candidates;
  if (info.is_object() && info.contains("entry") && info["entry"].is_string())
    push_unique(candidates, info["entry"].get<std::string>());
  // An empty wide list brings in the fallback entries here, whereas entry_candidates takes it as a
  // finding.
  if (wide.is_array() && !wide.empty())
    for (const auto& e : core::json_strings(wide)) push_unique(candidates, e);
  else
    for (const auto& e : FALLBACK_ENTRIES) push_unique(candidates, e);
  const bool is_registered = registered.count(key) > 0;
  // The first match decides: a registered script is reported as registered even if its name looks
  // like infrastructure or its source cannot be parsed.
  std::string reason;
  if (is_registered)
    reason = REASON_REGISTERED;
  else if (discover::is_infrastructure_name(path.filename().string()))
    reason = REASON_INFRASTRUCTURE;
  else if (!problem.is_null())
    reason = REASON_UNPARSEABLE;
  else if (!info.is_object())
    reason = REASON_NO_STATIC_OUTPUT;
  else if (core::json_bool(info, "dynamic_names"))
    reason = REASON_DYNAMIC_STEMS;
  else
    reason = REASON_STATIC_CANDIDATE;
  Json stems = info.is_object() && info.contains("stems") && info["stems"].is_array() ? info["stems"] : Json::array();
  return Json{{"script", key},
              {"registered", is_registered},
              {"static_stems", stems},
              {"entry_candidates", to_array(candidates)},
              {"reason", reason},
              {"can_probe", true},
              {"problem", problem},
              {"parser", parser.is_string() ? parser : Json(nullptr)}};
}

Json script_inventory(const fs::path& figures_dir, const std::optional<std::set<std::string>>& registered) {
  std::set<std::string> reg;
  // A caller that already knows the registered scripts passes them in and saves loading the
  // registry.
  if (registered) {
    reg = *registered;
  } else {
    try {
      registry::Registry r;
      r.load(figures_dir);
      for (const auto& s : r.all_scripts()) reg.insert(s);
    } catch (const std::exception&) {
      // An unloadable registry: every script counts as unregistered.
    }
  }
  const PoolPort p = pool_port();
  // The interpreter is looked up once and handed to each inspection of this scan.
  std::optional<std::string> python = p.peek_python ? p.peek_python(figures_dir) : std::nullopt;
  Json out = Json::array();
  for (const auto& path : discover::iter_all_scripts(figures_dir))
    out.push_back(inventory_entry(path, figures_dir, reg, discover::inspect_script(path, figures_dir, python)));
  return out;
}

// ---- The run -------------------------------------------------------------------

Json probe(const fs::path& figures_dir, const std::string& script, const ProbeOptions& o) {
  // The port is copied once, so the whole run uses one set of functions even if another port is
  // installed in the meantime.
  const PoolPort p = pool_port();
  std::vector<std::string> tried;
  Json facts = nullptr;
  // Adds the input facts on the way out. It reads facts by reference, so an exit that has facts
  // must set them before calling it.
  auto finish = [&](Json result) {
    if (!facts.is_null()) result[INPUT_FACTS_KEY] = facts;
    return result;
  };
  auto cancelled = [&] { return o.should_cancel && o.should_cancel(); };

  // 1.-2. The file that holds the script's bytes.
  std::optional<fs::path> shadow;
  if (o.write_roots && p.shadow_file) shadow = p.shadow_file(figures_dir, script, o.write_roots);
  const fs::path checked = shadow ? *shadow : figures_dir / script;
  // With the error code a path that cannot be examined counts as missing, where the other overload
  // would throw.
  std::error_code ec;
  if (!fs::is_regular_file(checked, ec))
    return failure_result(script, tried,
                          error_record(ERROR_NOT_FOUND, "脚本不存在: " + script, Json{{"script", script}}));
  // 3. Explicit entries.
  std::vector<std::string> candidates;
  // An empty list counts as none given. One bad name refuses the whole run before a session is
  // touched, and the message lists all bad names together.
  if (o.entries && !o.entries->empty()) {
    std::vector<std::string> bad;
    for (const auto& e : *o.entries)
      if (!registry::valid_entry(e)) bad.push_back(e);
    if (!bad.empty()) {
      const std::string names = core::join(bad, ", ");
      return failure_result(script, tried, error_record(ERROR_INVALID_ENTRY, "entry 非法: " + names, Json{{"entry", names}}));
    }
    candidates = *o.entries;
  } else {
    candidates = entry_candidates(figures_dir, script, shadow);
  }

  Json kept = nullptr;
  Json kept_facts = nullptr;
  // Keeps the first error together with its facts and ignores later ones. If main fails and the
  // guess render fails after it, the caller sees the error of main.
  auto keep = [&](Json err, Json err_facts) {
    if (!kept.is_null()) return;
    kept = std::move(err);
    kept_facts = std::move(err_facts);
  };
  for (const auto& entry : candidates) {
    // Asked before the entry joins tried, so that tried names only entries that were really
    // attempted.
    if (cancelled()) return finish(failure_result(script, tried, cancellation_error()));
    tried.push_back(entry);
    try {
      // Sessions of exactly this key are retired, hard, before the build;
      // one whose first build is still running belongs to another caller.
      if (p.retire) p.retire(script, figures_dir, o.run, o.write_roots, true);
      BuildRequest req;
      req.script = script;
      req.project = figures_dir;
      req.entry = entry;
      req.run = o.run;
      req.write_roots = o.write_roots;
      // Receives the worker before the build starts. It reports the worker through on_acquired and
      // asks about cancellation again, because the request may have come while the worker was
      // being obtained.
      req.before_build = [&](const Worker& worker) {
        std::optional<bool> owned = p.acquired_here ? p.acquired_here(worker) : std::nullopt;
        if (o.on_acquired) o.on_acquired(worker, owned);
        if (!cancelled()) return;
        // An empty owned, for a port that cannot tell, also differs from false. The worker is
        // therefore stopped unless it is known to belong to another caller.
        if (owned != false) {
          bool killed = p.force_cancel && p.force_cancel(script, figures_dir, worker, o.run, o.write_roots);
          // The fallback when force_cancel is absent or answers false.
          if (!killed && p.kill) p.kill(worker);
        }
        WorkerFailure f;
        f.code = ERROR_CANCELLED;
        f.message = CANCELLED_MESSAGE;
        // Leaves the build through the pool. The handler below asks cancelled again and, if it
        // still holds, returns the cancelled result instead of mapping this failure.
        throw PoolFailure(std::move(f));
      };
      // A port without a build function is reported as a dead session, so it takes the same path
      // as other failures and tried is filled as usual.
      if (!p.build) throw PoolFailure(WorkerFailure{"session_dead", "没有可用的渲染会话"});
      BuildOutcome out = p.build(req);
      // A build can finish although cancellation was requested. Its figures are then left out of
      // the result, but the facts about its input are kept.
      if (cancelled()) {
        if (p.last_input_facts) facts = p.last_input_facts(out.worker);
        return finish(failure_result(script, tried, cancellation_error()));
      }
      // The reply names the captured stems as an object (stem -> facts) or a list.
      std::vector<std::string> stems;
      const Json reply_stems = out.reply.value("stems", Json::array());
      if (reply_stems.is_object())
        for (const auto& [stem, facts] : reply_stems.items()) stems.push_back(stem);
      else
        stems = core::json_strings(reply_stems);
      // The sort makes the result independent of the order in the reply, and unique needs it to
      // find duplicates that are not neighbours.
      std::sort(stems.begin(), stems.end());
      stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
      if (!stems.empty()) {
        const std::string exec_id = core::json_str(out.reply, "execution_id");
        // Called just for a build that gave figures, before the result is put together.
        // probe_and_register uses it to learn the worker and the execution id.
        if (o.on_built) o.on_built(out.worker, exec_id);
        if (p.last_input_facts) facts = p.last_input_facts(out.worker);
        Json r = Json{{"script", script},
                      {"entry", entry},
                      {"stems", to_array(stems)},
                      {"descriptors", out.reply.value("descriptors", Json::array())},
                      {"tried", to_array(tried)},
                      {"error", nullptr},
                      {"timings", out.reply.contains("timings") && out.reply["timings"].is_object()
                                      ? out.reply["timings"]
                                      : Json::object()},
                      {"dropped_figures", out.reply.contains("dropped_figures") &&
                                                  out.reply["dropped_figures"].is_number_integer()
                                              ? out.reply["dropped_figures"]
                                              : Json(0)}};
        // The reply's descriptors were copied as they came; a value of another type becomes an
        // empty list here.
        if (!r["descriptors"].is_array()) r["descriptors"] = Json::array();
        if (out.reply.contains("pdf_pages") && out.reply["pdf_pages"].is_array()) r["pdf_pages"] = out.reply["pdf_pages"];
        if (out.reply.contains("failed_figures") && out.reply["failed_figures"].is_array() &&
            !out.reply["failed_figures"].empty()) {
          // Some figures failed while others were captured. The result still counts as a success
          // with a null error, and partial marks the difference.
          r["failed_figures"] = out.reply["failed_figures"];
          r["partial"] = true;
        }
        // Remembers which remap generation the run saw. register_probed hands it to remap_landing,
        // and a change since then surfaces there as RemapChanged.
        std::optional<long long> gen = p.remap_generation ? p.remap_generation(out.worker) : std::nullopt;
        r["remap_generation"] = gen ? Json(*gen) : Json(nullptr);
        // register_probed reads this member to choose between adding stems and replacing them.
        if (o.run.is_object() && o.run.contains("config_id")) r["run_config"] = o.run["config_id"];
        if (p.workdir_hint)
          if (auto hint = p.workdir_hint(script, figures_dir, out.reply.value("probe_misses", Json(nullptr))))
            r["workdir_hint"] = *hint;
        return finish(r);
      }
      // A run without figures always tries the next entry.
      Json err = error_record(ERROR_NO_FIGURE, "脚本跑通了，但没有捕获到任何 Figure（入口 " + entry + " 可能不出图）",
                              Json{{"entry", entry}});
      if (p.missing_input_offer)
        if (auto m = p.missing_input_offer(script, figures_dir)) err["missing_input"] = *m;
      if (p.workdir_hint)
        if (auto hint = p.workdir_hint(script, figures_dir, out.reply.value("probe_misses", Json(nullptr))))
          err["workdir_hint"] = *hint;
      // A run without figures is kept like any other error. If it comes first, its message is the
      // one shown, even when a later entry crashes.
      keep(std::move(err), p.last_input_facts ? p.last_input_facts(out.worker) : Json(nullptr));
      if (p.retire) p.retire(script, figures_dir, o.run, o.write_roots, false);
    } catch (const PoolFailure& e) {
      if (cancelled()) {
        // No finished build can be asked for the facts here, so they come from the failure itself.
        facts = e.failure.input_facts;
        return finish(failure_result(script, tried, cancellation_error()));
      }
      // The process of a failed entry is never reused.
      try {
        // A second pool failure during the clean-up must not replace the one being handled.
        if (p.retire) p.retire(script, figures_dir, o.run, o.write_roots, false);
      } catch (const PoolFailure&) {
      }
      keep(map_worker_failure(e.failure, entry, figures_dir), e.failure.input_facts);
      // Further entries are given up, but the error returned is still the first one kept, which
      // may come from an earlier entry.
      if (!entry_retry_allowed(e.failure)) break;
    }
  }
  // Covers an empty candidate list. Each pass of the loop that does not return has kept an error.
  if (kept.is_null())
    kept = error_record(ERROR_FAILED, "无法确定入口", Json{{"reason", "无法确定入口"}, {"entry", ""}});
  facts = kept_facts;
  return finish(failure_result(script, tried, kept));
}

// An error object decides first, between cancelled and failed. Without one the result must be
// marked as registered to be ready, so figures that were captured but not yet registered still
// give an error outcome.
std::string outcome_of(const Json& result) {
  const Json& err = result.is_object() && result.contains("error") ? result["error"] : Json(nullptr);
  if (err.is_object()) return core::json_str(err, "code") == ERROR_CANCELLED ? OUTCOME_CANCELLED : OUTCOME_ERROR;
  return core::json_bool(result, "registered") ? OUTCOME_READY : OUTCOME_ERROR;
}

namespace {

// Accepts 1 to 128 characters of this form and turns other text into null, which drop_nulls
// removes later. A path such as /home/x fails at its first slash.
Json opaque_id(const std::string& v) {
  static const std::regex form("[A-Za-z0-9][A-Za-z0-9._:-]{0,127}");
  return std::regex_match(v, form) ? Json(v) : Json(nullptr);
}
// Codes are lower-case words of at most 64 characters. A sentence in this place would become null
// because of its spaces.
Json stable_code(const std::string& v) {
  static const std::regex form("[a-z][a-z0-9_]{0,63}");
  return std::regex_match(v, form) ? Json(v) : Json(nullptr);
}
// Removes null members at every level.
void drop_nulls(Json& v) {
  if (!v.is_object()) return;
  // The call to erase gives the next position, so the iterator moves on by itself only when a
  // member stays. Arrays are not entered, and an object that loses its last member stays as an
  // empty object.
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      it = v.erase(it);
    } else {
      drop_nulls(*it);
      ++it;
    }
  }
}

}  // namespace

namespace {

std::mutex& projection_mu() {
  static std::mutex m;
  return m;
}
std::function<std::optional<Json>(const Json&)>& projection_slot() {
  static std::function<std::optional<Json>(const Json&)> f;
  return f;
}

}  // namespace

void set_input_facts_projection(std::function<std::optional<Json>(const Json&)> projection) {
  std::lock_guard<std::mutex> g(projection_mu());
  projection_slot() = std::move(projection);
}

bool input_facts_projection_installed() {
  std::lock_guard<std::mutex> g(projection_mu());
  return static_cast<bool>(projection_slot());
}

// Builds the snapshot from counts, flags, ids and codes that pass their form, and the projected
// input. Script names, messages and tracebacks in the result are not carried over.
Json diagnostic_projection(const Json& result, const std::string& attempt_id, long argv_count,
                           const std::string& run_config, long long elapsed_ms, const Json& input_facts) {
  std::optional<Json> input;
  if (!input_facts.is_null()) {
    std::function<std::optional<Json>(const Json&)> projection;
    {
      // The function is copied under the lock and called after its release, so a slow projection
      // does not hold up other threads.
      std::lock_guard<std::mutex> g(projection_mu());
      projection = projection_slot();
    }
    // Facts without a projection mean that the set-up is incomplete. Throwing keeps the raw facts
    // out of the snapshot.
    if (!projection) throw std::logic_error("trial-run diagnostics: no projection of input facts installed");
    input = projection(input_facts);
  }
  const Json entry = result.is_object() && result.contains("entry") ? result["entry"] : Json(nullptr);
  const Json stems = result.is_object() && result.contains("stems") ? result["stems"] : Json(nullptr);
  const Json conflicts = result.is_object() && result.contains("stem_conflicts") ? result["stem_conflicts"] : Json(nullptr);
  Json snap = Json{
      {"snapshot_version", 1},
      {"kind", "script_run"},
      {"attempt_id", opaque_id(attempt_id)},
      {"outcome", outcome_of(result)},
      {"target", Json{{"category", "script"}, {"has_entry", entry.is_string() && !entry.get<std::string>().empty()}}},
      {"config", Json{{"argv_count", argv_count}, {"run_config", run_config.empty() ? Json(nullptr) : opaque_id(run_config)}}},
      {"execution", Json{{"captured_count", stems.is_array() ? stems.size() : 0},
                         {"registered", core::json_bool(result, "registered")},
                         {"stem_conflict_count", conflicts.is_object() ? conflicts.size() : 0}}},
      {"timing", Json{{"elapsed_ms", elapsed_ms}}}};
  // Left out both when no facts were given and when the projection answered with nothing.
  if (input) snap["input"] = *input;
  const Json err = result.is_object() && result.contains("error") ? result["error"] : Json(nullptr);
  if (err.is_object()) {
    // If the code does not fit the form, e becomes an empty object. The snapshot then still shows
    // that there was an error.
    Json e = Json{{"code", stable_code(core::json_str(err, "code"))}};
    drop_nulls(e);
    snap["error"] = e;
  }
  drop_nulls(snap);
  return snap;
}

// ---- Registration ------------------------------------------------------------------

std::string aliased_stem(const std::string& stem, const std::string& script, const std::set<std::string>& taken) {
  // For stem fig1 and script sub/plot.py the name is fig1@plot. If that is taken, fig1@plot-2 and
  // fig1@plot-3 follow until one is free.
  std::string base = fs::path(script).stem().string();
  if (base.empty()) base = "script";
  const std::string first = stem + "@" + base;
  std::string name = first;
  for (int n = 2; taken.count(name); ++n) name = first + "-" + std::to_string(n);
  return name;
}

// Maps each artifact path to the stem that claims it. A path claimed by two stems is left out,
// because it cannot be tied to one: all.pdf listed by both fig1 and fig2 does not appear. Null
// descriptors give nothing at all, which differs from an empty table.
std::optional<Json> descriptor_artifacts(const Json& descriptors) {
  if (descriptors.is_null()) return std::nullopt;
  std::map<std::string, std::set<std::string>> claims;
  std::vector<std::string> order;
  if (descriptors.is_array())
    for (const auto& d : descriptors) {
      if (!d.is_object() || !d.contains("stem") || !d["stem"].is_string()) continue;
      const std::string stem = d["stem"].get<std::string>();
      if (stem.empty()) continue;
      std::vector<std::string> paths = core::json_strings(d.value("artifacts", Json(nullptr)));
      if (d.contains("original_artifact") && d["original_artifact"].is_string())
        paths.push_back(d["original_artifact"].get<std::string>());
      for (auto path : paths) {
        // Backslashes become forward slashes, so two spellings of one path count as the same
        // claim.
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty()) continue;
        // Tested before claims gains the path, so order lists each path once, at its first
        // appearance.
        if (!claims.count(path)) order.push_back(path);
        claims[path].insert(stem);
      }
    }
  Json out = Json::object();
  for (const auto& path : order)
    if (claims[path].size() == 1) out[path] = *claims[path].begin();
  return out;
}

// Maps each stem that another script has registered to that script. A stem already owned by this
// script is no conflict, and a registry that cannot be loaded gives an empty answer.
Json live_stem_conflicts(const fs::path& figures_dir, const std::string& script, const std::vector<std::string>& stems) {
  Json out = Json::object();
  registry::Registry reg;
  try {
    reg.load(figures_dir);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& stem : stems) {
    auto info = reg.for_stem(stem);
    if (!info) continue;
    const std::string owner = core::json_str(*info, "script");
    if (owner.empty() || owner == script) continue;
    std::error_code ec;
    // A registration whose script is gone is no conflict.
    if (fs::is_regular_file(figures_dir / owner, ec)) out[stem] = owner;
  }
  return out;
}

namespace {

std::set<std::string> files_of_stem(const Json& table, const std::string& stem) {
  std::set<std::string> out;
  if (!table.is_object()) return out;
  for (const auto& [path, s] : table.items())
    if (s.is_string() && s.get<std::string>() == stem) out.insert(path);
  return out;
}

std::string rename(const Json& aliases, const std::string& stem) {
  return aliases.contains(stem) ? aliases[stem].get<std::string>() : stem;
}

}  // namespace

// Finds name conflicts, gives aliases where two scripts write different files, refuses what is
// left, and otherwise records the captures and writes the registry in one block. The result comes
// in by value and goes back with registered set, along with the error, the conflicts or the
// aliases that belong to it.
Json register_probed(const fs::path& figures_dir, const std::string& script, Json result, const std::string& cost,
                     const OnRegistered& on_registered) {
  // Figures that failed in a partial run. Their stems take part in the conflict check and are
  // registered, but they are not in produced, so no capture is recorded for them.
  auto failed_stems = [&] {
    std::vector<std::string> out;
    if (result.contains("failed_figures") && result["failed_figures"].is_array())
      for (const auto& f : result["failed_figures"])
        if (f.is_object() && f.contains("stem") && f["stem"].is_string()) out.push_back(f["stem"].get<std::string>());
    return out;
  };
  auto all_stems = [&] {
    // The set makes a stem that is both captured and failed count once.
    std::set<std::string> s;
    for (const auto& x : core::json_strings(result["stems"])) s.insert(x);
    for (const auto& x : failed_stems()) s.insert(x);
    return std::vector<std::string>(s.begin(), s.end());
  };
  std::vector<std::string> all = all_stems();
  // 2. Live conflicts, on a fresh registry.
  Json conflicts = live_stem_conflicts(figures_dir, script, all);
  Json aliases = Json::object();
  // 3. Same-name split: a conflict is hard only when both scripts write the same file.
  if (!conflicts.empty()) {
    registry::Registry reg;
    bool loaded = true;
    try {
      reg.load(figures_dir);
    } catch (const std::exception&) {
      loaded = false;
    }
    // If the registry cannot be loaded this time, the conflicts stay as found and end in the
    // refusal below.
    if (loaded) {
      // Without descriptors the table is empty. No file can then be shared, and the conflict is
      // solved by an alias.
      const Json mine = descriptor_artifacts(result.value("descriptors", Json(nullptr))).value_or(Json::object());
      Json hard = Json::object();
      std::vector<std::string> split;
      std::vector<std::string> keys;
      for (const auto& [stem, owner] : conflicts.items()) keys.push_back(stem);
      std::sort(keys.begin(), keys.end());
      for (const auto& stem : keys) {
        const std::string owner = conflicts[stem].get<std::string>();
        std::set<std::string> theirs = files_of_stem(reg.artifacts_of(owner), stem);
        std::set<std::string> ours = files_of_stem(mine, stem);
        // Two scripts that both have a stem fig1 are told apart by their files: a/fig1.pdf and
        // b/fig1.pdf make a split, while the same out/fig1.pdf in both makes the conflict hard.
        bool shared = std::any_of(ours.begin(), ours.end(), [&](const std::string& f) { return theirs.count(f) > 0; });
        if (shared)
          hard[stem] = owner;
        else
          split.push_back(stem);
      }
      if (hard.empty()) {
        // The names of this run count as taken along with the registered ones, so an alias meets
        // neither.
        std::set<std::string> taken(all.begin(), all.end());
        for (const auto& s : reg.all_scripts())
          for (const auto& st : reg.stems_of(s)) taken.insert(st);
        for (const auto& stem : split) {
          const std::string a = aliased_stem(stem, script, taken);
          taken.insert(a);
          aliases[stem] = a;
        }
        conflicts = Json::object();
      } else {
        // One hard conflict is enough to give no aliases at all. The refusal then names just the
        // hard ones.
        conflicts = hard;
      }
    }
  }
  // 4. Aliased figures are renamed where registration reads them.
  if (!aliases.empty()) {
    // The new names go into stems, failed figures and descriptors alike, because the captures, the
    // registered list and the artifact table are read from these. After that all has to be built
    // again.
    Json stems = Json::array();
    for (const auto& s : core::json_strings(result["stems"])) stems.push_back(rename(aliases, s));
    result["stems"] = stems;
    for (const char* list : {"failed_figures", "descriptors"})
      if (result.contains(list) && result[list].is_array())
        for (auto& d : result[list])
          if (d.is_object() && d.contains("stem") && d["stem"].is_string()) d["stem"] = rename(aliases, d["stem"].get<std::string>());
    all = all_stems();
  }
  // 5. Conflicts left: nothing is written.
  if (!conflicts.empty()) {
    std::vector<std::string> parts;
    std::vector<std::string> keys;
    for (const auto& [stem, owner] : conflicts.items()) keys.push_back(stem);
    std::sort(keys.begin(), keys.end());
    for (const auto& stem : keys) parts.push_back(stem + " → " + conflicts[stem].get<std::string>());
    const std::string detail = core::join(parts, "；");
    result["registered"] = false;
    result["stem_conflicts"] = conflicts;
    result["error"] = error_record(ERROR_STEM_CONFLICT,
                                   "产出的图名已被其它脚本登记：" + detail + "（在脚本注册表里手工裁决归属后重试）",
                                   Json{{"detail", detail}});
    return result;
  }
  // 6. A run with arguments adds its stems; a run without replaces them.
  const bool append = result.contains("run_config") && result["run_config"].is_string();
  // The empty id stands for the run without arguments, as it does in the evidence lookups.
  const std::string config_id = append ? result["run_config"].get<std::string>() : "";
  const std::vector<std::string> produced = core::json_strings(result["stems"]);
  const std::set<std::string> produced_set(produced.begin(), produced.end());
  std::optional<long long> generation;
  if (result.contains("remap_generation") && result["remap_generation"].is_number_integer())
    generation = result["remap_generation"].get<long long>();
  const PoolPort p = pool_port();
  const CaptureEvidence ev = evidence();
  std::optional<std::string> revision;
  Json written = nullptr;
  std::vector<std::string> unlinked;
  // The order inside matters: the origins and the stems to be unlinked are read from the old
  // registration, so this must happen before register_stems writes the new one. The whole block is
  // one function so that remap_landing can run it together with the generation check.
  auto block = [&] {
    // 7.1 Stems registered by static discovery are only guesses.
    std::optional<Json> origins = discover::registered_stem_origins(figures_dir, script);
    // 7.2 Captured stems this run no longer produced.
    if (!append && origins) {
      // A run without arguments replaces the list. With a and b registered and only a produced, b
      // is gone; it is reported as unlinked if the evidence shows that it was once captured.
      std::vector<std::string> gone;
      for (const auto& [stem, origin] : origins->items())
        if (!produced_set.count(stem)) gone.push_back(stem);
      if (!gone.empty()) {
        auto [found, complete] = captured_stems(figures_dir, script, gone);
        (void)complete;
        unlinked.assign(found.begin(), found.end());
      }
    }
    // 7.3 A static guess whose no-argument cache shows a capture counts as captured.
    if (origins && ev.list_root && ev.slug && ev.meta_valid) {
      std::set<std::string> confirmed;
      auto listing = ev.list_root();
      for (const auto& stem : produced) {
        // Passes over stems that are new or not of static origin, and does nothing when the cache
        // could not be listed.
        if (!origins->contains(stem) || (*origins)[stem] != "static" || !listing) continue;
        auto slug = ev.slug(figures_dir, script, stem, "");
        if (slug && listing->count(*slug) && ev.meta_valid(*slug)) confirmed.insert(stem);
      }
      // Filed under the empty id whatever configuration this run had, because the evidence comes
      // from the run without arguments.
      if (!confirmed.empty()) runconfig::record_captures(figures_dir, script, confirmed, "");
    }
    // 7.4 The captures of this run, with the registered stems of unknown
    // origin as the registration's snapshot.
    std::optional<std::set<std::string>> registered_unknown;
    // Remains unset when the origins could not be read, which is different from a set that is
    // known to be empty.
    if (origins) {
      registered_unknown.emplace();
      for (const auto& [stem, origin] : origins->items())
        if (origin != "static") registered_unknown->insert(stem);
    }
    runconfig::record_captures(figures_dir, script, produced_set, config_id, registered_unknown);
    // 7.5 The registry.
    discover::Registration reg;
    reg.entry = core::json_str(result, "entry", "main");
    reg.cost = cost;
    reg.append = append;
    reg.artifacts = descriptor_artifacts(result.value("descriptors", Json(nullptr)));
    if (!aliases.empty()) {
      // Leads from the name under which the script saves to the name in the registry, such as fig1
      // to fig1@plot.
      Json rows = Json::object();
      for (const auto& [saved, stem] : aliases.items()) rows[saved] = stem;
      reg.stem_aliases = rows;
    }
    reg.on_written = [&](const std::string& rev) { revision = rev; };
    written = discover::register_stems(figures_dir, script, all, reg);
    if (p.record_registration) p.record_registration(figures_dir, script, config_id);
    // 7.6 The process-wide registry follows.
    try {
      // The registration has been written by this time, so a failed reload is logged and does not
      // undo the result.
      registry::default_registry().load(figures_dir);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "默认注册表重新载入失败: %s", std::string(e.what()));
    }
  };
  try {
    if (p.remap_landing)
      p.remap_landing(figures_dir, generation, block);
    else
      block();
  } catch (const http::RemapChanged& e) {
    // The stems stay in the result, but with the error set outcome_of does not report it as ready.
    result["registered"] = false;
    result["error"] = error_record(ERROR_REMAP_CHANGED, e.what());
    return result;
  }
  // Runs after the landing has finished. revision is set by on_written alone, so without a
  // reported write the callback is not called.
  if (on_registered && revision) on_registered(*revision, written);
  result["registered"] = true;
  std::sort(unlinked.begin(), unlinked.end());
  if (!unlinked.empty()) result["unlinked_stems"] = to_array(unlinked);
  if (!aliases.empty()) result["stem_aliases_added"] = aliases;
  return result;
}

// Registers the probed figures itself, or leaves that to register_result if the caller gives one.
// Such a caller also receives the worker and the execution id of the build that gave the figures.
Json probe_and_register(const fs::path& figures_dir, const std::string& script, const std::string& cost,
                        const ProbeOptions& options, const RegisterResult& register_result) {
  ProbeOptions o = options;
  Worker built_worker;
  std::string built_execution;
  bool recorded = false;
  if (register_result) {
    // The caller's callback is copied before on_built is replaced. The wrapper notes the worker
    // first and then passes the call on.
    auto outer = options.on_built;
    o.on_built = [&, outer](const Worker& w, const std::string& id) {
      built_worker = w;
      built_execution = id;
      recorded = true;
      if (outer) outer(w, id);
    };
  }
  Json result = probe(figures_dir, script, o);
  // Without figures there is nothing to register. The error that probe found stays in the result.
  if (!result["stems"].is_array() || result["stems"].empty()) {
    result["registered"] = false;
    return result;
  }
  if (register_result) return register_result(result, recorded ? built_worker : nullptr, built_execution);
  return register_probed(figures_dir, script, result, cost);
}

// ---- Evidence --------------------------------------------------------------------

namespace {

// Refuses absolute, UNC and drive paths, such as /a.py or C:/a.py. A colon in second place is what
// marks a drive.
bool project_relative(const std::string& key) {
  if (key.empty() || key[0] == '/' || key[0] == '\\') return false;
  if (key.size() >= 2 && key[1] == ':') return false;
  return true;
}

}  // namespace

namespace {

// What the capture evidence says about a project, each part asked once and
// only when first needed: the configurations of every script and the
// runtime cache's listing. A scan over many scripts shares one.
class EvidenceView {
 public:
  EvidenceView(const fs::path& figures_dir, CaptureEvidence ev) : dir_(figures_dir), ev_(std::move(ev)) {}

  // captured_in asks this before it calls listing, which uses list_root without a test of its own.
  bool usable() const { return ev_.list_root && ev_.slug && ev_.meta_valid; }
  const CaptureEvidence& evidence() const { return ev_; }

  // The script's executable configuration ids; nothing when the store
  // cannot be read.
  std::optional<std::vector<std::string>> configs(const std::string& script) {
    if (!configs_read_) {
      // Set before the call, so a store that fails once is not asked again for the next script.
      configs_read_ = true;
      if (ev_.configs) {
        try {
          by_script_ = ev_.configs(dir_);
        } catch (const std::exception&) {
          by_script_.reset();  // unreadable configurations: no evidence at all
        }
      } else {
        // Without a configs function there are simply no configurations, and the empty map leaves
        // the run without arguments to be looked up. An unreadable store leaves by_script_ unset
        // instead, and the answer is then nothing.
        by_script_.emplace();
      }
    }
    if (!by_script_) return std::nullopt;
    auto it = by_script_->find(script);
    return it == by_script_->end() ? std::vector<std::string>{} : it->second;
  }

  const std::optional<std::set<std::string>>& listing() {
    if (!listed_) {
      // A separate flag is needed because an empty listing_ can itself be the answer.
      listed_ = true;
      listing_ = ev_.list_root();
    }
    return listing_;
  }

 private:
  fs::path dir_;
  CaptureEvidence ev_;
  bool configs_read_ = false;
  std::optional<std::map<std::string, std::vector<std::string>>> by_script_;
  bool listed_ = false;
  std::optional<std::set<std::string>> listing_;
};

// Finds the stems that have a valid cache entry under some configuration of the script. The second
// value is false only when charge refuses more work; missing configurations, evidence functions or
// listing give an empty answer that counts as complete.
std::pair<std::set<std::string>, bool> captured_in(EvidenceView& view, const fs::path& figures_dir,
                                                   const std::string& script, const std::vector<std::string>& stems,
                                                   const std::optional<std::vector<std::string>>& configs,
                                                   const Charge& charge, bool stop_at_first) {
  std::set<std::string> found;
  std::vector<std::string> wanted;
  for (const auto& s : stems)
    if (!s.empty()) push_unique(wanted, s);
  if (!project_relative(script) || wanted.empty()) return {found, true};
  std::vector<std::string> ids;
  // Ids given by the caller are used as they are and save reading the store.
  if (configs) {
    ids = *configs;
  } else {
    auto known = view.configs(script);
    if (!known) return {found, true};
    ids = std::move(*known);
  }
  if (!view.usable()) return {found, true};
  // One charge is taken before the listing is asked for and one more before each metadata check. A
  // slug that is absent from the listing costs nothing.
  if (charge && !charge()) return {found, false};
  const auto& listing = view.listing();
  if (!listing || listing->empty()) return {found, true};
  const CaptureEvidence& ev = view.evidence();
  // The empty id is the run without arguments, and it is looked up before the configurations.
  std::vector<std::string> variants = {""};
  for (const auto& id : ids) variants.push_back(id);
  for (const auto& stem : wanted) {
    for (const auto& id : variants) {
      auto slug = ev.slug(figures_dir, script, stem, id);
      // A missing slug ends the search for this stem, not just for this configuration.
      if (!slug) break;
      if (!listing->count(*slug)) continue;
      if (charge && !charge()) return {found, false};
      if (ev.meta_valid(*slug)) {
        // One valid capture settles a stem, so its other configurations are not checked. With
        // stop_at_first it settles the whole script.
        found.insert(stem);
        if (stop_at_first) return {found, true};
        break;
      }
    }
  }
  return {found, true};
}

}  // namespace

std::pair<std::set<std::string>, bool> captured_stems(const fs::path& figures_dir, const std::string& script,
                                                      const std::vector<std::string>& stems,
                                                      const std::optional<std::vector<std::string>>& configs,
                                                      const Charge& charge, bool stop_at_first) {
  // The view lives for this one call, so the next call reads the configurations and the listing
  // afresh.
  EvidenceView view(figures_dir, evidence());
  return captured_in(view, figures_dir, script, stems, configs, charge, stop_at_first);
}

bool was_captured(const fs::path& figures_dir, const std::string& script, const std::string& stem) {
  // The nullopt has the configurations read from the store, the null charge sets no limit, and a
  // single hit is enough.
  auto [found, complete] = captured_stems(figures_dir, script, {stem}, std::nullopt, nullptr, true);
  return complete && !found.empty();
}

namespace {

// linked_scan tries them in this order and stops at the first file it finds.
const std::vector<std::string> ARTIFACT_EXTS = {".pdf", ".png", ".svg", ".jpg", ".jpeg", ".eps", ".tif", ".tiff"};

// A project-relative stem: no absolute, drive, UNC, NUL or `..` part.
bool relative_stem(const std::string& stem) {
  // System calls end a file name at NUL, so a stem that contains one would not name the file it
  // seems to name.
  if (stem.empty() || stem.find('\0') != std::string::npos) return false;
  if (stem[0] == '/' || stem[0] == '\\') return false;
  if (stem.size() >= 2 && stem[1] == ':') return false;
  // After this change a\..\b is caught like a/../b. Whole parts are compared, so a name such as
  // a..b passes.
  std::string s = stem;
  std::replace(s.begin(), s.end(), '\\', '/');
  for (const auto& part : core::split(s, '/'))
    if (part == "..") return false;
  return true;
}

}  // namespace

// Decides for each script whether one of its stems has a figure file in the project or a valid
// capture in the cache. Files are looked at first, and captures only for scripts without a file.
// The second value is false when the question stayed open for some script.
std::pair<std::set<std::string>, bool> linked_scan(const fs::path& figures_dir, const Json& stems_by_script,
                                                   const LinkedOptions& options) {
  auto isfile = options.isfile ? options.isfile : scanbudget::no_follow_isfile(figures_dir);
  auto stem_ok = options.stem_ok ? options.stem_ok : relative_stem;
  auto stopped = [&] { return options.stopped && options.stopped(); };
  std::set<std::string> linked;
  bool complete = true;
  if (!stems_by_script.is_object()) return {linked, true};
  EvidenceView view(figures_dir, evidence());
  for (const auto& [script, stems] : stems_by_script.items()) {
    std::vector<std::string> candidates;
    bool is_linked = false, incomplete = false;
    for (const auto& stem : core::json_strings(stems)) {
      // A refused stem is passed over and does not make the scan incomplete.
      if (!stem_ok(stem)) continue;
      if (stopped()) {
        incomplete = true;
        break;
      }
      for (const auto& ext : ARTIFACT_EXTS)
        if (isfile(figures_dir / (stem + ext))) {
          is_linked = true;
          break;
        }
      if (is_linked) break;
      // Asked again because the file checks above take time. A file found just before the stop
      // still counts, since is_linked is tested first.
      if (stopped()) {
        incomplete = true;
        break;
      }
      candidates.push_back(stem);
    }
    // After a stop the candidates are only partly collected, and no capture lookup is started with
    // them.
    if (!is_linked && !incomplete && !candidates.empty()) {
      auto [found, done] = captured_in(view, figures_dir, script, candidates, std::nullopt, options.charge, true);
      // A hit counts even if the lookup was cut short. Only a miss in an unfinished lookup leaves
      // the question open.
      if (!found.empty())
        is_linked = true;
      else if (!done || stopped())
        incomplete = true;
    }
    if (is_linked) linked.insert(script);
    // One open script makes the whole answer incomplete, but the loop still visits the others. The
    // scripts in linked are certain either way.
    if (incomplete) complete = false;
  }
  return {linked, complete};
}

std::set<std::string> linked_scripts(const fs::path& figures_dir, const Json& stems_by_script) {
  return linked_scan(figures_dir, stems_by_script).first;
}

}  // namespace quorvel::probe
