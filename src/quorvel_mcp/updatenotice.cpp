/*
 * Answers from the cache on the calling thread and refreshes it on a detached one. Each question
 * runs DRIVER in a new Python child, in "info" mode to read the cache or in "refresh" mode to ask
 * the network. One process-wide State carries the script location, the last refresh result and the
 * delivery flag between calls. Its mutex is held for the lookup and the bookkeeping but released
 * while a child runs, so a slow child does not hold up another caller at the lock.
 */
#include "quorvel_mcp/updatenotice.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/locate.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/maker/updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quorvel::mcp::updatenotice {

namespace fs = std::filesystem;

namespace {

// Loads the two skill scripts as modules of their own and answers one
// question as a JSON line.
const char* const DRIVER = R"PY(
import importlib.util, json, os, sys
folder, mode, version, latest = sys.argv[1:5]
def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(folder, file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
handoff = load("quorvel_mcp_skill_handoff", "handoff.py")
update = load("quorvel_mcp_update_check", "update_check.py")
update._config_dir = handoff.config_dir()
if mode == "refresh":
    out = {"result": update.check(version, update.fetch_with_mirror)}
else:
    cached = update.check(version, allow_network=False)
    out = {"cached": cached, "current_version": update.current_version(),
           "refresh_due": bool(update.refresh_due()), "retry_interval": float(update.RETRY_INTERVAL),
           "latest_is_newer": update.is_newer(latest, (cached or {}).get("latest_version")) if latest else None}
sys.stdout.write(json.dumps(out))
)PY";

// `lock` guards every field but `refreshing`, which is atomic because the refresh thread clears it
// after dropping the lock. `folder` and `python` are set together, so testing one of them is
// enough.
struct State {
  std::mutex lock;
  bool located = false;
  std::optional<std::string> folder, python;  // nothing: no notice in this process
  // The last successful refresh in this process; a failed one leaves it as it was.
  std::optional<Json> latest;
  // Taken when a refresh starts, not when it ends, so a failed refresh also waits out the retry
  // interval.
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::atomic<bool> refreshing{false};
  bool delivered = false;
};

State& state() {
  static State* s = new State();  // outlives the refresh thread at exit
  return *s;
}

// Gives nothing when the child does not start, times out, exits non-zero (as an uncaught Python
// exception does) or prints anything but a JSON object. `latest` is passed even when empty,
// because DRIVER unpacks exactly four arguments.
std::optional<Json> run_driver(const std::string& python, const std::string& folder, const std::string& mode,
                               const std::string& version, const std::string& latest, int timeout_s) {
  core::SpawnOptions o;
  // -I keeps PYTHON* variables, the user's site-packages and the working folder out of the child's
  // imports.
  o.argv = {python, "-I", "-c", DRIVER, folder, mode, version, latest};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(timeout_s));
  if (!r.started || r.timed_out || r.status != 0) return std::nullopt;
  auto v = core::try_parse_json(r.out);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Call with the lock held. `located` is set before the search, so a missing script or Python is
// not looked for again and means no notice until the state is reset.
void locate_once(State& s) {
  if (s.located) return;
  s.located = true;
  fs::path script = locate::shipped_resource("skills/quorvel-figure/scripts/update_check.py");
  std::error_code ec;
  if (!fs::is_regular_file(script, ec) || !fs::is_regular_file(script.parent_path() / "handoff.py", ec)) return;
  auto py = runtime::bundled_python();
  if (!py) return;
  s.folder = script.parent_path().string();
  s.python = *py;
}

// If the working folder cannot be read the path is empty, and how_started_in then skips the
// plug-in test.
std::optional<std::string> how_started() {
  std::error_code ec;
  return how_started_in(fs::current_path(ec).string());
}

// Any non-blank value of the variable turns the network off, even "0". In the settings only an
// explicit false does; a missing or non-boolean auto_check, or settings that fail to load, count
// as allowed. A cached notice is still shown either way.
bool network_allowed() {
  if (auto v = core::env_get("QUORVEL_NO_UPDATE_CHECK"); v && !core::trim_unicode(*v).empty()) return false;
  try {
    const Json s = updater::settings();
    const Json* a = core::json_member(s, "auto_check");
    return !a || !a->is_boolean() || a->get<bool>();
  } catch (const std::exception&) {
    return true;
  }
}

// Copies what it needs under the lock, asks the child without it, then locks again to decide on a
// refresh.
std::optional<Json> current(const std::string& engine_version) {
  State& s = state();
  std::string folder, python;
  std::optional<Json> latest;
  {
    std::lock_guard<std::mutex> g(s.lock);
    locate_once(s);
    if (!s.folder || engine_version.empty() || engine_version == "0") return std::nullopt;
    folder = *s.folder;
    python = *s.python;
    latest = s.latest;
  }
  std::string latest_version = latest ? core::json_str(*latest, "latest_version") : std::string();
  auto info = run_driver(python, folder, "info", engine_version, latest_version, 20);
  if (!info) return std::nullopt;
  auto how = how_started();
  // The version named in the notice and given to the refresh; under the Codex plug-in it is the
  // script's own current_version, if it reports one.
  std::string compared = engine_version;
  if (how == std::optional<std::string>("codex_plugin"))
    if (auto v = core::json_text(*info, "current_version")) compared = *v;
  {
    std::lock_guard<std::mutex> g(s.lock);
    double retry = (*info)["retry_interval"].is_number() ? (*info)["retry_interval"].get<double>() : 3600.0;
    auto now = std::chrono::steady_clock::now();
    // The first call has no start time and is due at once. With a retry of 3600 seconds, a start
    // 600 seconds ago is not due.
    bool due_again = !s.last_start || now - *s.last_start >= std::chrono::duration<double>(retry);
    // Testing and setting `refreshing` under one lock keeps two callers from both starting a
    // thread. The settings are read only once the interval has passed.
    if (due_again && !s.refreshing && network_allowed() && core::json_bool(*info, "refresh_due")) {
      s.last_start = now;
      s.refreshing = true;
      // Captures copies, because the detached thread can outlive this call and its locals.
      std::thread([python, folder, compared] {
        State& st = state();
        auto r = run_driver(python, folder, "refresh", compared, "", 60);
        {
          std::lock_guard<std::mutex> g2(st.lock);
          if (r && (*r)["result"].is_object()) st.latest = (*r)["result"];
        }
        st.refreshing = false;
      }).detach();
    }
  }
  // `latest` is the copy taken before the child ran, the same one latest_is_newer was judged on.
  // It replaces the cached result when that is "unknown" or older, so a refresh started above
  // shows only on a later call.
  Json result = (*info)["cached"];
  if (latest && (core::json_str(result, "status") == "unknown" || core::json_at(*info, "latest_is_newer") == Json(true)))
    result = *latest;
  return notice_of(result, compared, how);
}

}  // namespace

// The packaged engine wins over the folder test. Only `folder` itself is checked, not its parents.
std::optional<std::string> how_started_in(const std::string& folder) {
  if (locate::is_frozen()) return std::string("desktop");
  std::error_code ec;
  if (!folder.empty() && fs::is_regular_file(fs::path(folder) / ".codex-plugin" / "plugin.json", ec))
    return std::string("codex_plugin");
  return std::nullopt;
}

// The upgrade command is a field only for the plug-in: with how "desktop" it is dropped even if
// `result` has one. An unknown `how` becomes a JSON null rather than a missing field.
std::optional<Json> notice_of(const Json& result, const std::string& compared, const std::optional<std::string>& how) {
  if (core::json_str(result, "status") != "available") return std::nullopt;
  std::string latest = core::json_str(result, "latest_version");
  Json n{{"status", "available"},
         {"current_version", compared},
         {"latest_version", latest},
         {"how", how ? Json(*how) : Json(nullptr)}};
  if (auto url = core::json_text(result, "release_notes_url")) n["release_notes_url"] = *url;
  std::string upgrade = core::json_str(result, "upgrade_command");
  if (how == std::optional<std::string>("codex_plugin") && !upgrade.empty()) n["upgrade_command"] = upgrade;
  std::string message = "Quorvel 有新版本 " + latest + "（当前 " + compared + "）。";
  if (how == std::optional<std::string>("desktop")) message += "请用户打开 Quorvel 桌面版更新，更新后新开一个会话。";
  else if (how == std::optional<std::string>("codex_plugin"))
    message += "在 Codex 里更新插件：" + upgrade + "，更新后新开一个会话；其他宿主请按 Quorvel 文档更新插件。";
  else message += "请用户更新 Quorvel 后新开一个会话。";
  n["message"] = message + "任务照常完成，收尾时转述一次即可，不要自己执行升级。";
  return n;
}

std::optional<Json> notice(const std::string& engine_version) {
  try {
    return current(engine_version);
  } catch (...) {
    return std::nullopt;
  }
}

// The lock cannot be held across current(), which takes the same non-recursive mutex. So
// `delivered` is tested twice: first to spare a child process after delivery, then to let just one
// of two racing calls win. A call that finds no notice does not use up the delivery.
std::optional<Json> notice_once(const std::string& engine_version) {
  try {
    State& s = state();
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.delivered) return std::nullopt;
    }
    auto n = current(engine_version);
    if (n) {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.delivered) return std::nullopt;
      s.delivered = true;
    }
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

// `refreshing` is left alone, since a thread still running clears it itself.
void reset_for_testing() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.located = false;
  s.folder.reset();
  s.python.reset();
  s.latest.reset();
  s.last_start.reset();
  s.delivered = false;
}

}  // namespace quorvel::mcp::updatenotice
