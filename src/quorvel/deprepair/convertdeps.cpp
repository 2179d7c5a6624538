/*
 * Decides whether the packages a conversion script needs may be installed without asking, and runs
 * the install. `ensure` (automatic) and `resolve` (after the user's click) both go through
 * `decide`, which surveys the needs, binds a plan, checks it against the allowlist and the stored
 * consents, and then either returns a card for the user or installs. Planning and installing are
 * reached through a table of functions that `set_joint` puts in place; until then its members
 * throw. Consents live in the AI settings, while the allowlist and the table are process-wide,
 * each behind its own mutex.
 */
#include "quorvel/deprepair/convertdeps.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/locate.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/http/errors.h"
#include "quorvel/workers/interp/workerpython.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorvel::convertdeps {

namespace {


// Guards the two variables below. `allowlist()` hands out a reference that outlives the lock, so
// the reset for tests must not run while another thread still reads the set.
std::mutex g_list_mu;
std::optional<std::set<std::string>> g_list;
std::optional<fs::path> g_list_file;

// Guards the pointer alone. The table behind it is const, and whoever took a copy of the pointer
// keeps that table alive after a replacement.
std::mutex g_joint_mu;
std::shared_ptr<const Joint> g_joint;

[[noreturn]] void missing() {
  throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "联合准备（转换脚本的依赖）");
}

// The lambdas name a return type yet return nothing, which is allowed because `missing()` is
// [[noreturn]] and throws.
Joint missing_joint() {
  Joint j;
  j.plan_for = [](const fs::path&, const std::string&, const std::vector<std::string>&) -> depplan::JointPlan {
    missing();
  };
  j.worker_python = [](const fs::path&, const std::string&) -> pool::ResolvedInterpreter { missing(); };
  j.target_for = [](const fs::path&, const std::string&) -> std::string { missing(); };
  j.create_plan = [](const fs::path&, const std::string&, const std::string&,
                     const std::vector<std::string>&) -> BoundPlan { missing(); };
  j.discard_plan = [](const std::string&) { missing(); };
  j.register_cancel = [](const std::string&) { missing(); };
  j.remove_cancel = [](const std::string&) { missing(); };
  j.cancel = [](const std::string&) -> Json { missing(); };
  j.prepare = [](const std::string&, const std::string&) -> Json { missing(); };
  return j;
}

std::shared_ptr<const Joint> joint() {
  std::lock_guard<std::mutex> g(g_joint_mu);
  if (!g_joint) g_joint = std::make_shared<const Joint>(missing_joint());
  return g_joint;
}

// An absent or wrongly typed section reads as an empty object, so callers can look up keys without
// checking the type first. It is a copy; changes go through `grant` and `revoke`.
Json convert_section() {
  Json ai = config::ai_settings();
  if (!ai.is_object()) return Json::object();
  auto it = ai.find(CONVERT_SECTION);
  return it != ai.end() && it->is_object() ? *it : Json::object();
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Gives the answers their common shape: the same five keys are present, empty where they do not
// apply. `hold` adds "card" to it.
Json result(const std::string& status, const std::vector<std::string>& installed = {},
            const std::vector<std::string>& missing_names = {}, const std::string& reason = "",
            const std::string& code = "") {
  return Json{{"status", status},
              {"installed", strings(installed)},
              {"missing", strings(missing_names)},
              {"reason", reason},
              {"code", code}};
}

// The leading distribution name of a requirement string: optional blanks,
// then a letter or digit followed by letters, digits, ".", "_" and "-".
std::string leading_name(const std::string& requirement) {
  // " numpy[x]>=1.26" gives "numpy": the blank is skipped and the scan stops at "[". "-r list.txt"
  // gives "", because "-" cannot start a name.
  size_t i = 0;
  while (i < requirement.size() && (requirement[i] == ' ' || requirement[i] == '\t')) ++i;
  if (i >= requirement.size() || !std::isalnum(static_cast<unsigned char>(requirement[i]))) return "";
  size_t j = i;
  while (j < requirement.size()) {
    const unsigned char c = static_cast<unsigned char>(requirement[j]);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') break;
    ++j;
  }
  return requirement.substr(i, j - i);
}

// The set sorts the names and merges spellings that normalise alike. A requirement without a
// leading name is left out, so the result can be shorter than the input, or empty.
std::vector<std::string> names_of(const std::vector<std::string>& requirements) {
  std::set<std::string> names;
  for (const auto& r : requirements) {
    std::string n = leading_name(r);
    if (!n.empty()) names.insert(depresolve::normalize_distribution(n));
  }
  return {names.begin(), names.end()};
}

// `reason` is filled only for "skipped"; `names`, `env` and `target` are meaningful only for
// "ready".
struct Survey {
  std::string verdict;  // "none", "skipped" or "ready"
  std::string reason;
  std::vector<std::string> names;
  EnvDescriptor env;
  std::string target;
};

// Plans first and looks for the interpreter only once there is something to install. Failures of
// either step become a "skipped" verdict here instead of reaching `decide`.
Survey survey(const Joint& j, const fs::path& project, const std::string& script,
              const std::vector<std::string>& runtime_modules) {
  Survey s;
  depplan::JointPlan plan;
  try {
    plan = j.plan_for(project, script, runtime_modules);
  } catch (const std::exception& e) {
    log::info(LOGGER, "转换脚本的依赖计划不可用: %s", e.what());
    return {"skipped", SKIP_PLAN_UNAVAILABLE, {}, {}, ""};
  }
  // Has to come before the next test, which would report this status as blocked because it is not
  // STATUS_READY.
  if (plan.status == depplan::STATUS_NOTHING_NEEDED) return {"none", "", {}, {}, ""};
  // One blocked, unknown or not installable item holds back the whole plan: nine installable
  // packages and one unknown still give "skipped", never a partial install.
  if (plan.status != depplan::STATUS_READY || !plan.blocked.empty() || !plan.unknown.empty() ||
      !plan.not_pip_installable.empty())
    return {"skipped", SKIP_PLAN_BLOCKED, {}, {}, ""};
  s.names = names_of(plan.requirements);
  if (s.names.empty()) return {"skipped", SKIP_PLAN_BLOCKED, {}, {}, ""};
  try {
    auto who = j.worker_python(project, script);
    s.env = describe_env(who.python, who.source);
    s.target = j.target_for(project, script);
  } catch (const std::exception& e) {
    log::info(LOGGER, "转换脚本的运行环境不可用: %s", e.what());
    return {"skipped", SKIP_PLAN_UNAVAILABLE, {}, {}, ""};
  }
  s.verdict = "ready";
  return s;
}

// One name outside the allowlist is enough to make the card "uncommon". The user's click has to
// bring `impact_digest` back, since `decide` compares it with the digest of a freshly made plan.
Json make_card(const BoundPlan& plan, const std::vector<std::string>& names, const std::vector<std::string>& outside,
               const EnvDescriptor& env, const std::vector<std::string>& runtime_modules) {
  return Json{{"kind", outside.empty() ? CARD_ASK_ONCE : CARD_UNCOMMON},
              {"packages", strings(names)},
              {"outside_list", strings(outside)},
              {"env", Json{{"kind", env.kind}, {"name", env.name}}},
              {"action", is_direct(env.kind) ? ACTION_INSTALL : ACTION_INSTALL_MANAGED},
              {"impact_digest", plan.impact_digest},
              {"runtime_modules", strings(runtime_modules)},
              {"target", plan.target},
              {"creates_environment", plan.creates_environment},
              {"downloads_python", plan.downloads_python},
              {"download_bytes", plan.download_bytes},
              {"modifies_user_environment", plan.modifies_user_environment}};
}

// The plan is dropped once the card is built, because a click makes a new one and the digest ties
// the two together. If dropping it fails, that is logged and the card still goes out.
Json hold(const Joint& j, const BoundPlan& plan, const std::vector<std::string>& names,
          const std::vector<std::string>& outside, const EnvDescriptor& env,
          const std::vector<std::string>& runtime_modules, const std::string& code) {
  Json card = make_card(plan, names, outside, env, runtime_modules);
  try {
    j.discard_plan(plan.plan_id);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "丢弃转换脚本的依赖计划失败: %s", e.what());
  }
  // The kind is read before the card is moved into the answer on the next line.
  Json out = result(STATUS_HOLD, {}, names, card["kind"].get<std::string>(), code);
  out["card"] = std::move(card);
  return out;
}

bool is_set(const CancelSignal& cancel) { return cancel && cancel->load(); }

// The cancel handle is registered before anything can forward a cancel, and removed only after the
// watcher has been joined, so a late cancel cannot reach a handle that is already gone.
Json install(const Joint& j, const BoundPlan& plan, const std::vector<std::string>& names,
             const std::string& digest, const CancelSignal& cancel) {
  j.register_cancel(plan.plan_id);
  std::atomic<bool> over{false};
  std::thread watcher;
  if (is_set(cancel)) {
    // Already set: passed on before the run, which then stops at its first
    // cancel check without writing anything.
    try {
      j.cancel(plan.plan_id);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "转发取消失败: %s", e.what());
    }
  } else if (cancel) {
    // `j` and `over` are captured by reference, which holds because the thread is joined before
    // this function returns; the signal and the plan id are copied.
    watcher = std::thread([&j, &over, cancel, id = plan.plan_id] {
      // Linux takes at most 15 characters here and this name has exactly 15; a longer one would be
      // refused and the thread would keep its old name.
      pthread_setname_np(pthread_self(), "convertdeps-can");
      while (!over.load()) {
        if (cancel->load()) {
          try {
            j.cancel(id);
          } catch (const std::exception& e) {
            log::warning(LOGGER, "转发取消失败: %s", e.what());
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::string outcome;  // done, cancelled or failed
  std::string code;
  // Exceptions are turned into an outcome here because the watcher may still be running, and
  // destroying a joinable std::thread ends the process.
  try {
    Json r = j.prepare(plan.plan_id, digest);
    if (r.is_object() && r.value("ok", false) == true) {
      outcome = "done";
    } else {
      code = r.is_object() ? core::json_str(r, "code") : "";
      outcome = code == "dependency_install_cancelled" ? "cancelled" : "failed";
    }
  } catch (const Error& e) {
    outcome = e.code() == "dependency_install_cancelled" ? "cancelled" : "failed";
    code = e.code();
  } catch (const std::exception& e) {
    log::warning(LOGGER, "自动安装执行失败: %s", e.what());
    outcome = "failed";
    code = "dependency_install_failed";
  }
  over.store(true);
  if (watcher.joinable()) {
    // The watcher sleeps in 50 ms slices, so it ends well within 2 s.
    watcher.join();
  }
  try {
    j.remove_cancel(plan.plan_id);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "移除取消句柄失败: %s", e.what());
  }
  // Success is tested first, so a cancel that arrives after the install has finished still reports
  // "installed". A run that failed while the signal was set counts as cancelled, whatever its own
  // error code was.
  if (outcome == "done") return result(STATUS_INSTALLED, names);
  if (outcome == "cancelled" || is_set(cancel))
    return result(STATUS_CANCELLED, {}, names, "", "dependency_install_cancelled");
  return result(STATUS_FAILED, {}, names, "", code.empty() ? "dependency_install_failed" : code);
}

// `click` marks the path after the user's confirmation. It ignores the automatic-install switch
// but demands a matching digest; the automatic path demands consent and listed packages instead.
Json decide(const fs::path& project, const std::string& script, const std::optional<std::string>& digest,
            bool click, const CancelSignal& cancel, const std::vector<std::string>& runtime_modules) {
  if (!click && !enabled()) return result(STATUS_SKIPPED, {}, {}, SKIP_DISABLED);
  // `jp` keeps this table alive through the whole decision, even if `set_joint` replaces it
  // midway.
  auto jp = joint();
  const Joint& j = *jp;
  Survey s = survey(j, project, script, runtime_modules);
  if (s.verdict == "none") return result(STATUS_NONE);
  if (s.verdict == "skipped") return result(STATUS_SKIPPED, {}, {}, s.reason);
  const bool builtin = s.env.kind == KIND_BUILTIN || s.env.kind == KIND_SYSTEM;

  BoundPlan plan;
  try {
    plan = j.create_plan(project, script, s.target, runtime_modules);
  } catch (const Error& e) {
    return result(STATUS_SKIPPED, {}, s.names, SKIP_PLAN_REFUSED, e.code());
  } catch (const std::exception& e) {
    log::info(LOGGER, "转换脚本的依赖计划被拒: %s", e.what());
    return result(STATUS_SKIPPED, {}, s.names, SKIP_PLAN_REFUSED, "dependency_install_failed");
  }
  // Taken from the bound plan, not from the survey, since this is the plan that would be installed
  // and so the one to check against the allowlist.
  const std::vector<std::string> names = names_of(plan.requirements);
  std::vector<std::string> outside;
  for (const auto& n : names)
    if (!in_allowlist(n)) outside.push_back(n);

  if (click) {
    // The plan is new on each call, so an equal digest ties the click to the impact shown on the
    // card. An absent, empty or different digest gives a new card instead of an install.
    if (!digest || digest->empty() || *digest != plan.impact_digest)
      return hold(j, plan, names, outside, s.env, runtime_modules, "dependency_impact_changed");
    // A click is remembered only if the packages are all listed and the environment is of a kind
    // that stores consent. Confirming numpy plus one unlisted package installs both, but the
    // environment is asked about again next time. Consent is stored before the install, so it
    // stays even if that fails.
    if (!builtin && s.env.kind != KIND_MANAGED && outside.empty() && !has_consent(s.env.key)) grant(s.env);
    return install(j, plan, names, *digest, cancel);
  }
  const bool ok_env = consented(s.env);
  // A managed environment needs no consent, yet its first creation does ask: listed packages with
  // `creates_environment` true give a card, and with false they are installed. Downloading a
  // Python asks for any kind.
  const bool needs_user = !outside.empty() || !ok_env || plan.downloads_python ||
                          (s.env.kind == KIND_MANAGED && plan.creates_environment);
  if (needs_user) return hold(j, plan, names, outside, s.env, runtime_modules, "");
  return install(j, plan, names, plan.impact_digest, cancel);
}

bool name_is_generic(const std::string& name) {
  const std::string l = core::to_lower_ascii(name);
  return l == "env" || l == "venv" || l == ".env" || l == ".venv";
}

// Works on the path text alone and does not follow links. A venv's python is often a link to the
// system one, and following it would make the venv look like a system interpreter.
// "/p/.venv/bin/../bin/python" becomes "/p/.venv/bin/python".
fs::path absolute_of(const std::string& python) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(python), ec);
  return (ec ? fs::path(python) : p).lexically_normal();
}

// Looks for the marker file of PEP 668 in the Windows layout (Lib) and in the lib/python3* folders
// of the POSIX one. A lib folder that is absent or cannot be listed counts as having no marker.
bool has_pep668_marker(const fs::path& prefix) {
  std::error_code ec;
  if (fs::is_regular_file(prefix / "Lib" / "EXTERNALLY-MANAGED", ec)) return true;
  fs::directory_iterator it(prefix / "lib", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!core::starts_with(n, "python3")) continue;
    // A separate error code, because `ec` steers the loop and a failed look into one folder must
    // not end the search.
    std::error_code ec2;
    if (fs::is_regular_file(it->path() / "EXTERNALLY-MANAGED", ec2)) return true;
  }
  return false;
}

}  // namespace

// Only the exact value "1" in the variable, or a real boolean false in the settings, switches this
// off. A "0" in the variable, the string "false" in the settings, or settings that fail to load
// leave it on.
bool enabled() {
  if (core::env_get(SWITCH_ENV).value_or("") == "1") return false;
  try {
    Json c = convert_section();
    auto it = c.find("auto_install");
    return !(it != c.end() && it->is_boolean() && it->get<bool>() == false);
  } catch (const std::exception&) {
    return true;
  }
}

// The file adds to the built-in seeds and never replaces them. If it cannot be read, the seeds
// alone are kept as the list until a reset; if it is not UTF-8, the throw comes before anything is
// stored, so the next call tries again. Seeds go in as written and must already be in normalised
// form, because lookups normalise the name.
const std::set<std::string>& allowlist() {
  std::lock_guard<std::mutex> g(g_list_mu);
  if (g_list) return *g_list;
  std::set<std::string> out;
  for (const char* s : SEED_DISTRIBUTIONS) out.insert(s);
  const fs::path file = g_list_file.value_or(fs::path(locate::shipped_resource(ALLOWLIST_FILE)));
  std::optional<std::string> text = atomicio::try_read_file(file);
  if (!text) {
    log::warning(LOGGER, "自动安装名单文件读不到，退回内置的 14 个科学计算包");
  } else {
    if (!core::is_utf8(*text)) throw Error("allowlist_unreadable", "自动安装名单文件不是 UTF-8", 500);
    for (std::string_view raw : core::py_splitlines(*text)) {
      // "numpy  # arrays" leaves "numpy". Without a "#", `find` gives npos and the whole line is
      // kept.
      std::string line(raw.substr(0, raw.find('#')));
      line = core::trim(line);
      if (!line.empty()) out.insert(depresolve::normalize_distribution(line));
    }
  }
  g_list = std::move(out);
  return *g_list;
}

void reset_allowlist_for_tests(const std::optional<fs::path>& file) {
  std::lock_guard<std::mutex> g(g_list_mu);
  g_list.reset();
  g_list_file = file;
}

bool in_allowlist(const std::string& distribution) {
  return allowlist().count(depresolve::normalize_distribution(distribution)) > 0;
}

// Depends on the path text alone: two spellings that normalise to the same path share a key, while
// a moved environment gets a new key and has to be consented to again.
std::string env_key(const std::string& python) {
  return core::sha256_hex(absolute_of(python).string()).substr(0, 16);
}

// "/p/.venv/bin/python" gives "/p/.venv". Where python sits directly in its root folder, as in a
// Windows install, that folder itself is the prefix.
fs::path prefix_of(const std::string& python) {
  fs::path dir = absolute_of(python).parent_path();
  const std::string n = core::to_lower_ascii(dir.filename().string());
  if ((n == "bin" || n == "scripts") && dir.has_parent_path()) return dir.parent_path();
  return dir;
}

// The path is lower-cased first, so the prefixes must be written in lower case.
// "/usr/local/bin/python3" matches none of them and is judged by the marker file alone.
bool is_system_interpreter(const std::string& python) {
  const std::string p = core::to_lower_ascii(absolute_of(python).generic_string());
  for (const char* root : {"/usr/bin/", "/bin/", "/system/", "/library/developer/commandlinetools/",
                           "/applications/xcode.app/"})
    if (core::starts_with(p, root)) return true;
  return has_pep668_marker(prefix_of(python));
}

// The order of the tests matters: a known source settles the kind first, then a match with the
// bundled interpreter, then the system test, and only what remains is examined for conda.
EnvDescriptor describe_env(const std::string& python, const std::string& source) {
  EnvDescriptor d;
  d.key = env_key(python);
  const fs::path prefix = prefix_of(python);
  std::string name = prefix.filename().string();
  // "/work/report/.venv" becomes "report/.venv", since ".venv" alone would not tell the user which
  // environment is meant.
  if (name_is_generic(name) && prefix.has_parent_path() && !prefix.parent_path().filename().empty())
    name = prefix.parent_path().filename().string() + "/" + name;
  if (source == workerpython::SOURCE_PROJECT_VENV) {
    d.kind = KIND_PROJECT_VENV;
  } else if (source == workerpython::SOURCE_MANAGED_PROJECT_ENV) {
    d.kind = KIND_MANAGED;
  } else if (source == workerpython::SOURCE_BUNDLED || source == workerpython::SOURCE_CURRENT_PROCESS ||
             source == workerpython::SOURCE_MANAGED_VENV) {
    d.kind = KIND_BUILTIN;
  } else if (auto bundled = runtime::bundled_python(); bundled && workerpython::same_python(python, *bundled)) {
    d.kind = KIND_BUILTIN;
  } else if (is_system_interpreter(python)) {
    d.kind = KIND_SYSTEM;
  } else {
    std::error_code ec;
    if (fs::is_directory(prefix / "conda-meta", ec)) {
      d.kind = KIND_CONDA;
      // A prefix of "/opt/conda/envs/ml" is named "ml"; "/opt/conda" itself is named "base".
      name = prefix.parent_path().filename() == "envs" ? prefix.filename().string() : "base";
    } else {
      d.kind = KIND_OTHER;
    }
  }
  // The name is empty when the prefix is the root folder, as for "/bin/python".
  d.name = name.empty() ? "python" : name;
  return d;
}

bool is_direct(const std::string& kind) { return kind == KIND_PROJECT_VENV || kind == KIND_MANAGED; }

// The fixed kinds are settled before the settings are read, so an entry stored under the key of a
// built-in or system interpreter has no effect.
bool consented(const EnvDescriptor& env) {
  if (env.kind == KIND_MANAGED) return true;
  if (env.kind == KIND_BUILTIN || env.kind == KIND_SYSTEM) return false;
  return has_consent(env.key);
}

Json consented_envs() {
  Json c = convert_section();
  Json out = Json::array();
  auto it = c.find(CONSENT_KEY);
  if (it == c.end() || !it->is_object()) return out;
  std::vector<Json> rows;
  // Entries that are not objects are skipped, and a missing or wrongly typed kind or name reads as
  // "".
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_object()) continue;
    rows.push_back(Json{{"key", e.key()},
                        {"kind", e->contains("kind") && (*e)["kind"].is_string() ? (*e)["kind"] : Json("")},
                        {"name", e->contains("name") && (*e)["name"].is_string() ? (*e)["name"] : Json("")}});
  }
  // The key breaks ties, so two environments with the same name keep a steady order.
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const std::string an = a["name"], bn = b["name"];
    if (an != bn) return an < bn;
    return a["key"].get<std::string>() < b["key"].get<std::string>();
  });
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// Goes through the filtered list, so a stored entry that is not an object does not count as
// consent.
bool has_consent(const std::string& key) {
  for (const auto& e : consented_envs())
    if (e["key"] == key) return true;
  return false;
}

// Builds on the settings passed to the callback and keeps the other keys of the section; a second
// grant for the same key overwrites its kind and name.
void grant(const EnvDescriptor& env) {
  config::update_ai_settings([&](Json ai) {
    Json convert = ai.is_object() && ai.contains(CONVERT_SECTION) && ai[CONVERT_SECTION].is_object()
                       ? ai[CONVERT_SECTION]
                       : Json::object();
    if (!convert.contains(CONSENT_KEY) || !convert[CONSENT_KEY].is_object()) convert[CONSENT_KEY] = Json::object();
    convert[CONSENT_KEY][env.key] = Json{{"kind", env.kind}, {"name", env.name}};
    return Json{{CONVERT_SECTION, convert}};
  });
}

// Returns whether an entry was there. The flag is set inside the callback, just before the erase,
// and an empty object is handed back when there is nothing to remove. The consent map goes away
// with its last entry, which readers treat the same as an empty one.
bool revoke(const std::string& key) {
  bool existed = false;
  config::update_ai_settings([&](Json ai) {
    if (!ai.is_object() || !ai.contains(CONVERT_SECTION) || !ai[CONVERT_SECTION].is_object()) return Json::object();
    Json convert = ai[CONVERT_SECTION];
    auto it = convert.find(CONSENT_KEY);
    if (it == convert.end() || !it->is_object() || !it->contains(key)) return Json::object();
    existed = true;
    it->erase(key);
    if (it->empty()) convert.erase(CONSENT_KEY);
    return Json{{CONVERT_SECTION, convert}};
  });
  return existed;
}

// The gaps are filled before the lock is taken and the table is then swapped as a whole, so
// readers see the old one or the new one, never a mixture. Setting a default-made Joint brings
// back the throwing state.
void set_joint(Joint j) {
  // A member left empty answers the missing piece, never success.
  Joint m = missing_joint();
  if (!j.plan_for) j.plan_for = m.plan_for;
  if (!j.worker_python) j.worker_python = m.worker_python;
  if (!j.target_for) j.target_for = m.target_for;
  if (!j.create_plan) j.create_plan = m.create_plan;
  if (!j.discard_plan) j.discard_plan = m.discard_plan;
  if (!j.register_cancel) j.register_cancel = m.register_cancel;
  if (!j.remove_cancel) j.remove_cancel = m.remove_cancel;
  if (!j.cancel) j.cancel = m.cancel;
  if (!j.prepare) j.prepare = m.prepare;
  std::lock_guard<std::mutex> g(g_joint_mu);
  g_joint = std::make_shared<const Joint>(std::move(j));
}

// The thread-local pointer keeps the returned table alive. The reference holds until the same
// thread calls this again after a replacement, so it should not be stored or passed to another
// thread.
const Joint& installed_joint() {
  static thread_local std::shared_ptr<const Joint> keep;
  keep = joint();
  return *keep;
}

Json ensure(const fs::path& project, const std::string& script, const CancelSignal& cancel,
            const std::vector<std::string>& runtime_modules) {
  try {
    return decide(project, script, std::nullopt, false, cancel, runtime_modules);
  } catch (const std::exception& e) {
    // Nobody asked for this run, so an unexpected error is reported as a skip and not as a failed
    // install.
    log::warning(LOGGER, "自动安装决定失败: %s", e.what());
    return result(STATUS_SKIPPED, {}, {}, SKIP_PLAN_UNAVAILABLE);
  }
}

Json resolve(const fs::path& project, const std::string& script, const std::optional<std::string>& digest,
             const CancelSignal& cancel, const std::vector<std::string>& runtime_modules) {
  try {
    return decide(project, script, digest, true, cancel, runtime_modules);
  } catch (const std::exception& e) {
    // Here the user has confirmed and expects an outcome, so the same kind of error is reported as
    // a failure.
    log::warning(LOGGER, "自动安装（用户确认后）失败: %s", e.what());
    return result(STATUS_FAILED, {}, {}, "", "dependency_install_failed");
  }
}

}  // namespace quorvel::convertdeps
