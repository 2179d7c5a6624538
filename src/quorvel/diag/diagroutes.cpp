#include "quorvel/diag/diagroutes.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/ai/convert/convert_candidates.h"
#include "quorvel/base/config.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/base/exectrace_diag.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/envdiag.h"
#include "quorvel/diag/diagdetail.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/diag/renderenvprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/server.h"
#include "quorvel/inputs/runtimeasset.h"
#include "quorvel/native/handoff.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/nativesession.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/render/overrides.h"
#include "quorvel/workers/render/renderauth.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/interp/workerpython.h"

#include <ctime>
#include <future>

namespace quorvel::diagroutes {

namespace {

constexpr const char* LOGGER = "quorvel.diagnostics";
const std::set<std::string> DETAIL_OPTIONS = {"source", "crash_reports", "corrupt_sessions"};

Json list_of(const std::vector<Json>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(e);
  return out;
}

std::optional<Json> task_section(const http::ProjectPtr& ctx) {
  if (!ctx) return std::nullopt;
  try {
    return taskdiag::bundle_section(taskdiag::store(), ctx->id);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> trace_section(const http::ProjectPtr& ctx) {
  if (!ctx) return std::nullopt;
  try {
    // The project's two scopes: its id and its resolved folder.
    std::set<std::string> scopes;
    for (const std::string& key : {ctx->id, ctx->path.string()})
      if (auto scope = exectrace::scope_for(key)) scopes.insert(*scope);
    if (scopes.empty() || !exectrace::enabled()) return std::nullopt;
    return exectrace_diag::bundle_section(exectrace::recorder().recent(scopes, exectrace_diag::BUNDLE_TRACES + 1));
  } catch (...) {
    log::debug(LOGGER, "执行追踪进诊断包失败");
    return std::nullopt;
  }
}

// How the project's interpreter was decided: the source of the effective
// interpreter (without discovery) and the remembered decision's facts.
Json environment_resolution(const std::filesystem::path& figures_dir) {
  Json out = Json::object();
  try {
    out["source"] = workerpython::resolve_worker_python(figures_dir.string(), std::nullopt, false).source;
  } catch (...) {
    out["source"] = "";
  }
  Json rec;
  try {
    rec = projectenv::remembered_record(figures_dir);
  } catch (...) {
    rec = nullptr;
  }
  if (!rec.is_object()) rec = Json::object();
  for (const char* k : {"automatic", "trigger", "module", "python_version", "matplotlib_version", "support"})
    out[k] = rec.contains(k) ? rec[k] : Json(nullptr);
  if (rec.contains("python_relative") && rec["python_relative"].is_string())
    out["executable"] = rec["python_relative"];
  else if (rec.contains("path") && rec["path"].is_string() && !rec["path"].get<std::string>().empty())
    out["executable"] = projectenv::project_relative(figures_dir, rec["path"].get<std::string>());
  else
    out["executable"] = nullptr;
  return out;
}

}  // namespace

Payload read_frontend_payload(const http::Request& req, size_t limit) {
  Payload p;
  try {
    if (req.body.empty()) return p;
    if (req.body_over_limit || req.body.size() > limit) {
      log::warning(LOGGER, "诊断载荷超出上限（>%d 字节），本次只出环境诊断包", limit);
      p.dropped = true;
      return p;
    }
    auto j = core::try_parse_json(core::decode_utf8_lossy(req.body));
    if (!j || !j->is_object()) {
      p.dropped = true;
      return p;
    }
    p.value = std::move(*j);
  } catch (...) {
    p = Payload{};
  }
  return p;
}

Json diagnostics_project_status() {
  http::ProjectPtr ctx;
  try {
    ctx = http::ctx_or_none();
  } catch (...) {
    ctx = nullptr;
  }
  Json status = http::project_status(ctx);
  if (!ctx) return status;
  try {
    status["dependency_repair"] = depprogress::diagnostics_state(ctx->path);
    status["missing_dependencies"] = list_of(depprogress::recent_missing_dependencies(ctx->path));
    status["missing_commands"] = list_of(depprogress::recent_missing_commands(ctx->path));
    status["managed_environment_jobs"] = list_of(envdiag::recent(ctx->path));
    status["recent_runs"] = taskdiag::run_summary(taskdiag::store(), ctx->id);
    status["environment_resolution"] = environment_resolution(ctx->path);
  } catch (...) {
    // What could be had stands.
  }
  return status;
}

std::optional<std::string> request_port(const http::Request& req) {
  const std::string host = req.header("Host");
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return host.substr(colon + 1);
}

DetailRequest detail_request(const http::Request& req, const Payload& payload) {
  DetailRequest d;
  if (payload.value) {
    d.detail = diagnostics_frontend::sanitize_detail(payload.value->value("detail", Json(nullptr)));
  }
  const Json chosen = req.has_param("options")
                          ? diagdetail::options_from_query(req.param("options"))
                          : (payload.value ? payload.value->value("detail_options", Json(nullptr)) : Json(nullptr));
  const diagdetail::DetailOptions o = diagdetail::parse_options(chosen);
  for (const auto& k : diagdetail::OPTION_KEYS)
    if (o.on(k)) d.options.insert(k);
  return d;
}

namespace {

// The arguments every bundle of a request shares.
diagnostics::BundleArgs bundle_args(const http::Request& req, const Payload& payload) {
  http::ProjectPtr ctx;
  try {
    ctx = http::ctx_or_none();
  } catch (...) {
  }
  diagnostics::BundleArgs a;
  a.project_status = diagnostics_project_status();
  a.port = request_port(req);
  a.frontend = payload.value;
  a.payload_dropped = payload.dropped;
  a.task_snapshots = task_section(ctx);
  a.exec_traces = trace_section(ctx);
  return a;
}

}  // namespace

std::string build_export_bundle(const http::Request& req, const Payload& payload) {
  return diagnostics::build_bundle(bundle_args(req, payload));
}

namespace {

// What a live native session tells the probe.
renderenvprobe::NativeInputs native_inputs(const nativesession::NativeSession& s) {
  renderenvprobe::NativeInputs n;
  n.interpreter = s.interpreter;
  n.fingerprint = s.interpreter_fingerprint;
  n.python_version = s.python_version;
  n.cwd = s.cwd;
  n.target_kind = s.target_kind;
  n.receipt = s.build_runtime();
  n.diagnostics = s.diagnostics();
  if (s.spec) {
    const auto& f = s.spec->fields();
    if (!f.env_source.empty()) n.launch_env = f.env.value_or(execsetup::Env{});
    n.launch_root = f.project_root;
    n.launch_target = f.target;
  }
  return n;
}

// Who renders the focused panel (the first of the front end's override
// list): its recorded profile and, for a native one, the live session
// routed to its script and stem. Nothing is started here.
renderenvprobe::Focus render_focus(const http::ProjectPtr& ctx, const Json& frontend) {
  renderenvprobe::Focus focus;
  if (!ctx || !frontend.is_object() || !frontend.contains("overrides") || !frontend["overrides"].is_array() ||
      frontend["overrides"].empty())
    return focus;
  const Json& first = frontend["overrides"][0];
  if (!first.is_object() || !first.contains("panel") || !first["panel"].is_string()) return focus;
  const std::string panel = first["panel"].get<std::string>();
  if (!runtimeasset::is_runtime_id(Json(panel))) return focus;
  const std::string project = ctx->path.string();
  try {
    if (renderauth::profile_of(project, panel) != execsetup::PROFILE_NATIVE) return focus;
    focus.native_recorded = true;
    if (!ctx->registry) throw std::runtime_error("no registry");
    const auto resolver = http::core_services().resolve_runtime;
    const std::optional<Json> target =
        resolver ? resolver(panel, *ctx->registry) : http::resolve_runtime_in(panel, *ctx->registry);
    if (!target) return focus;
    auto session = nativeregistry::registry().route_for(project, target->value("script", ""),
                                                        target->value("stem", ""));
    if (session && !session->interpreter.empty()) focus.session = native_inputs(*session);
  } catch (const std::exception& e) {
    const std::string name = log::exception_type_name(e);
    const auto colon = name.rfind("::");
    focus = renderenvprobe::Focus{};
    focus.profile_error = colon == std::string::npos ? name : name.substr(colon + 2);
  }
  return focus;
}

// The render environment of the focused panel.
Json render_environment(const http::ProjectPtr& ctx, const Json& frontend) {
  renderenvprobe::SafeInputs in;
  if (ctx) in.project_dir = ctx->path.string();
  if (frontend.is_object() && frontend.contains("overrides") && frontend["overrides"].is_array())
    for (const auto& p : frontend["overrides"])
      if (p.is_object() && p.contains("script") && p["script"].is_string()) {
        in.script = p["script"].get<std::string>();
        break;
      }
  const std::string project = ctx ? ctx->path.string() : std::string();
  in.interpreter = [project, script = in.script]() {
    using Found = std::optional<std::pair<std::string, std::string>>;
    try {
      auto r = workerpython::resolve_worker_python(project, script, false);
      return std::make_pair(Found({r.python, r.source}), std::string());
    } catch (const std::exception& e) {
      return std::make_pair(Found(), std::string(e.what()));
    }
  };
  in.env_override = workerpython::worker_python_env();
  in.workdir_mode = [project] { return workdir::mode_for(project); };
  return renderenvprobe::document(in, render_focus(ctx, frontend));
}

diagdetail::Sources detail_sources(const http::ProjectPtr& ctx, const Json& project_status, const DetailRequest& d) {
  diagdetail::Sources s;
  s.project = project_status;
  s.frontend = d.detail;
  s.app_log = config::data_path({"cache", "app.log"});
  s.sidecar_log = handoff::sidecar_log_path();
  s.requests = http::request_ring().snapshot();
  s.request_capacity = http::request_ring().capacity();
  if (ctx) {
    try {
      if (ctx->registry) s.scripts = ctx->registry->all_scripts();
    } catch (...) {
    }
    try {
      s.attempted = taskdiag::store().attempted_scripts(ctx->id);
      s.task_section = taskdiag::bundle_section(taskdiag::store(), ctx->id, 24);
    } catch (...) {
    }
    try {
      s.fix_journey = prepsession::sessions().fix_journeys(ctx->id);
    } catch (...) {
    }
    try {
      if (const auto audit = diagnostics::installed_services().repair_audit) s.fix_audit = audit(ctx->id);
    } catch (...) {
    }
    // The write-back's baked baselines of the project, for the panels the
    // page reports overrides of.
    try {
      const overrides::Services os = overrides::services();
      if (os.load_baked) s.baked = os.load_baked();
    } catch (...) {
    }
    // Recent conversions of the project and, for a kept failed attempt, the
    // script the agent wrote.
    try {
      for (const auto& a : ai_convert::recent_attempts(ai_convert::project_key(ctx->path)))
        s.converts.push_back({a.sid, a.script, a.failed,
                              a.candidate ? std::optional<std::string>(a.candidate->string()) : std::nullopt});
    } catch (...) {
    }
    for (const auto& log : diagnostics::owned_worker_logs(ctx->path.string()))
      s.worker_logs.emplace_back(log.path, log.modified);
  }
  s.render_env = [ctx, frontend = d.detail](const diagdetail::Scrubber&) { return render_environment(ctx, frontend); };
  return s;
}

}  // namespace

std::string build_send_bundle(const http::Request& req, const Payload& payload, const DetailRequest& detail) {
  diagdetail::register_default_collectors();
  http::ProjectPtr ctx;
  try {
    ctx = http::ctx_or_none();
  } catch (...) {
  }
  diagnostics::BundleArgs a = bundle_args(req, payload);
  // The report waits mostly on probes of other programs (the bundled
  // runtime's packages, the coding agents): it is built on a thread of its
  // own while the detail files are collected here.
  auto report = std::async(std::launch::async, [&a] { return diagnostics::build_report(a.project_status, a.port); });
  diagdetail::DetailOptions options;
  options.source = detail.options.count("source") > 0;
  options.crash_reports = detail.options.count("crash_reports") > 0;
  options.corrupt_sessions = detail.options.count("corrupt_sessions") > 0;
  std::vector<diagdetail::Item> items = diagdetail::collect(detail_sources(ctx, a.project_status, detail), options);
  a.report = report.get();
  const diagdetail::BuildFn build = [&a](const std::vector<diagdetail::Item>& kept, const Json& truncated) {
    a.detail = diagnostics::DetailPayload{diagdetail::entries(kept), diagdetail::options_of(kept), truncated};
    return diagdetail::ratio_safe(diagnostics::build_bundle(a));
  };
  return diagdetail::fit(std::move(items), build, SEND_FIT_LIMIT).bundle;
}

std::string download_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

void bundle_response(http::Response& res, std::string bytes) {
  const std::string stamp = download_stamp();
  res.status = 200;
  res.content_type = "application/zip";
  res.body = std::move(bytes);
  res.set_header("Content-Disposition", std::string("attachment; filename=\"quorvel-diagnostics-") + stamp + ".zip\"");
  res.set_header("Cache-Control", "no-store");
}

std::string send_scope(const http::Request& req) {
  try {
    if (auto ctx = http::ctx_or_none()) return ctx->id;
  } catch (...) {
  }
  if (req.has_param("pj")) return core::trim(req.param("pj"));
  return core::trim(req.header("X-Quorvel-Project"));
}

void send_json(http::Response& res, const Json& payload, int status) {
  res.set_json(payload, status);
  res.set_header("Cache-Control", "no-store");
}

void send_error(http::Response& res, const std::string& code, int status) {
  send_json(res, Json{{"error", code}, {"code", "diag_" + code}}, status);
}

}  // namespace quorvel::diagroutes
