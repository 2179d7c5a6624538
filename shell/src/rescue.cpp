#include "rescue.h"

#include "acl.h"
#include "addresses.h"
#include "app_update.h"
#include "appcontext.h"

#include "core/process.h"
#include "core/strutil.h"

namespace quorvel::shell::rescue {

void record_failure(appstate::RescueState& rescue, const sidecar::StartupFailure& f) {
  rescue.failure.set(appstate::RecordedFailure{f.exit_code, f.stage, f.code, f.spawn_error, f.startup_phase,
                                               f.install_layout});
}

std::optional<appstate::RecordedFailure> rescue_snapshot(appstate::RescueState& rescue) { return rescue.failure.get(); }

void show_rescue_page(appstate::RescueState& rescue, const std::function<bool(const std::string&)>& eval,
                      const sidecar::StartupFailure& failure, const std::string& message, const std::string& log,
                      bool english) {
  record_failure(rescue, failure);
  // The address is absolute: a relative one would resolve against the
  // engine's page when the window shows it (after a failed restart).
  (void)eval(addresses::location_replace_script(addresses::rescue_page(message, log, english)));
}

bool is_rescue_page(const commands::Call& call) {
  if (call.window != acl::MAIN) return false;
  auto u = addresses::parse_url(call.url);
  return u && u->scheme == addresses::ASSET_SCHEME && u->host && *u->host == addresses::ASSET_HOST &&
         u->path == "/error.html";
}

bool updater_configured() { return app_update::updater_configured(appcontext::app_context()); }

bool diag_upload_enabled() {
  auto no = core::env_get("QUORVEL_NO_DIAG_UPLOAD");
  auto yes = core::env_get("QUORVEL_DIAG_UPLOAD");
  if (no && core::trim(*no) == "1") return false;
  if (yes && core::trim(*yes) == "0") return false;
  return true;
}

core::Json rescue_status(appstate::RescueState& rescue) {
  const bool shown = rescue.app_page_shown.load();
  auto failure = rescue_snapshot(rescue);
  core::Json j = core::Json::object();
  j["eligible"] = !shown;
  j["reason"] = shown ? core::Json("editing_state_unknown") : core::Json(nullptr);
  j["stage"] = failure ? failure->stage : "unknown";
  j["code"] = failure ? failure->code : "unknown";
  j["exit_code"] = failure && failure->exit_code ? core::Json(*failure->exit_code) : core::Json(nullptr);
  const bool updater = !shown && updater_configured();
  j["update"] = updater;
  j["upload"] = !shown && diag_upload_enabled();
  j["reinstall"] =
      updater && failure && (failure->code == "sidecar_not_found" || failure->code == "sidecar_spawn_failed");
  return j;
}

void register_commands(appstate::RescueState& rescue, commands::Registry& registry) {
  appstate::RescueState* r = &rescue;
  registry.add("rescue_status", {commands::Runs::Inline, [r](const commands::Call& call) {
                                   if (!is_rescue_page(call)) return commands::Answer::error("not_trusted_caller");
                                   return commands::Answer::of(rescue_status(*r));
                                 }});
}

}  // namespace quorvel::shell::rescue
