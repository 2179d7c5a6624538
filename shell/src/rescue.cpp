/*
 * Serves the page shown when the engine fails to start: it keeps the failure, tells the page which
 * remedies apply, and carries out a retry, an update, a reinstall or a diagnostic report.
 * record_failure fills the shared RescueState, and the command handlers read it back through
 * rescue_snapshot. Each handler checks the calling page before it acts, and all but the status
 * query also refuse once the app page has loaded. The diagnostic archive is built on first use and
 * cached, so preview, save and send work on the same one until a new failure or a finished upload
 * drops it.
 */
#include "rescue.h"

#include "acl.h"
#include "addresses.h"
#include "appcontext.h"
#include "launchstate.h"
#include "sourceorder.h"

#include "core/process.h"
#include "core/strutil.h"
#include "core/urlencode.h"

#include <fstream>
#include <stdexcept>

namespace quorvel::shell::rescue {

using commands::Answer;
using commands::ArgKind;
using commands::Call;
using commands::Runs;
using core::Json;

// The failure is stored first and the cached archive dropped second. The other way round, a report
// collected between the two steps could be built from the old failure and stay cached for the new
// one.
void record_failure(appstate::RescueState& rescue, const sidecar::StartupFailure& f) {
  rescue.failure.set(appstate::RecordedFailure{f.exit_code, f.stage, f.code, f.spawn_error, f.startup_phase,
                                               f.install_layout});
  // Never both locks at once.
  rescue.cached_archive.set(std::nullopt);
}

// Hands out a copy, so a caller can read several fields of one failure while another thread
// records the next.
std::optional<appstate::RecordedFailure> rescue_snapshot(appstate::RescueState& rescue) { return rescue.failure.get(); }

void show_rescue_page(appstate::RescueState& rescue, const std::function<bool(const std::string&)>& eval,
                      const sidecar::StartupFailure& failure, const std::string& message, const std::string& log,
                      bool english) {
  // Recorded before the page is loaded, so that the page's first status query already finds this
  // failure.
  record_failure(rescue, failure);
  // The address is absolute: a relative one would resolve against the
  // engine's page when the window shows it (after a failed restart).
  (void)eval(addresses::location_replace_script(addresses::rescue_page(message, log, english)));
}

// True when the call comes from the main window and its address is exactly the page /error.html,
// either under the asset scheme and host or under http or https on the reserved local host. The
// query is not compared. An address that does not parse or has no host is refused.
bool is_rescue_page(const Call& call) {
  if (call.window != acl::MAIN) return false;
  auto u = addresses::parse_url(call.url);
  if (!u || !u->host || u->path != "/error.html") return false;
  if (u->scheme == addresses::ASSET_SCHEME) return *u->host == addresses::ASSET_HOST;
  return (u->scheme == "https" || u->scheme == "http") && *u->host == RESERVED_LOCAL_HOST;
}

// Returns the code of the refusal, or nothing when the call may go on. The page is checked first,
// so a foreign caller gets the same answer whatever the state is. Once the app page has loaded,
// the remedies are refused even to the rescue page.
std::optional<std::string> check_rescue_caller(appstate::RescueState& rescue, const Call& call) {
  if (!is_rescue_page(call)) return "not_trusted_caller";
  if (rescue.app_page_loaded.load()) return "editing_state_unknown";
  return std::nullopt;
}

namespace {

// True for an engine file that is missing or could not be started, the failures for which files
// are installed again. Other codes, such as "sidecar_timeout", and the absence of a recorded
// failure give false.
bool repairable(const std::optional<appstate::RecordedFailure>& f) {
  return f && (f->code == "sidecar_not_found" || f->code == "sidecar_spawn_failed");
}

}  // namespace

// Adds the condition on the failure to the caller check. The caller's refusal comes first, so a
// foreign page does not learn whether a reinstall would apply.
std::optional<std::string> check_reinstall_allowed(appstate::RescueState& rescue, const Call& call) {
  if (auto refused = check_rescue_caller(rescue, call)) return refused;
  if (!repairable(rescue_snapshot(rescue))) return "reinstall_not_applicable";
  return std::nullopt;
}

bool updater_configured() { return app_update::updater_configured(appcontext::app_context()); }

// Reads the failure and the loaded flag once each, so the fields of one answer agree with each
// other. When the app page has loaded, update, upload and reinstall are all false. Without a
// recorded failure, stage and code are "unknown".
Json rescue_status(appstate::RescueState& rescue) {
  auto failure = rescue_snapshot(rescue);
  const bool loaded = rescue.app_page_loaded.load();
  Json j = Json::object();
  j["eligible"] = !loaded;
  j["reason"] = loaded ? Json("editing_state_unknown") : Json(nullptr);
  j["stage"] = failure ? failure->stage : "unknown";
  j["code"] = failure ? failure->code : "unknown";
  // Tests whether a code is present, not its value: an exit code of 0 is reported as 0, and null
  // means there was none.
  j["exit_code"] = failure && failure->exit_code ? Json(*failure->exit_code) : Json(nullptr);
  const bool updater = !loaded && updater_configured();
  j["update"] = updater;
  j["upload"] = !loaded && diag_upload_enabled();
  // Narrower than "update": after "sidecar_timeout" with a configured updater, update is true and
  // reinstall false.
  j["reinstall"] = updater && repairable(failure);
  return j;
}

// Builds the archive inside the cache's lock, so two commands arriving together share one build
// and the second gets the finished copy. The creation time is therefore that of the first build,
// not of a later save or upload.
shell_report::StartupArchive collect_startup_report(appstate::RescueState& rescue,
                                                    const std::function<int64_t()>& unix_now) {
  return rescue.cached_archive.with([&](std::optional<shell_report::StartupArchive>& cached) {
    if (cached) return *cached;
    shell_report::StartupFacts facts = shell_report::build_facts();
    // Takes the failure's lock while the cache's lock is held. record_failure must keep the two
    // apart for this reason: holding them in the opposite order could deadlock. Without a failure
    // the facts stay as build_facts made them.
    if (auto f = rescue_snapshot(rescue)) {
      facts.stage = f->stage;
      facts.code = f->code;
      facts.exit_code = f->exit_code;
      facts.spawn_error = f->spawn_error;
      facts.startup_phase = f->startup_phase;
      if (f->install_layout)
        facts.install_files = shell_report::InstallFacts{f->install_layout->sidecar_dir, f->install_layout->internal_dir,
                                                         f->install_layout->engine_exe};
    }
    facts.created_at = shell_report::rfc3339_utc(unix_now());
    // Sanitising is the last step before packing, so every field set above passes through it. A
    // fact added after this point would skip it.
    cached = shell_report::build_diag_zip(shell_report::sanitize_startup_facts(std::move(facts)));
    return *cached;
  });
}

std::optional<fs::path> location_path(const std::string& location) {
  // A plain path is taken literally: a "%20" in it is part of the file name and is not decoded.
  if (!location.empty() && location[0] == '/') return fs::path(location);
  auto u = addresses::parse_url(location);
  if (!u || u->scheme != "file" || u->query || u->fragment) return std::nullopt;
  // Decoded after the address was split, so an encoded "?" or "#" ends up in the file name and is
  // not mistaken for the start of a query or fragment.
  const std::string decoded = core::percent_decode(u->path);
  if (decoded.empty() || decoded[0] != '/') return std::nullopt;
  if (!u->host || u->host->empty() || *u->host == "localhost") return fs::path(decoded);
  return fs::path("//" + *u->host + decoded);
}

// Returns the report's id or an error with its code. One upload runs at a time: a second call does
// not wait but gets "busy".
std::variant<std::string, shell_report::UploadError> send_startup_report(appstate::RescueState& rescue,
                                                                       const Services& services) {
  using shell_report::UploadError;
  if (!diag_upload_enabled()) return UploadError{"uploads_disabled", false, std::nullopt};
  if (!rescue.send_gate.try_acquire()) return shell_report::client_error("busy");
  std::variant<std::string, UploadError> outcome;
  // An exception becomes the outcome "internal", so that the cache check and the release of the
  // gate below are still reached.
  try {
    const shell_report::StartupArchive archive = collect_startup_report(rescue, services.unix_now);
    // An archive of exactly the limit is still sent.
    if (archive.zip.size() > shell_report::MAX_ARCHIVE_BYTES)
      outcome = shell_report::client_error("too_large");
    else
      outcome = shell_report::upload_archive(archive, services.target(), services.send_io);
  } catch (const std::exception&) {
    outcome = shell_report::client_error("internal");
  }
  // After success, or an error saying that the upload can no longer be continued, the archive is
  // dropped and the next send builds a new one. Other errors keep it, so a repeated attempt sends
  // the same archive. This happens before the gate opens, so the next sender cannot pick up the
  // old one.
  const auto* e = std::get_if<UploadError>(&outcome);
  if (!e || e->code == "expired" || e->code == "not_found" || e->code == "session_closed")
    rescue.cached_archive.set(std::nullopt);
  rescue.send_gate.release();
  return outcome;
}

namespace {

// Gives a bare refusal code the JSON form of an updater error, so the page reads refusals and real
// update failures in the same way.
Answer update_refusal(const std::string& code) {
  return Answer::error(app_update::UpdateError{code, {}}.json());
}

Answer install_answer(const app_update::InstallAnswer& answer) {
  if (auto* e = std::get_if<app_update::UpdateError>(&answer)) return Answer::error(e->json());
  return Answer::of(app_update::source_json(std::get<app_update::UpdateSource>(answer)));
}

// The file name of a path, with characters that are no valid text replaced.
Json file_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  // A path that ends in a slash has no file name, which gives null.
  if (name.empty()) return nullptr;
  if (core::is_valid_utf8(name)) return name;
  std::string out;
  for (unsigned char c : name) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Answers the saved file's name, null when the user cancelled, or "save_failed" for every failure
// on the way. The archive is fetched before the dialog opens, so a new failure recorded while the
// dialog is up does not change what is saved.
Answer save_archive(appstate::RescueState& rescue, const Services& s) {
  const shell_report::StartupArchive archive = collect_startup_report(rescue, s.unix_now);
  SaveChoice choice;
  try {
    choice = s.save_dialog(shell_report::ARCHIVE_FILE_NAME);
  } catch (const std::exception&) {
    return Answer::error("save_failed");
  }
  if (choice.what == SaveChoice::What::Cancelled) return Answer::of(nullptr);
  if (choice.what == SaveChoice::What::Failed) return Answer::error("save_failed");
  auto path = location_path(choice.location);
  if (!path) return Answer::error("save_failed");
  {
    // An existing file at the chosen place is emptied and overwritten.
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(archive.zip.data(), static_cast<std::streamsize>(archive.zip.size()));
    // Closed by hand before the check, because the last buffered bytes are written here and a full
    // disk may show up no earlier. The stream keeps its error state, so the one check covers
    // opening, writing and closing.
    out.close();
    if (!out) return Answer::error("save_failed");
  }
  return Answer::of(file_name_of(*path));
}

}  // namespace

// An unset callback is reported here, at registration, and not when a user first presses the
// button that needs it. The handlers keep a plain pointer to `rescue`, which must therefore
// outlive them; the services are moved into one constant object that they share.
void register_commands(appstate::RescueState& rescue, commands::Registry& registry, Services services) {
  if (!services.update || !services.config_dir || !services.unix_now || !services.stop_engine ||
      !services.mark_clean || !services.restart || !services.save_dialog || !services.send_io.exchange ||
      !services.send_io.sleep_ms || !services.target)
    throw std::logic_error("rescue services incomplete");
  appstate::RescueState* r = &rescue;
  auto s = std::make_shared<const Services>(std::move(services));
  // Checks the page alone, not the loaded flag: the page can still ask after the remedies are
  // closed and gets eligible false with the reason.
  registry.add("rescue_status", {Runs::Inline, [r](const Call& call) {
                                   if (!is_rescue_page(call)) return Answer::error("not_trusted_caller");
                                   return Answer::of(rescue_status(*r));
                                 }});
  registry.add("rescue_retry", {Runs::Task, [r, s](const Call& call) {
                                  if (auto refused = check_rescue_caller(*r, call)) return Answer::error(*refused);
                                  // The first accepted call sets the flag and goes on; a repeated
                                  // click is answered with null and does nothing. The caller check
                                  // stands before it, so a refused call does not use up the one
                                  // retry.
                                  if (r->retry_started.exchange(true)) return Answer::of(nullptr);
                                  auto failure = rescue_snapshot(*r);
                                  // After a timeout, a marker with the current time is written for
                                  // the next start. Its result is dropped on purpose: a marker
                                  // that cannot be written must not prevent the retry.
                                  if (failure && failure->code == "sidecar_timeout")
                                    (void)launchstate::write_safe_start_once(
                                        launchstate::safe_start_once_path(s->config_dir()),
                                        static_cast<uint64_t>(s->unix_now()));
                                  s->stop_engine();
                                  s->mark_clean();
                                  // Comes last, since the marker, the stop and the clean mark have
                                  // to be done before the restart.
                                  s->restart();
                                  return Answer::of(nullptr);
                                }});
  registry.add("rescue_reinstall",
               {Runs::Task,
                [r, s](const Call& call) {
                  if (auto refused = check_reinstall_allowed(*r, call)) return update_refusal(*refused);
                  const auto& context = appcontext::app_context();
                  auto endpoints = app_update::read_updater_endpoints(context);
                  if (!endpoints) return update_refusal(app_update::codes::CONFIG_MISSING);
                  const auto region = sourceorder::source_order(commands::optional_text_arg(call, "uiLang"));
                  // The running version is offered again: files that went
                  // missing are restored by the same release.
                  auto checked =
                      app_update::check_for_update_over(context, *s->update, {region.begin(), region.end()}, true);
                  if (auto* e = std::get_if<app_update::UpdateError>(&checked)) return Answer::error(e->json());
                  // The check itself worked but offered no release, so there is nothing to install
                  // from.
                  if (!std::get<std::optional<app_update::UpdateSummary>>(checked))
                    return update_refusal("reinstall_unavailable");
                  // The empty callback drops the download events: the page learns the outcome from
                  // the answer alone.
                  return install_answer(app_update::install_update_task(*s->update, context, *endpoints,
                                                                        app_update::download_policy(),
                                                                        [](const app_update::DownloadEvent&) {},
                                                                        std::nullopt, true));
                },
                {{"uiLang", ArgKind::OptionalText}}});
  registry.add("rescue_update_check",
               {Runs::Task,
                [r, s](const Call& call) {
                  if (auto refused = check_rescue_caller(*r, call)) return update_refusal(*refused);
                  auto answer = app_update::check_for_update(appcontext::app_context(), *s->update,
                                                             commands::optional_text_arg(call, "uiLang"));
                  if (auto* e = std::get_if<app_update::UpdateError>(&answer)) return Answer::error(e->json());
                  const auto& summary = std::get<std::optional<app_update::UpdateSummary>>(answer);
                  // Null tells the page that the check succeeded and found no update; failures
                  // took the error path above.
                  return Answer::of(summary ? summary->json() : Json(nullptr));
                },
                {{"uiLang", ArgKind::OptionalText}}});
  registry.add("rescue_update_install",
               {Runs::Task,
                [r, s](const Call& call) {
                  if (auto refused = check_rescue_caller(*r, call)) return update_refusal(*refused);
                  // Passes on the version named by the page, so that the installer can hold it
                  // against what is on offer.
                  return install_answer(app_update::install_command(appcontext::app_context(), *s->update,
                                                                    [](const app_update::DownloadEvent&) {},
                                                                    commands::text_arg(call, "expectedVersion")));
                },
                {{"expectedVersion", ArgKind::Text}}});
  // May be the call that builds the archive; what it shows is then what save and send use, as long
  // as the cache is not dropped.
  registry.add("rescue_diag_preview", {Runs::Inline, [r, s](const Call& call) {
                                         if (auto refused = check_rescue_caller(*r, call)) return Answer::error(*refused);
                                         return Answer::of(shell_report::preview_json(collect_startup_report(*r, s->unix_now)));
                                       }});
  registry.add("rescue_diag_save", {Runs::Task, [r, s](const Call& call) {
                                      if (auto refused = check_rescue_caller(*r, call)) return Answer::error(*refused);
                                      return save_archive(*r, *s);
                                    }});
  registry.add("rescue_diag_send", {Runs::Task, [r, s](const Call& call) {
                                      // A refusal is wrapped as an upload error, the same form
                                      // send_startup_report's errors take, so the page handles one
                                      // shape for this command.
                                      if (auto refused = check_rescue_caller(*r, call))
                                        return Answer::error(shell_report::UploadError{*refused, false, std::nullopt}.json());
                                      auto sent = send_startup_report(*r, *s);
                                      if (auto* e = std::get_if<shell_report::UploadError>(&sent))
                                        return Answer::error(e->json());
                                      return Answer::of(Json{{"report_id", std::get<std::string>(sent)}});
                                    }});
}

}  // namespace quorvel::shell::rescue
