/*
 * Decides in which folder a project's scripts run and whether they may write there. A valid stored
 * mode wins; without one, the registered interpreter probe may imply project mode, and otherwise
 * the sandbox applies. For undecided projects decision_for weighs the evidence about the script's
 * data reads, and resolve_mode turns an open question into a ConfirmationRequired error whose
 * payload lists the choices. An answer is stored through set_mode, after which the evidence is no
 * longer consulted. probe_hint builds the same kind of payload from lookups observed in a run.
 */
#include "quorvel/workers/runs/workdir.h"

#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/workers/runs/databinding.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quorvel::workdir {

namespace fs = std::filesystem;

const std::vector<std::string> MODES = {MODE_SANDBOX, MODE_PROJECT, MODE_PROJECT_ROOT};
// The modes for which grant_for reports write access to the working directory.
const std::vector<std::string> GRANTING_MODES = {MODE_PROJECT, MODE_PROJECT_ROOT};

namespace {

struct Reason {
  const char* reason;
  const char* message;
};
// Keyed by the evidence verdict. The `project_root` entry must stay, as confirmation_payload falls
// back to it for a verdict not listed here.
const std::map<std::string, Reason> REASONS = {
    {"project_root",
     {"project_root_evidence", "脚本读的数据只有在项目根目录下才找得到，请先选择它的运行目录"}},
    {"ambiguous", {"ambiguous_data", "脚本目录与项目根目录各有一份同名数据且内容不同，请先选择它的运行目录"}},
    {"script_parent",
     {"script_dir_evidence",
      "脚本在当前目录里查找数据文件（glob / listdir / exists），在沙盒里找不到，请先选择它的运行目录"}},
};

// A function-local static is built on first use, so a probe can be registered even while other
// files' globals are being initialised.
std::mutex& probe_mu() {
  static std::mutex m;
  return m;
}
// Takes no lock itself: callers hold probe_mu while they touch the returned reference.
std::function<bool(const std::string&)>& probe_fn() {
  static std::function<bool(const std::string&)> f;
  return f;
}

// The stored object (possibly invalid), or null.
Json stored(const std::string& figures_dir) {
  Json s = config::project_settings(figures_dir);
  auto it = s.find(SETTINGS_KEY);
  return it != s.end() && it->is_object() ? *it : Json(nullptr);
}

// A mode string outside MODES counts as no decision, so a damaged setting falls back to the
// default instead of being passed on.
bool valid_mode(const Json& st) {
  return st.is_object() && st.contains("mode") && st["mode"].is_string() &&
         core::contains(MODES, st["mode"].get<std::string>());
}

std::string rel_script(const std::string& script) { return figcapture::normalize_relative_script(Json(script)); }

Json sorted_keys(const Json& obj) {
  std::vector<std::string> keys;
  if (obj.is_object())
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json a = Json::array();
  for (auto& k : keys) a.push_back(k);
  return a;
}

// Yields a shared null for a missing key or a non-object, so calls can be nested without checks:
// at(at(c, "probes"), "found") is null when either level is absent. The result refers into `j`, so
// `j` must outlive it. The contains test is needed because indexing a const object with an absent
// key is undefined.
const Json& at(const Json& j, const char* key) {
  static const Json null_json;
  return j.is_object() && j.contains(key) ? j[key] : null_json;
}

}  // namespace

// The base class is initialised before payload_, so the message is read from the payload before it
// is moved away. A missing, empty or non-string message gives the default text.
ConfirmationRequired::ConfirmationRequired(Json payload)
    : Error(ERROR_CONFIRMATION_REQUIRED,
            payload.is_object() && payload.contains("message") && payload["message"].is_string() &&
                    !payload["message"].get<std::string>().empty()
                ? payload["message"].get<std::string>()
                : std::string(DEFAULT_MESSAGE),
            409),
      payload_(std::move(payload)) {}

// Replaces the previous probe; an empty function switches the implication off.
void register_user_interpreter_probe(std::function<bool(const std::string&)> probe) {
  std::lock_guard<std::mutex> g(probe_mu());
  probe_fn() = std::move(probe);
}

std::function<bool(const std::string&)> installed_user_interpreter_probe() {
  std::lock_guard<std::mutex> g(probe_mu());
  return probe_fn();
}

bool decided(const std::string& figures_dir) { return valid_mode(stored(figures_dir)); }

// Holds only while nothing valid is stored: a user's explicit choice, the sandbox included, beats
// what the interpreter suggests.
std::optional<std::string> implied_by(const std::string& figures_dir) {
  if (decided(figures_dir)) return std::nullopt;
  std::function<bool(const std::string&)> probe;
  {
    std::lock_guard<std::mutex> g(probe_mu());
    // Copied so that the probe runs without the mutex; a probe that is slow or calls back into
    // this module then blocks nobody here.
    probe = probe_fn();
  }
  if (probe && probe(figures_dir)) return std::string(IMPLIED_BY_USER_INTERPRETER);
  return std::nullopt;
}

std::string default_mode(const std::string& figures_dir) {
  return implied_by(figures_dir) ? MODE_PROJECT : MODE_SANDBOX;
}

std::string mode_for(const std::string& figures_dir) {
  Json st = stored(figures_dir);
  if (valid_mode(st)) return st["mode"].get<std::string>();
  return default_mode(figures_dir);
}

// Stores a decision and returns the resulting state. An unknown mode throws before the
// configuration is touched.
Json set_mode(const std::string& figures_dir, const std::string& mode) {
  if (!core::contains(MODES, mode))
    throw std::invalid_argument("workdir mode 非法: '" + mode + "'（可选: sandbox, project, project_root）");
  const std::string key = config::normal_path(figures_dir);
  config::transaction([&](Json& cfg) {
    // Values of the wrong type are replaced by objects here and below, since indexing a string or
    // number by key would throw.
    if (!cfg["projects"].is_object()) cfg["projects"] = Json::object();
    Json& project = cfg["projects"][key];
    if (!project.is_object()) project = Json::object();
    const Json old = project.contains(SETTINGS_KEY) ? project[SETTINGS_KEY] : Json(nullptr);
    const double now = core::now_seconds();
    Json next = Json::object();
    next["mode"] = mode;
    if (mode == MODE_SANDBOX) {
      // The new object starts empty, so choosing the sandbox also drops an earlier grant; going
      // back to a project mode later gets a fresh time.
      next[DECIDED_KEY] = now;
    } else {
      const Json& kept = at(old, GRANT_KEY);
      // Choosing the same mode again keeps its grant time. Granted project mode at 100, project
      // again at 200 stays 100, but project_root at 300 is a new grant with 300.
      next[GRANT_KEY] = at(old, "mode") == mode && kept.is_number() && !kept.is_boolean() ? kept : Json(now);
    }
    project[SETTINGS_KEY] = next;
  });
  // Read after the transaction has ended, as state loads the settings again.
  return state(figures_dir);
}

// A null entry reads as no decision, so the default mode applies again.
void forget(const std::string& figures_dir) { config::set_project_settings(figures_dir, Json{{SETTINGS_KEY, nullptr}}); }

// Tells a stored grant from an implied one. An implied project mode is granted with `decided`
// false and no time, as nobody confirmed it; a stored sandbox is decided but not granted.
Json grant_for(const std::string& figures_dir) {
  const Json st = stored(figures_dir);
  const bool valid = valid_mode(st);
  std::string mode = valid ? st["mode"].get<std::string>() : "";
  std::optional<std::string> implied;
  if (!valid) {
    implied = implied_by(figures_dir);
    if (implied) mode = MODE_PROJECT;
  }
  const bool granted = core::contains(GRANTING_MODES, mode);
  Json granted_at = nullptr;
  if (granted && valid && !implied) {
    const Json& g = at(st, GRANT_KEY);
    if (g.is_number()) granted_at = g;
  }
  Json cwd_write = Json::object();
  cwd_write["granted"] = granted;
  cwd_write["granted_at"] = granted_at;
  cwd_write["mode"] = granted ? Json(mode) : Json(nullptr);
  Json out = Json::object();
  out["cwd_write"] = cwd_write;
  out["decided"] = valid;
  out["implied_by"] = implied ? Json(*implied) : Json(nullptr);
  return out;
}

Json state(const std::string& figures_dir) {
  Json g = grant_for(figures_dir);
  Json out = Json::object();
  out["mode"] = mode_for(figures_dir);
  out["modes"] = MODES;
  out["decided"] = g["decided"];
  out["implied_by"] = g["implied_by"];
  out["grant"] = g;
  return out;
}

// Turns evidence into the question shown to the user. Missing or mistyped evidence parts become
// empty lists, so the payload keeps its shape whatever comes in.
Json confirmation_payload(const std::string& script, const Json& evidence) {
  const std::string verdict = core::json_str(evidence, "verdict");
  auto r = REASONS.find(verdict);
  const Reason& reason = r != REASONS.end() ? r->second : REASONS.at("project_root");
  // Ambiguous data gets no recommendation: both folders hold a candidate with different content,
  // and only the user can tell which is meant.
  Json recommended = verdict == "project_root"    ? Json(MODE_PROJECT_ROOT)
                     : verdict == "script_parent" ? Json(MODE_PROJECT)
                                                  : Json(nullptr);
  const Json& cands = at(evidence, "candidates");
  // Lists file names in sorted order and, if asked, appends the targets of directory lookups that
  // hit.
  auto found_of = [&](const char* cand, bool with_probes) {
    const Json& c = at(cands, cand);
    Json list = sorted_keys(at(c, "found"));
    if (with_probes) {
      const Json& pf = at(at(c, "probes"), "found");
      if (pf.is_array())
        for (const auto& t : pf) list.push_back(t);
    }
    return list;
  };
  auto option = [&](const char* mode, const char* origin, const char* write_mode, Json found) {
    Json o = Json::object();
    o["mode"] = mode;
    o["cwd_origin"] = origin;
    o["write_mode"] = write_mode;
    o["found"] = std::move(found);
    o["recommended"] = recommended.is_string() && recommended.get<std::string>() == mode;
    return o;
  };
  Json options = Json::array();
  options.push_back(option(MODE_PROJECT_ROOT, "project.root", "project_dir",
                           found_of(databinding::CANDIDATE_PROJECT_ROOT, true)));
  options.push_back(option(MODE_PROJECT, "script.parent", "project_dir",
                           found_of(databinding::CANDIDATE_SCRIPT_PARENT, true)));
  // Leaves the probes out: files read by name are listed for the sandbox too, but folder lookups
  // do not find their data there.
  Json sandbox = option(MODE_SANDBOX, "sandbox", "sandboxed", found_of(databinding::CANDIDATE_SCRIPT_PARENT, false));
  sandbox["recommended"] = false;
  options.push_back(sandbox);
  std::string s = script;
  std::replace(s.begin(), s.end(), '\\', '/');
  Json out = Json::object();
  out["kind"] = "workdir";
  out["code"] = ERROR_CONFIRMATION_REQUIRED;
  out["script"] = s;
  out["reason"] = reason.reason;
  out["recommended"] = recommended;
  out["options"] = options;
  out["conflicts"] = at(evidence, "conflicts").is_array() ? at(evidence, "conflicts") : Json::array();
  out["reads"] = at(evidence, "reads").is_array() ? at(evidence, "reads") : Json::array();
  out["probes"] = at(evidence, "probes").is_array() ? at(evidence, "probes") : Json::array();
  out["message"] = reason.message;
  // A template for the client: the placeholder stands for the `mode` of the option the user picks.
  out["answer"] = Json{{"http", "PATCH /api/engine/workdir"}, {"body", {{"mode", "<options[*].mode>"}}}};
  return out;
}

// A decided project returns early, so its script is not scanned for evidence. Both branches fill
// the same keys, and callers can read any of them without testing `decided`.
Json decision_for(const std::string& figures_dir, const std::string& script) {
  Json out = Json::object();
  if (decided(figures_dir)) {
    out["mode"] = mode_for(figures_dir);
    out["decided"] = true;
    out["needs_confirmation"] = false;
    out["evidence"] = nullptr;
    out["confirmation"] = nullptr;
    return out;
  }
  const std::string rel = rel_script(script);
  Json ev = databinding::evidence(fs::path(figures_dir) / rel, figures_dir);
  const std::string dm = default_mode(figures_dir);
  const std::string verdict = core::json_str(ev, "verdict");
  bool needs = verdict == "project_root" || verdict == "ambiguous" || verdict == "script_parent";
  // Implied project mode already runs in the script's folder, which is just what this verdict asks
  // for. The other two verdicts still need an answer, since that folder may be the wrong one.
  if (dm == MODE_PROJECT && verdict == "script_parent") needs = false;
  out["mode"] = dm;
  out["decided"] = false;
  out["needs_confirmation"] = needs;
  out["confirmation"] = needs ? confirmation_payload(rel, ev) : Json(nullptr);
  // Moved last, because confirmation_payload still reads it on the line before.
  out["evidence"] = std::move(ev);
  return out;
}

// The gate before a run: it either returns a usable mode or throws with the question attached.
std::string resolve_mode(const std::string& figures_dir, const std::string& script) {
  Json d = decision_for(figures_dir, script);
  if (d["needs_confirmation"].get<bool>()) throw ConfirmationRequired(d["confirmation"]);
  return d["mode"].get<std::string>();
}

// Applies to a sandbox the user chose as well as to the default one, unlike decision_for, which
// asks nothing once a mode is stored.
std::optional<Json> probe_hint(const std::string& figures_dir, const std::string& script, const Json& observed,
                               const std::optional<std::set<std::string>>& kinds) {
  if (!observed.is_array() || observed.empty()) return std::nullopt;
  if (mode_for(figures_dir) != MODE_SANDBOX) return std::nullopt;
  const std::string rel = rel_script(script);
  const fs::path script_abs = (fs::absolute(figures_dir) / rel).lexically_normal();
  if (!envpaths::contained_path(figures_dir, script_abs)) return std::nullopt;
  // One budget serves all items, so a long list cannot multiply the scanning.
  databinding::ScanBudget budget;
  Json found = Json::array();
  size_t n = 0;
  for (const auto& item : observed) {
    // Counts skipped items too, which bounds the work done rather than the number of hits.
    if (n++ >= HINT_ITEMS) break;
    if (!item.is_object()) continue;
    const std::string kind = core::json_str(item, "kind");
    if (kind != "dir" && kind != "glob" && kind != "path") continue;
    if (kinds && !kinds->count(kind)) continue;
    if (!item.contains("target") || !item["target"].is_string()) continue;
    const std::string target = item["target"].get<std::string>();
    // Measured in code points, so a Chinese path gets as many characters as an ASCII one.
    if (target.empty() || core::utf8_code_points(target) > HINT_TARGET_CHARS) continue;
    // Only the fields that describe the lookup are copied, so two observations that differ
    // elsewhere compare equal below and are listed once.
    Json t = Json{{"kind", kind}, {"target", target}};
    for (const char* k : {"recursive", "hidden"})
      if (item.contains(k)) t[k] = item[k];
    try {
      if (databinding::probe_hit(t, script_abs.parent_path(), figures_dir, budget) != "found") continue;
    } catch (const std::exception&) {
      // A lookup that cannot be checked costs its own entry, not the whole hint.
      continue;
    }
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  if (found.empty()) return std::nullopt;
  // Shaped like databinding's evidence so that confirmation_payload can be reused. The fixed
  // verdict makes it recommend project mode, with the hits listed under that option and none under
  // the project root.
  Json ev = Json::object();
  ev["reads"] = Json::array();
  ev["probes"] = found;
  ev["verdict"] = "script_parent";
  ev["conflicts"] = Json::array();
  ev["candidates"] = Json{{databinding::CANDIDATE_SCRIPT_PARENT, {{"found", Json::object()}, {"probes", {{"found", found}}}}},
                          {databinding::CANDIDATE_PROJECT_ROOT, {{"found", Json::object()}, {"probes", {{"found", Json::array()}}}}}};
  Json p = confirmation_payload(rel, ev);
  // Marks a question that came from an observed run; payloads from decision_for carry no `source`.
  p["source"] = "runtime";
  return p;
}

}  // namespace quorvel::workdir
