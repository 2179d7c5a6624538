/*
 * Runs an in-app update at startup when an environment switch asks for it, reporting each stage
 * through the callbacks in RunIo. start_if_asked moves the work to a detached thread, where
 * run_e2e_update reads the endpoints, settles the sources, checks for a version and installs it. A
 * failure ends the process with a code of its own stage, a successful install restarts it, and an
 * up-to-date result leaves it running.
 */
#include "startup_update.h"

#include "appcontext.h"
#include "sourceorder.h"

#include "core/process.h"

#include <thread>

namespace quorvel::shell::startup_update {

using app_update::UpdateSource;

// The match is exact: "true", "yes" or an unset variable leaves the switch off.
bool switch_on(const std::optional<std::string>& value) { return value && *value == "1"; }

// Values other than the two exact names count as no pin, so the caller falls back to the region
// order.
std::optional<UpdateSource> pinned_source(const std::optional<std::string>& value) {
  if (value && *value == "mirror") return UpdateSource::Mirror;
  if (value && *value == "github") return UpdateSource::Github;
  return std::nullopt;
}

// An empty list gives "[]"; two attempts give "[a, b]", since the separator is written before each
// entry but the first.
std::string attempts_log(const std::vector<app_update::Attempt>& attempts) {
  std::string out = "[";
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (i) out += ", ";
    out += app_update::attempt_log(attempts[i]);
  }
  return out + "]";
}

void run_e2e_update(app_update::UpdateState& state, const RunIo& io) {
  const auto line = [&](const std::string& text) { io.write_line("[e2e-update] " + text); };
  // The clean mark must come before end_process, as code after that call may never run. Callers
  // return at once, so the update can't carry on if it does come back.
  const auto end = [&](int code) {
    io.mark_clean();
    io.end_process(code);
  };
  const auto& context = appcontext::app_context();
  auto endpoints = app_update::read_updater_endpoints(context);
  if (!endpoints) {
    line(std::string("updater 不可用: ") + app_update::codes::CONFIG_MISSING);
    return end(EXIT_NO_UPDATER);
  }
  std::vector<UpdateSource> sources;
  // A pinned list holds one source, which leaves the check nothing to fall back to.
  if (auto pinned = pinned_source(core::env_get(SOURCE_SWITCH))) {
    sources = {*pinned};
    line(std::string("来源钉死为 ") + app_update::source_json(*pinned) + "（不回退）");
  } else {
    const auto order = sourceorder::source_order(std::nullopt);
    sources.assign(order.begin(), order.end());
  }
  auto checked = app_update::check_for_update_over(context, state, sources, false);
  if (auto* e = std::get_if<app_update::UpdateError>(&checked)) {
    line("检查更新失败: " + e->code + " " + attempts_log(e->attempts));
    return end(EXIT_CHECK_FAILED);
  }
  // The error case has already returned, so this std::get can't throw. An empty optional means
  // that no newer version was found, and the process is neither marked clean nor ended.
  const auto& summary = std::get<std::optional<app_update::UpdateSummary>>(checked);
  if (!summary) {
    line("已是最新版本，照常启动");
    return;
  }
  line("发现新版本 " + summary->version + "（来源 " + app_update::source_json(summary->source) + "），开始下载安装");
  // Dereferencing endpoints relies on the early return above. Download events are dropped by the
  // empty callback.
  auto installed = app_update::install_update_task(state, context, *endpoints, app_update::download_policy(),
                                                   [](const app_update::DownloadEvent&) {}, std::nullopt, false);
  if (auto* e = std::get_if<app_update::UpdateError>(&installed)) {
    line("下载/安装失败: " + e->code + " " + attempts_log(e->attempts));
    return end(EXIT_INSTALL_FAILED);
  }
  line(std::string("安装完成（来源 ") + app_update::source_json(std::get<UpdateSource>(installed)) + "），重启到新版本");
  io.mark_clean();
  io.restart();
}

void start_if_asked(app_update::UpdateState& state, RunIo io) {
  if (!switch_on(core::env_get(SWITCH))) return;
  io.write_line("[e2e-update] ⚠ QUORVEL_E2E_RUN_UPDATE=1：启动即执行应用内更新（仅测试用，勿在生产设置）");
  // The detached thread keeps only a pointer, so state must outlive the whole update; io is moved
  // into the closure and lives as long as the thread needs it.
  app_update::UpdateState* s = &state;
  std::thread([s, io = std::move(io)] { run_e2e_update(*s, io); }).detach();
}

}  // namespace quorvel::shell::startup_update
