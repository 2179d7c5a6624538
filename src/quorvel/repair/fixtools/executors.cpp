#include "quorvel/repair/fixtools/executors.h"

#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/envlease.h"

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace quorvel::fixtools::executors {

namespace {

Json failure(const std::string& code, const Json& done = Json::array()) {
  return Json{{"ok", false}, {"code", code}, {"done", done}};
}

// The session's cancel flag, mirrored into the pip runner's own while a
// pip run lasts.
class CancelBridge {
 public:
  explicit CancelBridge(const loop::CancelEvent* session) : session_(session) {
    if (!session_) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (session_->wait(0.25)) {
          pip_.set();
          return;
        }
      }
    });
  }
  ~CancelBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const deprepair::CancelEvent& event() const { return pip_; }

 private:
  const loop::CancelEvent* session_;
  deprepair::CancelEvent pip_;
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
    CancelBridge cancel(ctx.cancel);
    for (const auto& item : items) {
      if (ctx.cancel && ctx.cancel->is_set()) return failure("cancelled", done);
      const auto [code, output] = step(python, item, cancel.event());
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

Json run_python_changer(FixContext& ctx, const Json& request) {
  if (ctx.python_changer) return call_executor([&] { return ctx.python_changer(request); });
  // The managed generation for a new Python version is built with the
  // change tools.
  return Json{{"ok", false},
              {"code", "python_change_unavailable"},
              {"message", "Switching Python versions is not available in this session yet."}};
}

}  // namespace quorvel::fixtools::executors
