#include "quorvel/repair/fixtools/executors.h"

#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/deprepair/pyversionfix.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace quorvel::fixtools::executors {

namespace {

Json failure(const std::string& code, const Json& done = Json::array()) {
  return Json{{"ok", false}, {"code", code}, {"done", done}};
}

// The session's cancel flag, mirrored into another one while a long step
// lasts.
class CancelBridge {
 public:
  CancelBridge(const loop::CancelEvent* session, std::function<void()> fire) : session_(session) {
    if (!session_) return;
    thread_ = std::thread([this, fire = std::move(fire)] {
      while (!stop_)
        if (session_->wait(0.25)) {
          fire();
          return;
        }
    });
  }
  ~CancelBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  const loop::CancelEvent* session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using PipStep = std::function<piprunner::Result(const std::string& python, const std::string& item,
                                                const deprepair::CancelEvent& cancel)>;

Json run_default(FixContext& ctx, const std::string& python, const std::vector<std::string>& items, const PipStep& step,
                 bool with_detail) {
  Json done = Json::array();
  try {
    envlease::Mutating lease(envlease::env_key_of(python), python);
    deprepair::CancelEvent pip_cancel;
    CancelBridge bridge(ctx.cancel, [&pip_cancel] { pip_cancel.set(); });
    for (const auto& item : items) {
      if (ctx.cancel && ctx.cancel->is_set()) return failure("cancelled", done);
      const auto [code, output] = step(python, item, pip_cancel);
      if (!code.empty()) {
        Json f = failure(code, done);
        if (with_detail) {
          const std::string d = failure_detail(output);
          if (!d.empty()) f["detail"] = d;
        }
        return f;
      }
      done.push_back(item);
    }
  } catch (const envlease::EnvironmentBusy&) {
    return failure("env_busy", done);
  }
  return Json{{"ok", true}, {"code", ""}, {"done", done}};
}

void drop_caches(const FixContext& ctx, const std::string& python) {
  try {
    depplan::reset_cache(python);
    projectenv::reset_cache(ctx.project_root);
  } catch (...) {
  }
}

Json as_list(const std::vector<std::string>& v) { return Json(v); }

}  // namespace

Json call_executor(const std::function<Json()>& fn) {
  try {
    Json r = fn();
    if (!r.is_object()) return failure("executor_bad_result");
    return r;
  } catch (const std::exception& e) {
    std::string kind = tools::failure_kind(e);
    if (kind.empty()) kind = "Exception";
    return failure(core::utf8_prefix("executor_" + kind, 60));
  } catch (...) {
    return failure("executor_Exception");
  }
}

std::string failure_detail(const std::string& out, size_t limit) {
  static const std::regex telling(R"(^\s*(ERROR|error)(:|\s))");
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& raw : core::split(out, '\n')) {
    if (!std::regex_search(raw, telling)) continue;
    std::string line = core::utf8_prefix(core::trim(raw), 240);
    if (line.empty() || !seen.insert(line).second) continue;
    lines.push_back(line);
  }
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));
  return readscope::scrub(core::join(lines, "\n"));
}

Json run_installer(FixContext& ctx, const std::string& python, const std::vector<std::string>& requirements) {
  ctx.verification = nullptr;
  Json r;
  if (ctx.cancel && ctx.cancel->is_set()) {
    r = failure("cancelled");
  } else if (ctx.installer) {
    r = call_executor([&] { return ctx.installer(Json{{"python", python}, {"requirements", as_list(requirements)}}); });
  } else {
    r = call_executor([&] {
      return run_default(ctx, python, requirements,
                         [](const std::string& py, const std::string& req, const deprepair::CancelEvent& c) {
                           return piprunner::pip_install(py, req, c, nullptr);
                         },
                         true);
    });
  }
  drop_caches(ctx, python);
  return r;
}

Json run_uninstaller(FixContext& ctx, const std::string& python, const std::vector<std::string>& distributions) {
  ctx.verification = nullptr;
  Json r;
  if (ctx.cancel && ctx.cancel->is_set()) {
    r = failure("cancelled");
  } else if (ctx.uninstaller) {
    r = call_executor([&] { return ctx.uninstaller(Json{{"python", python}, {"distributions", as_list(distributions)}}); });
  } else {
    r = call_executor([&] {
      return run_default(ctx, python, distributions,
                         [](const std::string& py, const std::string& dist, const deprepair::CancelEvent& c) {
                           return piprunner::pip_uninstall(py, dist, c, nullptr);
                         },
                         false);
    });
  }
  drop_caches(ctx, python);
  return r;
}

namespace {

Json change_message(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"code", code}, {"message", message}};
}

Json default_python_changer(const FixContext& ctx, const Json& req) {
  if (!pyversionfix::auto_change_enabled())
    return change_message("python_change_unavailable", "Switching Python versions is turned off on this computer.");
  const fs::path project = req.value("project", Json()).is_string() ? fs::path(req["project"].get<std::string>())
                                                                      : ctx.project_root;
  Json failure{{"code", pyversionfix::CODE_UNSUPPORTED}, {"script", req.value("script", "")}};
  const std::string version = req.value("version", Json()).is_string() ? core::trim(req["version"].get<std::string>()) : "";
  if (!version.empty())
    failure["requires_python"] = "==" + version + (std::count(version.begin(), version.end(), '.') == 1 ? ".*" : "");
  const auto plan = pyversionfix::plan_python_change(failure, project);
  if (!plan)
    return change_message("python_change_unavailable",
                          "Quorvel could not find a Python version to build an environment with here (no suitable "
                          "Python on this computer and none it may download).");
  if (ctx.cancel && ctx.cancel->is_set()) return change_message("cancelled", "The fix was cancelled; nothing was changed.");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Json r;
  {
    CancelBridge bridge(ctx.cancel, [flag] { flag->store(true); });
    r = pyversionfix::apply_python_change(*plan, nullptr, flag);
  }
  if (!r.value("ok", false)) {
    std::string code = r.value("code", Json()).is_string() ? r["code"].get<std::string>() : "";
    if (code.empty()) code = pyversionfix::ERROR_FAILED;
    code = core::utf8_prefix(code, 60);
    if (code == "dependency_install_busy")
      return change_message("env_busy",
                            "Retryable: a dependency installation in this project's environment is still running, and "
                            "it has shown no progress for a long time. Nothing was changed. Wait a moment, then call "
                            "change_python again (or carry on with other steps and retry later).");
    return Json{{"ok", false}, {"code", code}};
  }
  const auto python = managedenv::python_of(project);
  return Json{{"ok", true},
              {"code", ""},
              {"to", plan->to_version},
              {"python", python ? Json(python->string()) : Json(nullptr)},
              {"message", "Created a Quorvel environment with Python " + plan->to_version +
                              " and installed what the script imports."}};
}

}  // namespace

Json run_python_changer(FixContext& ctx, const Json& request) {
  if (ctx.python_changer) return call_executor([&] { return ctx.python_changer(request); });
  return call_executor([&] { return default_python_changer(ctx, request); });
}

}  // namespace quorvel::fixtools::executors
