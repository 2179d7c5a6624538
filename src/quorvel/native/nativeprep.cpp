#include "quorvel/native/nativeprep.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/native/desktopproc.h"
#include "quorvel/native/runcodes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/runs/interpreterversion.h"
#include "quorvel/workers/wire/worker_error.h"

#include <chrono>
#include <thread>

namespace quorvel::nativeprep {

using core::Json;

namespace {
const char* LOGGER = "quorvel.nativeprep";
namespace fs = std::filesystem;

// How long the owner may take to confirm the end of a run that has ended
// or was let go to its end (its group's grace, terminate and kill included).
constexpr double OWNER_END_WAIT = 30.0;

pool::WorkerError failure(const std::string& message, const std::string& code, const std::string& script,
                          const std::string& traceback = "") {
  return pool::WorkerError(message, traceback, code, "", script);
}

std::shared_ptr<desktopproc::DesktopProcess> owned_process(const nativesession::SessionPtr& s) {
  return std::dynamic_pointer_cast<desktopproc::DesktopProcess>(s->owner());
}

// The exit status the owner reaped, once it has confirmed the end (the
// session's record when no owner could tell).
std::optional<int> reaped_exit(const nativesession::SessionPtr& s) {
  if (auto owner = owned_process(s)) {
    owner->wait(OWNER_END_WAIT);
    if (auto code = owner->exit_code()) return code;
  }
  const Json code = s->public_state().value("exit_code", Json(nullptr));
  if (code.is_number_integer()) return code.get<int>();
  return std::nullopt;
}

// A script that exited with a status of its own, as the safe road reports
// it: the status in the message and in the record, and the end of what the
// script wrote on standard error as its traceback.
pool::WorkerError exited_failure(const nativesession::SessionPtr& s, int exit) {
  std::string tail;
  if (auto owner = owned_process(s)) tail = owner->stderr_tail().text();
  pool::WorkerError e("脚本以退出码 " + std::to_string(exit) + " 结束", tail, "script_exited", "", s->script_name);
  e.extra["exit_code"] = exit;
  return e;
}

bool ended_by_cancel(const nativesession::SessionPtr& s) {
  return core::json_bool(s->public_state(), "cancelled") || core::json_str(s->last_event(), "reason") == "cancelled";
}
}  // namespace

void end_session(const nativesession::SessionPtr& s) {
  if (!s) return;
  try {
    // The script runs on to its end; each barrier it meets on the way
    // (another show(), the end of the script) is released too.
    auto owner = s->owner();
    for (int i = 0; owner && i < 150 && !owner->finished(); ++i) {
      if (s->state() == nativesession::BARRIER) s->resume();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (owner && owner->finished()) return;
  } catch (const std::exception&) {
  }
  try {
    s->cancel_owned();
  } catch (const std::exception&) {
  }
}

pool::WorkerError run_error(const nativesession::SessionPtr& s) {
  const std::string script = s->script_name;
  // What the process did is known once its owner has seen its end.
  const std::optional<int> reaped = reaped_exit(s);
  if (ended_by_cancel(s)) return failure("运行已取消", "cancelled", script);
  if (reaped && *reaped != 0) return exited_failure(s, *reaped);
  const Json st = s->public_state();
  const Json err = st.value("error", Json(nullptr));
  if (err.is_object()) {
    std::string detail = core::json_str(err, "detail", "运行没有正常结束");
    return failure(detail, core::json_str(err, "code", "bridge_child_exited"), script);
  }
  const int exit = reaped.value_or(-1);
  std::string tail;
  if (auto owner = owned_process(s)) tail = owner->stderr_tail().text();
  return failure("脚本退出（退出码 " + std::to_string(exit) + "），没有留下可编辑的图", exit != 0 ? "script_error" : "no_figure_captured",
                 script, tail);
}

preparation::RunnerOutcome run(const preparation::PlanPtr& plan, const std::function<void()>&,
                               nativeregistry::NativeSessionRegistry* registry) {
  const std::string script = plan->script.value_or("");
  if (!plan->native_spec.is_object() || plan->interpreter.empty() || script.empty())
    throw failure("这份计划没有桌面拥有的启动身份", "desktop_run_launch_invalid", script);
  // A Python outside the supported versions runs no script natively either.
  interpreterversion::refuse_unsupported_python(plan->interpreter, core::json_str(plan->environment, "source"), script);
  auto& reg = registry ? *registry : nativeregistry::registry();
  const fs::path root(plan->project_root);
  // The launch identity, with the project's ignored import folders read afresh.
  execsetup::NativeArgs a;
  a.interpreter = plan->interpreter;
  // The working folder the plan's description names.
  a.cwd = core::json_str(plan->native_spec, "cwd");
  if (a.cwd.empty()) a.cwd = (root / script).parent_path().string();
  a.project_root = root.string();
  a.stdin_mode = execsetup::STDIN_BRIDGE;
  a.env = execsetup::Env{{"PYTHONUNBUFFERED", "1"}};
  a.run_config = plan->run_config();
  if (plan->run && plan->run->is_object() && (*plan->run)["argv"].is_array())
    for (const auto& t : (*plan->run)["argv"]) a.argv.push_back(t.get<std::string>());
  a.ignored_paths = pathignore::paths_for(root.string());
  std::optional<execsetup::ExecutionSetup> spec;
  try {
    spec = execsetup::desktop_native_spec((root / script).string(), a);
  } catch (const std::invalid_argument& e) {
    throw failure(e.what(), "desktop_run_launch_invalid", script);
  }
  // Older runs of the same script give way.
  preparation::service().cancel_project(plan->project_id, script, plan->plan_id);
  reg.cancel_project(root.string(), script, plan->launch_order);
  const std::string plan_id = plan->plan_id;
  nativesession::SessionPtr s;
  try {
    s = desktopproc::start(desktopproc::OwnedLaunch(*spec, plan_id, 200, {}, plan->project_epoch, plan->launch_order,
                                                    [plan_id] { return preparation::service().launch_blocked(plan_id); }),
                           &reg);
  } catch (const runcodes::RunError& e) {
    throw failure(e.message(), e.code(), script);
  } catch (const Error& e) {
    throw failure(e.message(), e.code().empty() ? "bridge_child_exited" : e.code(), script);
  }
  const std::shared_ptr<pool::WorkerSession> worker = s;
  preparation::service().note_owner(plan_id, worker, true);
  std::string st;
  do {
    st = s->wait_for_state({nativesession::BARRIER, nativesession::ENDED, nativesession::FAILED,
                            nativesession::DETACHED},
                           3600);
  } while (st != nativesession::BARRIER && !nativesession::TERMINAL_STATES.count(st));
  if (st != nativesession::BARRIER) throw run_error(s);
  // A script error reported at the barrier: the session ends, the missing
  // command it names is recorded, and the error becomes the failure.
  const Json script_error = s->public_state().value("script_error", Json(nullptr));
  if (script_error.is_object()) {
    end_session(s);
    http::note_native_missing_command(root, script_error);
    throw failure(core::json_str(script_error, "message", "脚本运行出错"), "script_error", script,
                  core::json_str(script_error, "traceback"));
  }
  Json reply;
  try {
    reply = s->ensure_built();
  } catch (const pool::WorkerError&) {
    end_session(s);
    throw;
  } catch (const Error& e) {
    end_session(s);
    throw failure(e.message(), e.code(), script);
  }
  const Json stems = reply.value("stems", Json(nullptr));
  if (!(stems.is_object() || stems.is_array()) || stems.empty()) {
    // Nothing to edit: the script is let go to its end, and how it ended
    // decides the outcome (a status of its own is a failure, not a run
    // that merely drew nothing).
    end_session(s);
    if (!ended_by_cancel(s))
      if (const auto reaped = reaped_exit(s); reaped && *reaped != 0) throw exited_failure(s, *reaped);
    return preparation::RunnerOutcome{worker, reply, true};
  }
  const auto refused = reg.bind_assets(s);
  if (!refused.empty()) {
    end_session(s);
    throw failure("这张图已由另一个本机运行持有: " + core::join(refused, ", "), "native_asset_conflict", script);
  }
  s->publish_built();
  log::info(LOGGER, "本机运行已到达图的停靠点: %s", script);
  return preparation::RunnerOutcome{worker, reply, true};
}

}  // namespace quorvel::nativeprep
