#include "quorvel/workers/runs/interpreterversion.h"

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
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

struct Version {
  std::string text;
  Json fingerprint;
};
struct State {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Version> versions;  // (python, launch context)
};
State& S() {
  static State& s = *new State;
  return s;
}

bool version_text(const std::string& line) {
  const auto parts = core::split(line, '.');
  if (parts.size() != 3) return false;
  for (const auto& part : parts)
    if (part.empty() || part.size() > 8 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  return true;
}

}  // namespace

std::string interpreter_version(const std::string& python) {
  if (python.empty()) return "";
  const std::pair<std::string, std::string> key{python, launcher::context_key(python)};
  Json fp = projectenv::interpreter_fingerprint(python);
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().versions.find(key);
    if (it != S().versions.end() && it->second.fingerprint == fp) return it->second.text;
  }
  // Isolated and without site initialisation: only the interpreter itself
  // answers, nothing of its environment runs.
  core::SpawnOptions o;
  o.argv = {python, "-I", "-S", "-B", "-c", "import sys; print('%d.%d.%d' % tuple(sys.version_info[:3]))"};
  o.stdin_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  core::RunResult r = core::run_process(o, std::chrono::milliseconds(10000));
  std::string text;
  if (r.started && !r.timed_out && r.status == 0) {
    std::string line = core::trim(r.out);
    if (version_text(line)) text = line;
  }
  std::lock_guard<std::mutex> g(S().mu);
  S().versions[key] = Version{text, fp};
  return text;
}

void refuse_unsupported_python(const std::string& python, const std::string& source, const std::string& script) {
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

void reset() {
  std::lock_guard<std::mutex> g(S().mu);
  S().versions.clear();
}

}  // namespace quorvel::interpreterversion
