/*
 * Turns a failed worker call into the JSON body and HTTP status that the API answers with. The
 * body starts from the error's own message, traceback and code, and facts carried in the error's
 * `extra` are then added to it. A missing dependency takes the longest path: a repair offer is
 * requested, the install route is settled from it, and the outcome is passed to a recording
 * callback. Paths in the project environment facts go through `project_relative` before they are
 * shown, while the callbacks receive those facts unreduced. The error handler at the end applies
 * the same body and status to a `WorkerError` that escapes a route.
 */
#include "quorvel/workers/render/error_payload.h"

#include "core/diskfull.h"
#include "core/log.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/open/context.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/base/logsafe.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace quorvel::pool {

namespace fs = std::filesystem;
using core::truthy;
using http::core_services;
using http::ctx_or_none;
using http::note_native_missing_command;
using http::project_relative;
using http::ProjectPtr;

namespace {

constexpr const char* INSTALLABLE = "installable";
constexpr const char* UNRESOLVABLE = "unresolvable";

// A fact attached to an error: an object under `key` in its extra.
const Json* attached(const WorkerError& e, const char* key) {
  // The pointer refers into `e.extra`, so it is valid only while the error lives unchanged. A
  // value of another type counts as absent, which lets callers read fields without checking the
  // type again.
  auto it = e.extra.find(key);
  return it != e.extra.end() && it->is_object() ? &*it : nullptr;
}

// Builds the reduced copy that goes into the response. It picks named fields instead of copying
// the object, so a new field in the facts stays out of the answer until it is added here.
Json shown_project_env(const Json& pe) {
  Json out = Json::object();
  const std::string code = core::json_str(pe, "code");
  out["code"] = code;
  out["module"] = core::json_str(pe, "module");
  out["venv"] = project_relative(core::json_str(pe, "venv"));
  Json candidates = Json::array();
  // An entry that is not a string is kept as the result for an empty path, not dropped, so the
  // shown list has as many entries as the original.
  if (pe.contains("candidates") && pe["candidates"].is_array())
    for (const auto& c : pe["candidates"]) candidates.push_back(project_relative(c.is_string() ? c.get<std::string>() : ""));
  out["candidates"] = candidates;
  out["python_version"] = pe.contains("health") ? core::json_str(pe["health"], "python_version") : "";
  // The recommendation is shown for this code alone. If it is absent or malformed, the key still
  // appears, with its fields read from an empty object and `generation` null.
  if (code == "environment_confirmation_required") {
    const Json rec = pe.contains("recommended") && pe["recommended"].is_object() ? pe["recommended"] : Json::object();
    out["recommended"] = Json{{"venv", project_relative(core::json_str(rec, "venv"))},
                              {"id", core::json_str(rec, "id")},
                              {"generation", rec.contains("generation") ? rec["generation"] : Json(nullptr)},
                              {"script", core::json_str(rec, "script")}};
  }
  Json system = Json::array();
  if (pe.contains("system") && pe["system"].is_array())
    for (const auto& s : pe["system"]) {
      const Json item = s.is_object() ? s : Json::object();
      // A missing `ok` reads as false, but a missing `requested_module_ok` stays null, so a client
      // can tell "not reported" from "failed".
      system.push_back(Json{{"python", core::json_str(item, "python")},
                            {"source", core::json_str(item, "source")},
                            {"ok", item.contains("ok") && truthy(item["ok"])},
                            {"code", core::json_str(item, "code")},
                            {"support", core::json_str(item, "support")},
                            {"python_version", core::json_str(item, "python_version")},
                            {"matplotlib_version", core::json_str(item, "matplotlib_version")},
                            {"requested_module_ok",
                             item.contains("requested_module_ok") ? item["requested_module_ok"] : Json(nullptr)}});
    }
  out["system"] = system;
  return out;
}

}  // namespace

Json worker_error_payload(const WorkerError& e, const std::string& stage,
                          const std::optional<Json>& figure_snapshot_invalidation) {
  static const std::vector<std::string> RECOVERY_CODES = {
      "script_needs_input",   "script_input_timeout",    "script_needs_arguments",     "tex_command_missing",
      "tex_package_missing",  "tex_compile_failed",      "tex_failed",                 "import_folder_unreadable",
      "import_folder_abi_mismatch", "export_raster_too_large"};
  const std::string& code = e.code();
  Json body{{"error", e.message()}, {"traceback", e.traceback_text}, {"code", code}};
  // Without a project context the body is still built, but no repair offer is made and neither the
  // missing command nor the missing dependency is recorded.
  ProjectPtr ctx = ctx_or_none();
  if (e.extra.contains("missing_command") && ctx)
    note_native_missing_command(ctx->path, e.extra);
  if (figure_snapshot_invalidation) body["figure_snapshot_invalidation"] = *figure_snapshot_invalidation;
  if (!stage.empty()) body["stage"] = stage;
  if (std::find(RECOVERY_CODES.begin(), RECOVERY_CODES.end(), code) != RECOVERY_CODES.end())
    body["params"] = recovery_params(e);
  if (code == "safe_file_operation_blocked") body["params"] = file_operation_blocked_params(e.extra);
  if (code == "missing_input") body["params"] = missing_input_params(e.extra);
  if (code == diskfull::CODE) body["params"] = Json{{"error", e.message()}};
  if (!e.module.empty()) body["module"] = e.module;
  if (code == "engine_files_incomplete") body["engine_module"] = e.engine_module;

  const Json* pe = attached(e, "project_env");
  // Full copy for the offer and recording callbacks; the body gets the reduced form. It stays null
  // when the facts are absent or have no code, and the callbacks then receive that null.
  Json project_env = nullptr;
  if (pe && !core::json_str(*pe, "code").empty()) {
    project_env = *pe;
    body["project_env"] = shown_project_env(*pe);
  }

  if (code == "missing_dependency" && !e.module.empty()) {
    // Starts as the route the worker reported. An offer replaces it, and an unreadable import
    // folder clears it. For example, a route without any offer is answered unchanged.
    std::string route = e.install_route;
    std::optional<Json> offer;
    if (!install_offer_blocked(route) && ctx) {
      if (auto make_offer = core_services().repair_offer) {
        // A failure of the listed kinds is only logged. `offer` then stays empty and the answer
        // goes out with the route the worker reported.
        try {
          offer = make_offer(ctx->path, e.script_name, e.module, project_env);
        } catch (const std::system_error& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        } catch (const std::invalid_argument& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        } catch (const std::domain_error& x) {
          log::warning("quorvel", "依赖修复建议生成失败: %s", x.what());
        }
      }
    }
    // Evaluated at each call, because `offer` may be reset between the two uses. An offer counts
    // as installable only when its `requirement` is truthy.
    auto has_requirement = [&] { return offer && offer->is_object() && truthy(offer->value("requirement", Json())); };
    const Json* unreadable = e.extra.contains("unreadable_folder") && e.extra["unreadable_folder"].is_object()
                                 ? &e.extra["unreadable_folder"]
                                 : nullptr;
    // An offer with a requirement takes precedence over this case. Otherwise the error is
    // presented as a folder problem, and the module, offer and route are all withdrawn so that the
    // body does not also suggest an install. The message set at the start is kept.
    if (unreadable && unreadable->contains("folder") && !has_requirement()) {
      // The module is missing because its folder cannot be read: that is
      // what the user can repair.
      body["code"] = "import_folder_unreadable";
      Json params{{"folder", (*unreadable)["folder"]}};
      if (unreadable->contains("repair_token")) params["repair_token"] = (*unreadable)["repair_token"];
      body["params"] = params;
      body.erase("module");
      offer.reset();
      route.clear();
    }
    if (offer) {
      body["dependency_repair"] = *offer;
      // An offer without a requirement is still shown, but as unresolvable. An offer of
      // {"requirement": "x"} gives "installable" and keeps the worker's message; an offer of {}
      // gives "unresolvable", and the message is replaced below.
      route = has_requirement() ? INSTALLABLE : UNRESOLVABLE;
    }
    if (!route.empty()) {
      body["install_route"] = route;
      // Only an installable route may promise a one-click install.
      if (route != INSTALLABLE) body["error"] = missing_dependency_message(e.module, route);
    }
    if (ctx) {
      // Runs after the offer and route are settled, so the record gets the offer as answered, or
      // null when it was withdrawn. It gets the original module name even if `module` was erased
      // from the body.
      if (auto note = core_services().note_missing_dependency) {
        try {
          note(ctx->path, e.script_name, e.module, e.python_source, project_env, offer ? *offer : Json(nullptr));
        } catch (const std::system_error& x) {
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        } catch (const std::logic_error& x) {
          // `Json::exception` derives from `std::exception`, not from `std::logic_error`, so it
          // needs the separate handler below.
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        } catch (const Json::exception& x) {
          log::warning("quorvel", "缺依赖现场记录失败: %s", x.what());
        }
      }
    }
  }

  if (const Json* c = attached(e, "confirmation")) body["confirmation"] = *c;
  if (e.missing_input && e.missing_input->is_object()) body["missing_input"] = *e.missing_input;
  if (e.workdir_hint && e.workdir_hint->is_object()) body["workdir_hint"] = *e.workdir_hint;
  if (const Json* d = attached(e, "dependency_preparation")) body["dependency_preparation"] = *d;
  if (const Json* x = attached(e, "explicit"))
    body["explicit"] = Json{{"source", core::json_str(*x, "source")},
                            {"reason", core::json_str(*x, "reason")},
                            {"trigger", core::json_str(*x, "trigger")},
                            {"python", project_relative(core::json_str(*x, "python"))}};
  return body;
}

// Tests the same code that makes the payload add the full-disk `params`, so status and body have
// to change together.
int worker_error_status(const WorkerError& e) { return e.code() == diskfull::CODE ? diskfull::STATUS : 500; }

void install_worker_error_answer(http::App& app) {
  app.on_error([](const http::Request& req, std::exception_ptr ep, http::Response& res) {
    try {
      // Rethrowing is how the concrete type behind an `exception_ptr` is recovered. Returning
      // false reports that the exception was something else and that the response was not filled
      // in.
      std::rethrow_exception(ep);
    } catch (const WorkerError& e) {
      log::error("quorvel", "worker 错误: %s %s: %s", logsafe::known(req.method, logsafe::HTTP_METHODS),
                 logsafe::route(http::matched_rule(req.rule)),
                 e.message());
      // Stage and snapshot invalidation are left at their defaults, so a body made here has
      // neither key. A route that wants them has to catch the error and build the payload itself.
      res.set_json(worker_error_payload(e), worker_error_status(e));
      return true;
    } catch (...) {
      return false;
    }
  });
}

}  // namespace quorvel::pool
