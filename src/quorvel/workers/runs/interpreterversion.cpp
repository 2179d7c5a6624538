/*
 * Finds the version of a Python interpreter and refuses to go on when it lies outside the
 * supported window. A lookup goes from the in-memory map to the recorded facts and only then to a
 * child process, and its result is put in the map. The map is guarded by one mutex, which is not
 * held while a child runs. An unknown version is an empty string and does not lead to a refusal.
 */
#include "quorvel/workers/runs/interpreterversion.h"

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/base/logsafe.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::interpreterversion {

using core::Json;

namespace {

constexpr const char* LOGGER = "quorvel.pool";

// A cached version together with the interpreter fingerprint it was read under; it counts only
// while the fingerprint still matches.
struct Version {
  std::string text;
  Json fingerprint;
};
struct State {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Version> versions;  // (python, launch context)
};
State& S() {
  // Allocated and never freed, so the state stays usable for threads still running while the
  // process exits.
  static State& s = *new State;
  return s;
}

// Accepts exactly three parts of one to eight ASCII digits. The bound keeps each part below
// 100000000, so the later std::stoi cannot overflow.
bool version_text(const std::string& line) {
  const auto parts = core::split(line, '.');
  if (parts.size() != 3) return false;
  for (const auto& part : parts)
    if (part.empty() || part.size() > 8 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  return true;
}

constexpr const char* RECORD_KIND = "python_version";

// Says the version with what it watched: isolated and without site
// initialisation, only the interpreter itself answers, nothing of its
// environment runs.
const std::string& version_program() {
  // Only the first three fields of sys.version_info are printed, so a pre-release such as
  // 3.13.0rc1 reports 3.13.0.
  static const std::string text = factrecord::watch_program() +
                                  "\nimport sys\n"
                                  "_said({'version': '%d.%d.%d' % tuple(sys.version_info[:3]), "
                                  "'executable': sys.executable or '', 'watched': _watched(False)})\n";
  return text;
}

// The version said by a child, recorded for later engine processes when
// the child said what it watched and the kernel what ran.
std::string measured_version(const std::string& python) {
  // Taken before the child starts, so the record can be tied to the state the interpreter had at
  // that point.
  const Json before = factrecord::identity(python);
  core::SpawnOptions o;
  o.argv = {python, "-I", "-S", "-B", "-c", version_program()};
  o.stderr_mode = core::Stdio::Null;
  const factrecord::Probed p = factrecord::run_probe(o, std::chrono::milliseconds(10000));
  if (!p.run.started || p.run.timed_out || p.run.status != 0) return "";
  const std::string out = core::trim(p.run.out);
  // Only the last line is parsed; anything printed before it is ignored.
  const size_t nl = out.find_last_of('\n');
  auto said = core::try_parse_json(nl == std::string::npos ? out : out.substr(nl + 1));
  if (!said || !said->is_object() || !version_text(core::json_str(*said, "version"))) return "";
  const std::string text = core::json_str(*said, "version");
  // Without an identity object the version is still returned but not recorded, so a later process
  // has to measure again.
  if (Json identity = factrecord::recorded_identity(before, *said, p); identity.is_object())
    factrecord::remember(RECORD_KIND, python, identity, Json{{"version", text}});
  return text;
}

}  // namespace

std::string interpreter_version(const std::string& python) {
  if (python.empty()) return "";
  const std::pair<std::string, std::string> key{python, launcher::context_key(python)};
  // Read before the version is. If the interpreter changes during the probe, the entry keeps the
  // older fingerprint and the next call reads again.
  Json fp = projectenv::interpreter_fingerprint(python);
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().versions.find(key);
    if (it != S().versions.end() && it->second.fingerprint == fp) return it->second.text;
  }
  // A version an earlier engine process recorded holds while what it was
  // read from is unchanged (a launcher's, while it leads there).
  std::string text;
  // A record is used only if its version is well formed and its identity still holds; otherwise
  // the interpreter is run.
  if (auto kept = factrecord::recall(RECORD_KIND, python, [&](const Json& facts, const Json& identity) {
        return version_text(core::json_str(facts, "version")) && factrecord::identity_holds(python, identity);
      }))
    text = core::json_str(*kept, "version");
  else
    text = measured_version(python);
  // Locked again only to store. Two threads may both have measured, and the later one overwrites
  // the entry. An empty result is stored too, so a failing interpreter is not run again until its
  // fingerprint or launch context changes.
  std::lock_guard<std::mutex> g(S().mu);
  S().versions[key] = Version{text, fp};
  return text;
}

void refuse_unsupported_python(const std::string& python, const std::string& source, const std::string& script) {
  // Checked first, so these sources never cost a child process.
  if (python.empty() || source == "bundled" || source == "managed_venv" || source == "managed_project_env") return;
  const std::string version = interpreter_version(python);
  if (version.empty()) return;
  std::vector<int> numbers;
  for (const auto& part : core::split(version, '.')) numbers.push_back(std::stoi(part));
  if (healthprobe::python_in_window(numbers)) return;
  Json extra = Json::object();
  extra["python_version"] = version;
  log::warning(LOGGER, "解释器的 Python %s 不在支持范围内，不起 worker: %s", logsafe::version(version), python);
  throw pool::WorkerError("这个环境的 Python " + version + " 不在 Quorvel 当前支持的范围内", "",
                          healthprobe::CODE_UNSUPPORTED_PYTHON, "", script, extra);
}

void forget(const std::string& python) {
  std::lock_guard<std::mutex> g(S().mu);
  // Drops the entries of this interpreter under every launch context. Recorded facts stay, so the
  // next lookup may be answered from them without a new run.
  for (auto it = S().versions.begin(); it != S().versions.end();)
    it = it->first.first == python ? S().versions.erase(it) : std::next(it);
}

void reset() {
  // Unlike forget(), this also drops the recorded versions, which could otherwise refill the map.
  factrecord::forget(RECORD_KIND);
  std::lock_guard<std::mutex> g(S().mu);
  S().versions.clear();
}

}  // namespace quorvel::interpreterversion
