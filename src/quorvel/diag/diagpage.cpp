#include "quorvel/diag/diagpage.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/workers/interp/workerpython.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::diagpage {

namespace fs = std::filesystem;

namespace {

std::mutex g_sources_lock;
Sources g_sources;

}  // namespace

Sources installed_sources() {
  std::lock_guard<std::mutex> g(g_sources_lock);
  return g_sources;
}

void set_sources(Sources s) {
  std::lock_guard<std::mutex> g(g_sources_lock);
  g_sources = std::move(s);
}

class CapsProbe {
 public:
  explicit CapsProbe(long long generation) : generation(generation) {}
  const long long generation;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  Json result;
  std::exception_ptr failure;
};

namespace {

std::mutex g_slot_lock;
std::shared_ptr<CapsProbe> g_slot;

void run(const std::shared_ptr<CapsProbe>& probe, std::function<Json()> measure) {
  Json result;
  std::exception_ptr failure;
  try {
    if (!measure) throw std::runtime_error("capability measurement not installed");
    result = measure();
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard<std::mutex> g(probe->lock);
  probe->result = std::move(result);
  probe->failure = failure;
  probe->done = true;
  probe->cv.notify_all();
}

}  // namespace

std::shared_ptr<CapsProbe> current_probe() {
  const Sources s = installed_sources();
  const long long generation = s.capabilities_generation ? s.capabilities_generation() : 0;
  std::lock_guard<std::mutex> g(g_slot_lock);
  if (g_slot && g_slot->generation == generation) {
    std::lock_guard<std::mutex> pg(g_slot->lock);
    if (!g_slot->done) return g_slot;
  }
  auto probe = std::make_shared<CapsProbe>(generation);
  g_slot = probe;
  std::thread t([probe, measure = s.measure_capabilities] {
    pthread_setname_np(pthread_self(), CAPS_THREAD);
    run(probe, measure);
  });
  t.detach();
  return probe;
}

std::optional<Json> wait_probe(const std::shared_ptr<CapsProbe>& probe, double deadline_s) {
  std::unique_lock<std::mutex> g(probe->lock);
  while (!probe->done) {
    const double left = deadline_s - core::monotonic_seconds();
    if (left <= 0) return std::nullopt;
    probe->cv.wait_for(g, std::chrono::duration<double>(left));
  }
  if (probe->failure) std::rethrow_exception(probe->failure);
  return probe->result;
}

void reset_for_testing() {
  std::lock_guard<std::mutex> g(g_slot_lock);
  g_slot.reset();
}

namespace {

Json check(const std::string& id, bool ok, const std::string& label, const std::string& detail) {
  return Json{{"id", id}, {"ok", ok}, {"label", label}, {"detail", detail}};
}

std::optional<std::string> matplotlib_version(const std::string& python, bool bundled) {
  core::SpawnOptions o;
  o.argv = {python};
  for (const auto& a : runtime::probe_args(bundled)) o.argv.push_back(a);
  o.argv.push_back("-c");
  o.argv.push_back("import matplotlib; print(matplotlib.__version__)");
  o.env = runtime::probe_env(python, bundled);
  auto r = core::run_process(o, std::chrono::milliseconds(static_cast<long long>(MATPLOTLIB_TIMEOUT_S * 1000)), {});
  if (!r.started || r.timed_out) return std::nullopt;
  const std::string v = core::trim(core::decode_utf8_lossy(r.out));
  if (v.empty()) return std::nullopt;
  return v;
}

bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace

Json checks(const std::optional<fs::path>& project) {
  const double deadline = core::monotonic_seconds() + AI_PROBE_BUDGET_S;
  auto probe = current_probe();
  Json out = Json::array();

  // The render interpreter and its matplotlib.
  try {
    auto r = workerpython::resolve_worker_python(project ? project->string() : std::string(), std::nullopt, false);
    out.push_back(check("worker_python", true, "渲染引擎 Python", r.python + "（" + workerpython::label_of(r.source) + "）"));
    auto version = matplotlib_version(r.python, r.source == workerpython::SOURCE_BUNDLED);
    out.push_back(check("matplotlib", version.has_value(), "matplotlib", version.value_or("无法导入（渲染将不可用）")));
  } catch (const std::exception& e) {
    out.push_back(check("worker_python", false, "渲染引擎 Python", e.what()));
  }

  // The built-in render runtime.
  const runtime::Status rt = runtime::status();
  if (rt.valid || runtime::ships_bundled_runtime()) {
    std::string detail;
    if (rt.valid && rt.manifest) {
      const Json& m = *rt.manifest;
      const std::string pyv = m.contains("python") && m["python"].is_object() && m["python"].contains("version") &&
                                      m["python"]["version"].is_string()
                                  ? m["python"]["version"].get<std::string>()
                                  : "";
      const size_t packages = m.contains("packages") && m["packages"].is_object() ? m["packages"].size() : 0;
      detail = "Python " + pyv + " + " + std::to_string(packages) + " 个包";
    } else {
      detail = rt.error ? *rt.error : "缺失";
    }
    out.push_back(check("bundled_runtime", rt.valid, "内置渲染环境", detail));
  }

  // The coding agents.
  auto caps = wait_probe(probe, deadline);
  if (!caps) {
    out.push_back(check("cli_probe", false, "AI CLI",
                        "探测未在 " + std::to_string(static_cast<int>(AI_PROBE_BUDGET_S)) +
                            " 秒内完成（仍在后台进行，稍后重新诊断）"));
  } else if (caps->is_object() && caps->contains("agents") && (*caps)["agents"].is_array()) {
    for (const auto& a : (*caps)["agents"]) {
      if (!a.is_object()) continue;
      const std::string id = a.value("id", "");
      const bool installed = a.contains("installed") && a["installed"].is_boolean() && a["installed"].get<bool>();
      const std::string version = a.contains("version") && a["version"].is_string() ? a["version"].get<std::string>() : "";
      out.push_back(check("cli_" + id, installed, a.value("display_name", id) + " CLI",
                          installed ? version : "未安装（改图助手对应选项不可用）"));
    }
  }

  // The project.
  if (!project) {
    out.push_back(check("project_open", false, "项目", "尚未打开项目"));
    return out;
  }
  std::error_code ec;
  out.push_back(check("project_readable", fs::is_directory(*project, ec), "项目目录可读", project->string()));
  out.push_back(check("project_writable", writable(*project), "项目目录可写（写回原始文件需要）", project->string()));
  try {
    const auto draft = discover::build_draft(*project);
    std::set<std::string> stems;
    if (draft.report.contains("conflicts") && draft.report["conflicts"].is_object())
      for (auto it = draft.report["conflicts"].begin(); it != draft.report["conflicts"].end(); ++it) stems.insert(it.key());
    if (stems.empty()) {
      out.push_back(check("registry_conflicts", true, "注册表 stem 归属", "无冲突"));
    } else {
      out.push_back(check("registry_conflicts", false, "注册表 stem 归属",
                          std::to_string(stems.size()) + " 个 stem 归属冲突: " +
                              core::join(std::vector<std::string>(stems.begin(), stems.end()), ", ")));
    }
  } catch (const std::exception& e) {
    out.push_back(check("registry_conflicts", false, "注册表 stem 归属", e.what()));
  }
  return out;
}

}  // namespace quorvel::diagpage
