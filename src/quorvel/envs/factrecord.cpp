#include "quorvel/envs/factrecord.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "core/process.h"
#include "quorvel/envs/interpreterpath.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quorvel::factrecord {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvel.envs";
constexpr int SCHEMA = 2;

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
    fs::create_directories(record_path().parent_path(), ec);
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

// Asks an interpreter which interpreter runs when it is started; empty when
// it cannot be started or says nothing.
std::string running_interpreter(const std::string& python) {
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args()) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back("import sys; sys.stdout.write(sys.executable or '')");
  o.env = runtime::owned_env(python);
  o.stdin_mode = core::Stdio::Null;
  o.stderr_mode = core::Stdio::Null;
  const core::RunResult r = core::run_process(o, std::chrono::seconds(30));
  if (!r.started || r.timed_out || r.status != 0) return "";
  return core::decode_utf8_lossy(r.out);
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
)PY";
  return text;
}

bool is_launcher(const std::string& python, const std::string& executable) {
  if (executable.empty() || executable == python) return false;
  if (interpreterpath::normalize(executable) == interpreterpath::normalize(python)) return false;
  struct stat a{}, b{};
  if (::stat(python.c_str(), &a) == 0 && ::stat(executable.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return false;
  return true;
}

bool still_leads_to(const std::string& python, const std::string& executable) {
  if (!is_launcher(python, executable)) return true;
  try {
    return running_interpreter(python) == executable;
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器的启动器没能问: %s: %s", python, e.what());
    return false;
  }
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
