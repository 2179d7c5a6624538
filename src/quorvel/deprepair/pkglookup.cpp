/*
 * Asks the pip of one interpreter which versions an index offers for a name, and turns its text
 * into a JSON answer or a RepairError. lookup_package leads: it normalises the name, picks the
 * interpreter, builds the command line, runs it, and then classifies or parses the output. A probe
 * for a package source of the user's own runs beside the first attempt, and its result decides
 * whether the mirror may be tried. The time limits are the one piece of shared state and are read
 * and replaced under a mutex.
 */
#include "quorvel/deprepair/pkglookup.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

namespace quorvel::pkglookup {

namespace {

using deprepair::RepairError;

std::mutex g_mu;
Timing g_timing;

// Without "-" among the first characters, a name cannot begin like a command-line option.
constexpr const char* FIRST_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* LATER_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789-";

[[noreturn]] void invalid(const std::string& message) {
  throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, message, Json::object(), 400);
}

std::string lower(const std::string& s) { return core::to_lower_ascii(s); }

}  // namespace

int lookup_status(const std::string& code) {
  if (code == ERROR_NOT_FOUND) return 404;
  if (code == ERROR_OFFLINE) return 503;
  if (code == ERROR_TIMEOUT) return 504;
  if (code == deprepair::ERROR_REQUIREMENT_INVALID) return 400;
  return 502;
}

namespace {

// Takes the status from the code, so the two cannot disagree in an answer.
[[noreturn]] void fail(const std::string& code, const std::string& message) {
  throw RepairError(code, message, Json::object(), lookup_status(code));
}

}  // namespace

Timing timing() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_timing;
}

void use_timing(const Timing& t) {
  std::lock_guard<std::mutex> g(g_mu);
  g_timing = t;
}

// Expects a name that is already normalised: capitals, "_" and "." are refused here, not
// converted. "qv_toy" fails at its third character.
std::string argv_package_name(const std::string& name) {
  if (name.empty()) invalid("空的包名不能进命令行");
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char* alphabet = i == 0 ? FIRST_CHARS : LATER_CHARS;
    const char* at = std::strchr(alphabet, name[i]);
    // strchr also matches the terminating null of the alphabet, so a null byte inside the name
    // needs its own test or it would be accepted.
    if (name[i] == '\0' || at == nullptr) invalid("这个包名里有不能进命令行的字符");
    out.push_back(*at);  // the alphabet's own character
  }
  return out;
}

std::vector<std::string> pip_index_argv(const std::string& python, const std::string& name,
                                        const std::optional<std::string>& index_url) {
  // One try and one retry of 3 s each come to roughly 6 s of waiting on a silent address, within
  // the default 8 s of the first lookup. The limit given to run_lookup still bounds the whole
  // process.
  std::vector<std::string> argv = {python,   "-m",        "pip",
                                   "index",  "versions",  "--disable-pip-version-check",
                                   "--no-input", "--retries", std::to_string(LOOKUP_PIP_RETRIES),
                                   "--timeout", std::to_string(LOOKUP_PIP_TIMEOUT_S)};
  if (index_url) {
    if (*index_url != piprunner::pypi_mirror_url())
      throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "查找只允许换到内置的 PyPI 镜像", Json::object(), 400);
    argv.push_back("--index-url");
    argv.push_back(*index_url);
  }
  // Options have to be added before this point, because pip reads what follows as positional
  // arguments.
  argv.push_back("--");
  argv.push_back(argv_package_name(name));
  return argv;
}

// Does not throw for a process that fails to start or runs out of time. Both leave status at its
// initial 1, and after a time-out the output stays empty, so callers must look at timed_out before
// they classify the text.
Run run_lookup(const std::vector<std::string>& argv, double timeout_s) {
  Run r;
  if (argv.empty()) {
    r.output = "no command line";
    return r;
  }
  core::SpawnOptions o;
  o.argv = argv;
  const std::vector<std::string> flags = runtime::probe_args();
  // Interpreter flags must stand between the program and "-m"; after "-m pip" they would go to
  // pip. The empty check above makes begin() + 1 valid.
  o.argv.insert(o.argv.begin() + 1, flags.begin(), flags.end());
  o.env = runtime::pip_child_env(argv[0], runtime::owned_env(argv[0]));
  o.stdin_mode = core::Stdio::Null;
  // A negative limit becomes 0, and 1.5 s becomes 1500 ms.
  const auto limit = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000));
  core::RunResult res = core::run_process(o, limit);
  if (!res.started) {
    r.output = res.start_error;
    return r;
  }
  if (res.timed_out) {
    r.timed_out = true;
    return r;
  }
  r.status = res.status;
  r.output = core::decode_utf8_lossy(res.out) + core::decode_utf8_lossy(res.err);
  return r;
}

std::string classify_lookup_failure(const std::string& output) {
  // pip's classification tests the network markers before anything else.
  if (piprunner::classify_pip_failure(output) == deprepair::ERROR_NETWORK) return ERROR_OFFLINE;
  const std::string l = lower(output);
  if (l.find("no matching distribution") != std::string::npos ||
      l.find("could not find a version") != std::string::npos)
    return ERROR_NOT_FOUND;
  return ERROR_FAILED;
}

// The first line with each label wins, and the other lines, such as the leading "qvtoy (1.2)", are
// passed over. Output without a version line gives an empty list, which the caller has to treat as
// a failure.
std::pair<std::vector<std::string>, std::string> parse_index_versions(const std::string& output) {
  std::vector<std::string> versions;
  std::string installed;
  bool have_versions = false, have_installed = false;
  for (std::string_view raw : core::py_splitlines(output)) {
    const std::string line = core::trim(raw);
    const std::string l = lower(line);
    if (!have_versions && core::starts_with(l, "available versions:")) {
      have_versions = true;
      // The label is matched on the lower-cased copy but cut from the original line, so versions
      // keep their spelling. ASCII lower-casing keeps the length, so the offset fits both.
      for (const auto& part : core::split(line.substr(std::string("available versions:").size()), ',')) {
        std::string v = core::trim(part);
        if (!v.empty()) versions.push_back(v);
      }
    } else if (!have_installed && core::starts_with(l, "installed:")) {
      have_installed = true;
      std::string rest = core::trim(line.substr(std::string("installed:").size()));
      installed = rest.substr(0, rest.find_first_of(" \t"));
    }
  }
  return {versions, installed};
}

Json lookup_package(const std::optional<fs::path>& project, const std::string& raw_name) {
  const std::string name = core::trim(raw_name);
  auto parsed = depresolve::parse_requirement(name);
  // The second part holds the version condition, so "numpy>=1" parses and is still refused.
  if (!parsed || !parsed->second.empty()) invalid("查找只接受包名，不接受版本、路径或地址");
  const std::string normal = depresolve::normalize_distribution(parsed->first);
  // The normalised name must parse back to itself; otherwise the name shown and the name asked
  // could differ.
  auto again = depresolve::parse_requirement(normal);
  if (!again || again->first != normal || !again->second.empty()) invalid("这个包名归一化之后不是一个合法的包名");

  std::string python;
  bool managed = false;
  if (project) {
    if (auto p = managedenv::python_of(*project)) {
      python = p->string();
      managed = true;
    }
  }
  if (python.empty()) python = deprepair::base_python().value_or("");
  if (python.empty()) fail(ERROR_FAILED, "这台机器上没有可以用来查找的 Python");

  // One copy serves the whole lookup, so a use_timing call during it changes nothing here.
  const Timing t = timing();
  const double start = core::monotonic_seconds();
  auto left = [&] { return t.total_s - (core::monotonic_seconds() - start); };
  // The source probe (does the user name a source of their own?) reads
  // only pip's configuration, so it runs beside the first lookup: asked
  // after it, a probe slowed by a busy machine ate the mirror's window, and
  // a probe that ran out of time left the mirror never asked at all. It
  // keeps its own bound: never past the last second of the total.
  auto source = std::async(std::launch::async, [python, limit = std::min(t.source_probe_s, t.total_s - 1)] {
    // With the default times the limit is min(30, 14 - 1) = 13 s. The future of std::async waits
    // in its destructor, so a return or throw that skips get() still waits for this probe to end.
    return piprunner::lookup_package_source(python, limit);
  });
  Run r = run_lookup(pip_index_argv(python, normal), t.first_s);
  // The status is tested as well because a lookup that succeeded after a retry can still carry
  // network warnings in its output.
  const bool offline = !r.timed_out && r.status != 0 && classify_lookup_failure(r.output) == ERROR_OFFLINE;
  if (r.timed_out || offline) {
    const std::string first = r.timed_out ? deprepair::ERROR_INSTALL_TIMEOUT : deprepair::ERROR_NETWORK;
    if (left() >= 2) {
      const std::optional<bool> user = source.get();
      // get() may have blocked, so the time is measured again. If the first attempt took 8 s and
      // the probe is done, 6 s remain and the mirror gets min(5, 6) = 5 s; if the probe ends at 10
      // s, it gets 4 s.
      const double rest = left();
      // An undecided probe counts like a source of the user's own: the mirror is asked only on a
      // definite no.
      if (user && !*user && rest >= 1) {
        const std::string mirror = piprunner::pypi_mirror_url();
        log::warning(deprepair::LOGGER, "包查找失败（%s），改用 PyPI 镜像 %s 再查一次", first, mirror);
        r = run_lookup(pip_index_argv(python, normal, mirror), std::min(t.mirror_s, rest));
      }
    }
  }
  // From here r is the mirror's run if there was one, so its outcome is the one reported. The
  // time-out goes first because its empty output would otherwise be classified as a general
  // failure.
  if (r.timed_out) fail(ERROR_TIMEOUT, "查找超时");
  if (r.status != 0) {
    const std::string code = classify_lookup_failure(r.output);
    log::info(deprepair::LOGGER, "包查找失败 %s: %s", code, core::utf8_prefix(piprunner::sanitize(r.output), 400));
    fail(code, "没有查到这个包");
  }
  auto [versions, installed] = parse_index_versions(r.output);
  if (versions.empty()) {
    log::info(deprepair::LOGGER, "读不懂包索引的回答: %s", core::utf8_prefix(piprunner::sanitize(r.output), 400));
    fail(ERROR_FAILED, "没有读懂索引源的回答");
  }
  // Cuts from the end, so the front entry, reported as latest, is kept.
  if (versions.size() > LOOKUP_MAX_VERSIONS) versions.resize(LOOKUP_MAX_VERSIONS);
  const std::optional<bool> custom = piprunner::custom_package_index(python);
  Json list = Json::array();
  for (const auto& v : versions) list.push_back(v);
  // An installed version seen by the base interpreter is dropped, since it says nothing about the
  // project's environment.
  return Json{{"name", normal},
              {"versions", list},
              {"latest", versions.front()},
              {"installed", managed ? installed : std::string()},
              {"source", !custom ? SOURCE_UNKNOWN : (*custom ? SOURCE_CUSTOM_INDEX : SOURCE_PYPI)}};
}

}  // namespace quorvel::pkglookup
