#include "core/log.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/base/config.h"
#include "quorvel/export/exportcallbacks.h"
#include "quorvel/export/exportevents.h"
#include "quorvel/export/exportjob.h"
#include "quorvel/export/exportroute.h"
#include "quorvel/export/exporttelemetry.h"
#include "quorvel/export/figureserial.h"
#include "quorvel/export/producers.h"
#include "quorvel/export/routes.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/rendercore/child/renderhost.h"
#include "quorvel/rendercore/pdfbackend.h"
#include "quorvel/base/logsafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace quorvel::exportroutes {

namespace fs = std::filesystem;
using core::Json;
using exportjob::JobPtr;
using http::Request;
using http::Response;

namespace {

// The SVG sandbox of the asset route: an exported SVG never runs scripts
// with the engine's origin.

Json read_body(const Request& req) {
  auto body = req.json();
  if (!body) throw http::HttpAbort{400};
  if (body->is_null()) return Json::object();
  return std::move(*body);
}

fs::path export_dir_for(const http::ProjectPtr& ctx) {
  return config::project_export_dir(ctx ? std::optional<fs::path>(ctx->path) : std::nullopt);
}

struct Prepared {
  JobPtr job;
  http::ProjectPtr ctx;
};

// The figures an original-scope export reads from the project.
std::vector<std::string> original_figures(const exportreq::ExportRequest& r) {
  std::vector<std::string> ids;
  if (r.merge_pdf)
    for (const auto& page : r.merge_pdf->pages) ids.push_back(page.figure_id);
  else if (r.original)
    ids.push_back(r.original->figure_id);
  return ids;
}

Prepared prepare_job(const Json& body) {
  rendercore::pdfbackend::selected();
  Prepared p;
  p.ctx = http::request_ctx();
  fs::path dir = export_dir_for(p.ctx);
  p.job = exportjob::prepare(body, dir, exportreq::FORMATS,
                             p.ctx ? std::optional<std::string>(p.ctx->id) : std::nullopt);
  try {
    figureserial::refuse_outside_project(original_figures(p.job->request));
  } catch (...) {
    exportjob::discard(p.job);
    throw;
  }
  exportjob::sweep_stale_tmp_dirs(dir);
  p.job->on_terminal = [](const exportjob::ExportJob& j) { exporttelemetry::send_result(j); };
  producers::prepare_formulas(p.job->request);
  return p;
}

bool belongs(const JobPtr& job) {
  if (!job->project_id) return true;
  auto ctx = http::request_ctx();
  return ctx && ctx->id == *job->project_id;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

void log_sync_result(const exportjob::ExportJob& job, double elapsed_ms) {
  std::vector<std::string> names;
  for (const auto& o : job.outputs_without_manifests())
    if (o.status == "done" && o.name) names.push_back(*o.name);
  std::string status = job.status();
  const std::vector<std::string> job_warnings = job.warnings();
  log::info("export", "export %s: files [%s], scope %s, formats %s, %s ms, %s warnings",
            logsafe::known(status, exportjob::STATUSES), joined(names),
            logsafe::known(job.request.scope, exportreq::SCOPES),
            logsafe::known_each(job.request.formats, exportreq::FORMATS), std::llround(elapsed_ms),
            job_warnings.size());
  std::vector<std::vector<log::Arg>> warnings;
  for (const auto& w : job_warnings) warnings.push_back({log::Arg(w)});
  log::write_each(log::Level::Warning, "export", "export warning: %s", std::move(warnings));
}

exportjob::RunHooks hooks_for(const Json& body, const Prepared& p,
                              std::shared_ptr<const producers::ArtifactSources> sources) {
  exportjob::RunHooks h;
  h.produce = [sources](exportjob::ExportJob& job, const fs::path& staging) {
    // The snapshots this export loads stay pinned until it ends.
    svgexecution::PinScope pins;
    return producers::produce(job, staging, sources.get());
  };
  h.report = exportcallbacks::style_check_report(body);
  h.inspect = [](exportjob::ExportJob& job, std::vector<exportjob::Produced> items) {
    return exportcallbacks::inspect(job, std::move(items));
  };
  h.classify_error = exportcallbacks::classify_error;
  h.commit_guard = exportcallbacks::commit_guard(p.ctx ? std::optional<fs::path>(p.ctx->path) : std::nullopt, *sources);
  return h;
}

// What is built after the job was registered (its project, the selected-
// source contexts, the commit guard) can still refuse the request, and a
// refused request leaves no job behind (it would stay pending for good).
template <typename F>
auto before_run(const Prepared& p, F build) {
  try {
    return build();
  } catch (...) {
    exportjob::discard(p.job);
    throw;
  }
}

// Binds a callback's thread to the project that started the export.
template <typename F>
auto bound(const http::ProjectPtr& ctx, F f) {
  return [ctx, f](auto&&... args) {
    http::BoundProject b(ctx);
    return f(std::forward<decltype(args)>(args)...);
  };
}

// A background job has nobody to retry a render the render child's queue
// turned away: its renders wait for their turn, as long as the job is not
// cancelled and the engine not stopping.
template <typename F>
auto waiting_for_renders(F f) {
  return [f](exportjob::ExportJob& job, auto&&... args) {
    rendercore::RenderHost::SlotWait wait([&job] { return job.cancelled(); });
    return f(job, std::forward<decltype(args)>(args)...);
  };
}

void api_export(Request& req, Response& res) {
  Json body = read_body(req);
  Prepared p = prepare_job(body);
  exportjob::RunHooks hooks = before_run(p, [&] {
    auto sources =
        std::make_shared<const producers::ArtifactSources>(exportcallbacks::artifact_sources(p.job->request));
    return hooks_for(body, p, sources);
  });
  // The body is read no further: it is let go while the export runs.
  core::release_on_kept_thread(std::move(body));
  auto t0 = std::chrono::steady_clock::now();
  exportjob::run_to_end(p.job, hooks);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  log_sync_result(*p.job, ms);
  exportcallbacks::export_telemetry(*p.job);
  auto [answer, status] = exportcallbacks::legacy_response(*p.job);
  res.set_json(answer, status);
}

void api_export_start(Request& req, Response& res) {
  Json body = read_body(req);
  // The request is checked first (400 for a bad body, with or without a
  // project); a background export then needs its project, and a refusal
  // leaves no job behind.
  Prepared p = prepare_job(body);
  http::ProjectPtr ctx = before_run(p, [] { return http::current_ctx(); });
  exportjob::RunHooks h = before_run(p, [&] {
    auto sources =
        std::make_shared<const producers::ArtifactSources>(exportcallbacks::artifact_sources(p.job->request));
    exportjob::RunHooks hooks = hooks_for(body, p, sources);
    hooks.produce = bound(ctx, waiting_for_renders(hooks.produce));
    hooks.inspect = bound(ctx, waiting_for_renders(hooks.inspect));
    auto publish = exportevents::progress_publisher(ctx->id);
    std::weak_ptr<exportjob::ExportJob> weak = p.job;
    hooks.publish = [publish, weak](const Json& payload) {
      publish(payload);
      std::string status = core::json_str(payload, "status");
      if (status == "done" || status == "partial")
        if (auto job = weak.lock()) exportcallbacks::export_telemetry(*job);
    };
    return hooks;
  });
  exportjob::run_async(p.job, std::move(h));
  res.set_json(p.job->to_payload());
}

void api_export_state(Request& req, Response& res) {
  std::string id = req.param("job_id");
  JobPtr job = id.empty() ? nullptr : exportjob::get(id);
  if (job && belongs(job))
    res.set_json(job->to_payload());
  else
    res.set_json(Json{{"job_id", id}, {"status", "unknown"}});
  res.set_header("Cache-Control", "no-store");
}

void api_export_cancel(Request& req, Response& res) {
  Json body = req.body.empty() ? Json::object() : read_body(req);
  std::string id = body.is_object() ? core::json_str(body, "job_id") : "";
  JobPtr job = id.empty() ? nullptr : exportjob::get(id);
  bool ok = job && belongs(job) && exportjob::cancel(id);
  res.set_json(Json{{"cancelling", ok}});
}

// Where the SVG of a PDF panel comes from a stored snapshot of its figure
// (its route's condition `figure_snapshot`), whether the export would find
// one now, by panel id: the page says so before the export starts. A file
// that cannot be read is left out; the export itself tells.
Json svg_snapshots(const exportreq::ExportRequest& request, const Json& route) {
  Json out = Json::object();
  const Json& panels = route.contains("panels") ? route["panels"] : Json::object();
  std::vector<std::pair<std::string, Json>> asked;  // id, reference
  auto consider = [&](const std::string& id, const Json& overrides, const Json& reference) {
    if (exportroute::file_kind_of(id) != "pdf" || (overrides.is_array() && !overrides.empty())) return;
    if (out.contains(id) || !panels.contains(id)) return;
    const Json& svg = panels[id].value("formats", Json::object()).value("svg", Json::object());
    const Json conditions = svg.value("conditions", Json::array());
    if (svg.value("how", "") != "convert" ||
        std::find(conditions.begin(), conditions.end(), Json("figure_snapshot")) == conditions.end())
      return;
    out[id] = nullptr;
    asked.emplace_back(id, reference);
  };
  if (request.original) {
    consider(request.original->figure_id, request.original->overrides, request.original->figure_snapshot);
  } else if (request.canvas) {
    for (const auto& obj : request.canvas->objects) {
      if (obj.value("type", Json()) != "panel" || core::truthy(obj.value("hidden", Json()))) continue;
      consider(core::json_str(obj, "id"), obj.value("overrides", Json()), obj.value("figure_snapshot", Json()));
    }
  }
  if (asked.empty()) return out;
  auto project = http::ctx_or_none();
  if (!project) return Json::object();
  rendercore::sources::StaticSourceResolver resolver(project->path);
  for (const auto& [id, reference] : asked) {
    try {
      out[id] = svgexecution::svg_snapshot_state(id, resolver.resolve(Json{{"type", "panel"}, {"id", id}}), reference);
    } catch (const std::exception&) {
      out.erase(id);
    }
  }
  return out;
}

void api_export_validate(Request& req, Response& res) {
  Json body = read_body(req);
  auto ctx = http::request_ctx();
  exportreq::ExportRequest request;
  try {
    request = exportreq::normalize(body, exportreq::FORMATS);
  } catch (const exportreq::ExportRequestError& e) {
    res.set_json(Json{{"ok", false}, {"error", Json{{"code", e.code()}, {"params", e.params()}, {"message", e.what()}}}});
    return;
  }
  auto sources = exportcallbacks::artifact_sources(request);
  fs::path dir = export_dir_for(ctx);
  exportjob::ExportJob probe("probe", request, dir);
  Json v = exportjob::validate(probe);
  Json out{{"ok", true},
           {"conflicts", v.value("conflicts", Json::array())},
           {"writable", v.value("writable", Json(false))},
           {"ppi_applies", v.value("ppi_applies", Json(false))},
           {"names", v.value("names", Json::object())}};
  try {
    auto panels = exportroute::request_panels(request, figureserial::has_runnable_script);
    out["route"] = exportroute::build_route(request.scope, request.formats, panels);
    if (std::find(request.formats.begin(), request.formats.end(), "svg") != request.formats.end()) {
      Json snapshots = svg_snapshots(request, out["route"]);
      if (!snapshots.empty()) out["svg_snapshots"] = snapshots;
    }
  } catch (const std::exception& e) {
    log::warning("export", "the export route could not be computed: %s", e.what());
  }
  Json contexts = Json::object();
  for (const auto& [id, c] : sources)
    if (c) contexts[id] = c->payload;
  if (!contexts.empty()) out["artifact_sources"] = contexts;
  res.set_json(out);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void api_exports(Request& req, Response& res) {
  std::string name = req.args.count("name") ? req.args.at("name") : "";
  auto ctx = http::request_ctx();
  fs::path dir = export_dir_for(ctx);
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec || name.empty() || name.find('\0') != std::string::npos) throw http::HttpAbort{404};
  fs::path target = fs::weakly_canonical(root / fs::path(name), ec);
  if (ec) throw http::HttpAbort{404};
  auto rel = target.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") throw http::HttpAbort{404};
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw http::HttpAbort{404};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw http::HttpAbort{404};
  }
  Disposition d = disposition_of(target.filename().string());
  res.status = 200;
  res.content_type = d.content_type;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (std::string(d.content_type) == "image/svg+xml") http::mark_untrusted_svg(res);
  if (!d.inline_kind)
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + percent_encode(target.filename().string()));
  auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.stream = [shared_fd](const http::ChunkSink& sink) {
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(*shared_fd, buf.data(), buf.size());
      if (n <= 0) return;
      if (!sink(std::string(buf.data(), static_cast<size_t>(n)))) return;
    }
  };
}

}  // namespace

Disposition disposition_of(const std::string& name) {
  std::string ext = lower(fs::path(name).extension().string());
  if (ext == ".pdf") return {"application/pdf", true};
  if (ext == ".png") return {"image/png", true};
  if (ext == ".svg") return {"image/svg+xml", true};
  if (ext == ".eps") return {"application/postscript", true};
  if (ext == ".tif" || ext == ".tiff") return {"image/tiff", true};
  if (ext == ".json") return {"application/json", true};
  if (ext == ".py") return {"text/x-python; charset=utf-8", true};
  if (ext == ".zip") return {"application/zip", true};
  return {"application/octet-stream", false};
}

void register_export_routes(http::App& app) {
  app.post("/api/export", api_export);
  app.post("/api/export/start", api_export_start);
  app.get("/api/export/state", api_export_state);
  app.post("/api/export/cancel", api_export_cancel);
  app.post("/api/export/validate", api_export_validate);
  app.get("/exports/<path:name>", api_exports);
}

}  // namespace quorvel::exportroutes
