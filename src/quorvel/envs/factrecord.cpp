#include "quorvel/envs/factrecord.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "core/process.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quorvel::factrecord {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvel.envs";
constexpr int SCHEMA = 3;

fs::path record_path() { return config::data_path({"cache", FILE_NAME}); }

std::string key_of(const std::string& kind, const std::string& python) { return kind + "|" + python; }

Json read_records() {
  std::ifstream in(record_path(), std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto doc = core::try_parse_json(text.str());
  if (!doc || !doc->is_object() || doc->value("schema", 0) != SCHEMA || !doc->contains("records") ||
      !(*doc)["records"].is_object())
    return Json::object();
  return std::move((*doc)["records"]);
}

// One writer of this process at a time; other processes by the lock file.
std::mutex& write_mu() {
  static std::mutex& m = *new std::mutex;
  return m;
}

void update(const std::function<void(Json& records)>& change) {
  try {
    std::lock_guard<std::mutex> g(write_mu());
    std::error_code ec;
    core::makefolders::make(record_path().parent_path(), ec);
    auto lock = core::FileLock::acquire(record_path().string() + ".lock", std::chrono::milliseconds(2000));
    Json records = read_records();
    change(records);
    atomicio::write_bytes(record_path(), atomicio::dumps_json(Json{{"schema", SCHEMA}, {"records", records}}), 0600,
                          false);
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器信息没能记下: %s", e.what());
  }
}

// The variables that decide where an interpreter looks for packages: its
// home, its import path and its user site folder (found from HOME unless
// PYTHONUSERBASE names it).
constexpr const char* SEARCH_VARIABLES[] = {"PYTHONHOME",       "PYTHONPATH", "PYTHONUSERBASE", "PYTHONNOUSERSITE",
                                            "PYTHONPLATLIBDIR", "PYTHONSAFEPATH", "HOME"};

// What the launcher checks of this process know: how they are made, what
// workers reported, and the launchers whose records were taken until a
// worker reports.
struct Launchers {
  std::mutex mu;
  LauncherCheck check = LauncherCheck::Ask;
  std::map<std::string, Json> reported;  // interpreter -> leads a worker showed
  std::map<std::string, std::vector<Json>> awaiting;  // interpreter -> leads taken unasked
  std::vector<std::function<void(const std::string&)>> observers;
};
Launchers& L() {
  static Launchers& l = *new Launchers;
  return l;
}

// Asks an interpreter where it leads when it is started: the program the
// kernel runs for it and the executable it reports; null when it cannot
// be started or says nothing.
Json running_interpreter(const std::string& python) {
  static const std::string program = watch_program() + "\nimport sys\n_said({'executable': sys.executable or ''})\n";
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args()) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back(program);
  o.env = runtime::owned_env(python);
  const Probed p = run_probe(o, std::chrono::seconds(30));
  if (!p.run.started || p.run.timed_out || p.run.status != 0 || p.ran.empty()) return nullptr;
  const std::string out = core::trim(core::decode_utf8_lossy(p.run.out));
  const size_t nl = out.find_last_of('\n');
  auto said = core::try_parse_json(nl == std::string::npos ? out : out.substr(nl + 1));
  if (!said || !said->is_object()) return nullptr;
  return leads(p.ran, core::json_str(*said, "executable"));
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x{}, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The parts of `leads` that name where a path led: the program and the
// executable, each compared as text.
bool same_leads(const Json& a, const Json& b) {
  return a.is_object() && b.is_object() && core::json_str(a, "ran") == core::json_str(b, "ran") &&
         core::json_str(a, "executable") == core::json_str(b, "executable");
}

// One line of a probe's output as `_said` writes it: its process id.
std::optional<long> said_pid(std::string_view line) {
  auto j = core::try_parse_json(std::string(line));
  if (!j || !j->is_object()) return std::nullopt;
  const Json& pid = j->value("pid", Json(nullptr));
  if (!pid.is_number_integer() || pid.get<long long>() <= 0) return std::nullopt;
  return static_cast<long>(pid.get<long long>());
}

}  // namespace

Json path_state(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Json::array({path});
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return Json::array({path, static_cast<unsigned long long>(st.st_ino), ns(st.st_mtim), ns(st.st_ctim),
                      static_cast<long long>(st.st_size)});
}

Json states_now(const Json& states) {
  Json out = Json::array();
  if (!states.is_array()) return out;
  for (const auto& s : states) {
    if (s.is_array() && !s.empty() && s[0].is_string())
      out.push_back(path_state(s[0].get<std::string>()));
    else
      out.push_back(nullptr);
  }
  return out;
}

Json identity(const std::string& python, const std::vector<std::string>& folders) {
  Json states = Json::array();
  for (const auto& f : folders) states.push_back(path_state(f));
  Json env = Json::object();
  for (const char* name : SEARCH_VARIABLES)
    if (auto v = core::env_get(name)) env[name] = *v;
  return Json{{"interpreter", projectenv::interpreter_fingerprint(python)},
              {"context", launcher::context_key(python)},
              {"env", env},
              {"folders", states}};
}

const std::string& watch_program() {
  static const std::string text = R"PY(
def _watched(folders):
    import os, sys
    paths = []

    def add(p):
        if isinstance(p, str) and p:
            a = os.path.abspath(p)
            if a not in paths:
                paths.append(a)

    try:
        add(os.readlink("/proc/self/exe"))
    except (OSError, ValueError, AttributeError):
        pass
    exe = sys.executable or ""
    if exe:
        add(exe)
        add(os.path.realpath(exe))
        add(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(exe))), "pyvenv.cfg"))
    if folders:
        for p in sys.path:
            add(p)
        sites = []
        try:
            import site
            try:
                sites.extend(site.getsitepackages())
            except Exception:
                pass
            try:
                if site.ENABLE_USER_SITE:
                    sites.append(site.getusersitepackages())
            except Exception:
                pass
        except Exception:
            pass
        for s in sites:
            add(s)
        # A path line of a .pth file adds its folder once that folder exists.
        for s in sites:
            if not isinstance(s, str):
                continue
            try:
                names = sorted(n for n in os.listdir(s) if n.lower().endswith(".pth"))[:200]
            except (OSError, ValueError):
                continue
            for n in names:
                try:
                    with open(os.path.join(s, n), "rb") as f:
                        text = f.read(262144).decode("utf-8", "replace")
                except (OSError, ValueError):
                    continue
                for line in text.splitlines():
                    line = line.rstrip()
                    if not line or line.startswith("#") or line.startswith(("import ", "import\t")):
                        continue
                    add(os.path.join(s, line))
    out = []
    for p in paths:
        try:
            st = os.stat(p)
            out.append([p, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size])
        except (OSError, ValueError):
            out.append([p])
    return out


def _said(obj):
    import json, os, select, sys
    obj["pid"] = os.getpid()
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
    # The engine reads which program this process runs while it waits here.
    try:
        select.select([sys.stdin], [], [], 10)
    except (OSError, ValueError, AttributeError):
        pass
)PY";
  return text;
}

Probed run_probe(const core::SpawnOptions& options, std::chrono::milliseconds timeout) {
  core::SpawnOptions o = options;
  o.stdin_mode = core::Stdio::Pipe;
  o.stdout_mode = core::Stdio::Pipe;
  if (o.stderr_mode != core::Stdio::Pipe) o.stderr_mode = core::Stdio::Null;
  o.new_process_group = true;
  Probed p;
  long group = 0;  // the child leads a group of its own
  p.run = core::run_process_lines(
      o, timeout,
      [&](std::string_view line) {
        auto pid = said_pid(line);
        if (!pid) return false;
        p.ran = executable_in_group(*pid, group);
        return true;
      },
      [&](pid_t pid) { group = pid; });
  return p;
}

std::string executable_in_group(long pid, long group) {
  if (pid <= 0 || group <= 0) return "";
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp) || pgrp != group) return "";
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Json leads(const std::string& ran, const std::string& executable) {
  return Json{{"ran", ran}, {"executable", executable}};
}

bool is_launcher(const std::string& python, const Json& to) {
  const std::string ran = core::json_str(to, "ran"), exe = core::json_str(to, "executable");
  if (ran.empty() || !same_file(python, ran)) return true;
  if (exe.empty() || exe == python || interpreterpath::normalize(exe) == interpreterpath::normalize(python))
    return false;
  return !same_file(exe, python);
}

Json recorded_identity(const Json& before, const Json& said, const Probed& probed) {
  if (!said.is_object() || !said.contains("watched") || !said["watched"].is_array() || probed.ran.empty())
    return nullptr;
  return Json{{"interpreter", before},
              {"watched", said["watched"]},
              {"leads", leads(probed.ran, core::json_str(said, "executable"))}};
}

bool identity_holds(const std::string& python, const Json& id, const std::vector<std::string>& folders,
                    bool may_start) {
  if (!id.is_object() || !id.contains("watched") || !id["watched"].is_array()) return false;
  if (id.value("interpreter", Json(nullptr)) != identity(python, folders)) return false;
  if (states_now(id["watched"]) != id["watched"]) return false;
  return still_leads(python, id.value("leads", Json(nullptr)), may_start);
}

void set_launcher_check(LauncherCheck check) {
  std::lock_guard<std::mutex> g(L().mu);
  L().check = check;
}

bool still_leads(const std::string& python, const Json& to, bool may_start) {
  if (!to.is_object()) return false;
  if (!is_launcher(python, to)) return true;
  const std::string key = interpreterpath::normalize(python);
  {
    std::lock_guard<std::mutex> g(L().mu);
    if (auto it = L().reported.find(key); it != L().reported.end()) return same_leads(it->second, to);
    if (L().check == LauncherCheck::Reported) {
      auto& list = L().awaiting[key];
      if (std::none_of(list.begin(), list.end(), [&](const Json& l) { return same_leads(l, to); })) list.push_back(to);
      return true;
    }
  }
  if (!may_start) return false;
  try {
    return same_leads(running_interpreter(python), to);
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器的启动器没能问: %s: %s", python, e.what());
    return false;
  }
}

bool reported(const std::string& python, const std::string& ran, const std::string& executable) {
  const std::string key = interpreterpath::normalize(python);
  const Json now = leads(ran, executable);
  std::vector<Json> taken;
  std::vector<std::function<void(const std::string&)>> observers;
  {
    std::lock_guard<std::mutex> g(L().mu);
    if (auto it = L().awaiting.find(key); it != L().awaiting.end()) {
      taken = std::move(it->second);
      L().awaiting.erase(it);
    }
    if (ran.empty()) L().reported.erase(key);
    else L().reported[key] = now;
    const bool held = std::all_of(taken.begin(), taken.end(), [&](const Json& l) { return same_leads(l, now); });
    if (held && (!ran.empty() || taken.empty())) return true;
    observers = L().observers;
  }
  log::warning(LOGGER, "解释器的启动器已经指向别处，它记下的信息作废: %s", python);
  update([&](Json& records) {
    Json kept = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it) {
      const std::string& k = it.key();
      const size_t bar = k.find('|');
      if (bar == std::string::npos || k.substr(bar + 1) != python) kept[k] = it.value();
    }
    records = std::move(kept);
  });
  for (const auto& o : observers) o(python);
  return false;
}

void on_dropped(std::function<void(const std::string& python)> observer) {
  std::lock_guard<std::mutex> g(L().mu);
  L().observers.push_back(std::move(observer));
}

std::optional<Json> recall(const std::string& kind, const std::string& python,
                           const std::function<bool(const Json& facts, const Json& identity)>& holds) {
  try {
    Json records = read_records();
    const auto it = records.find(key_of(kind, python));
    if (it == records.end() || !it->is_object() || !it->contains("facts") || !it->contains("identity")) return std::nullopt;
    const Json& facts = (*it)["facts"];
    if (!holds(facts, (*it)["identity"])) return std::nullopt;
    return facts;
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器信息的记录读不了: %s", e.what());
    return std::nullopt;
  }
}

void remember(const std::string& kind, const std::string& python, const Json& identity, const Json& facts) {
  update([&](Json& records) {
    records.erase(key_of(kind, python));
    while (records.size() >= MAX_RECORDS) records.erase(records.begin());
    records[key_of(kind, python)] = Json{{"identity", identity}, {"facts", facts}};
  });
}

void forget(const std::string& kind, const std::optional<std::string>& python) {
  if (!fs::exists(record_path())) return;
  update([&](Json& records) {
    if (python) {
      records.erase(key_of(kind, *python));
      return;
    }
    const std::string prefix = kind + "|";
    Json kept = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it)
      if (!core::starts_with(it.key(), prefix)) kept[it.key()] = it.value();
    records = std::move(kept);
  });
}

}  // namespace quorvel::factrecord
