#include "quorvel/export/artifactinspect.h"


#include <map>

#include "core/atomicio.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/export/inspector.h"
#include "quorvel/export/svgmeasure.h"
#include "quorvel/capture/figcapture.h"
#include "quorvel/rendercore/identity.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/workers/runs/databinding.h"
#include "quorvel/workers/records/receipt.h"
#include "quorvel/workers/session/worker_session.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/base/logsafe.h"

namespace quorvel::artifactinspect {

namespace fs = std::filesystem;
namespace svg = rendercore::svgasset;
using core::Json;
using exportjob::Produced;

Services& services() {
  static Services s;
  return s;
}

Json inspection_profile(const exportreq::InspectionPolicy& policy) {
  if (policy.mode != "strict") return nullptr;
  try {
    if (!services().resolve_spec) throw std::runtime_error("出版规范库不可用");
    Json spec = services().resolve_spec(policy.profile_id);
    if (!spec.is_object()) throw std::runtime_error("出版规范不是对象");
    if (!spec.contains("profile_id") || spec["profile_id"].is_null())
      spec["profile_id"] = policy.profile_id ? Json(*policy.profile_id) : Json(nullptr);
    return spec;
  } catch (const std::exception& e) {
    throw exportreq::ExportRequestError("bad_inspection", std::string("严格检查指向的出版规范不可用：") + e.what(),
                                        Json{{"value", policy.profile_id.value_or("")}});
  }
}

Json plan_half(const exportjob::ExportJob& job, const Produced& item, const std::string& backend) {
  if (item.manifest.is_object() && item.manifest.contains("plan") && item.manifest["plan"].is_object() &&
      !item.manifest["plan"].empty())
    return item.manifest["plan"];
  Json plan{{"backend", backend}, {"plan_identity", nullptr}, {"vector", item.vector}};
  if (item.manifest.is_object() && item.manifest.contains("provenance") && item.manifest["provenance"].is_object())
    for (auto it = item.manifest["provenance"].begin(); it != item.manifest["provenance"].end(); ++it)
      plan[it.key()] = it.value();
  if (item.width_mm && item.height_mm && *item.width_mm != 0 && *item.height_mm != 0)
    plan["page_pt"] = Json::array({*item.width_mm * 72.0 / 25.4, *item.height_mm * 72.0 / 25.4});
  if (item.width_px && item.height_px && *item.width_px != 0 && *item.height_px != 0)
    plan["px"] = Json::array({*item.width_px, *item.height_px});
  if (item.format == "png" || item.format == "tiff")
    plan["ppi"] = job.request.ppi ? Json(static_cast<double>(*job.request.ppi)) : Json(nullptr);
  return plan;
}

Json execution_provenance(const exportjob::ExportJob& job, const pool::WorkerSession& worker,
                          const std::string& script, const Json& source_id, const Json& patch_hash,
                          const fs::path& tmp_path, const std::string& kind) {
  std::optional<Json> binding;
  std::string root = worker.figures_dir, mode = workdir::MODE_SANDBOX;
  if (worker.spec) {
    root = worker.spec->fields().project_root;
    mode = worker.spec->fields().cwd_mode;
  }
  try {
    const std::string rel = figcapture::normalize_relative_script(Json(script));
    binding = databinding::binding_for(fs::path(root) / rel, root, mode);
  } catch (const std::invalid_argument&) {
  } catch (const fs::filesystem_error&) {
  }
  receipt::ExecutionReceipt r =
      receipt::current(worker, receipt::control_plane_of(worker), workdir::grant_for(worker.figures_dir), binding);
  figcapture::SourceArtifact art = receipt::source_artifact_for(r, tmp_path, source_id, patch_hash);
  const std::string identity = r.public_identity();
  Json source = Json{{"source_id", source_id},   {"origin", "execution"},      {"kind", "figure"},
                     {"bytes_sha256", art.bytes_sha256}, {"receipt_identity", identity}, {"patch_hash", patch_hash}};
  const std::string plan_identity =
      exportreq::render_plan_ref(job.request, Json::array({art.to_payload()}))["plan_identity"];
  Json facts = r.public_facts();
  const Json packages = facts.value("packages", Json::object());
  const std::string mpl = packages.is_object() && packages.contains("matplotlib") && packages["matplotlib"].is_string()
                              ? packages["matplotlib"].get<std::string>()
                              : "";
  rendercore::identity::RenderParams params;
  params.semantic = plan_identity;
  params.backend = "worker";
  params.backend_version = mpl;
  params.renderer = "matplotlib";
  params.renderer_version = mpl;
  if ((kind == "png" || kind == "tiff") && job.request.ppi) params.ppi = static_cast<double>(*job.request.ppi);
  Json node = Json{{"id", source_id},      {"node", source_id},          {"instance", 1},
                   {"kind", "figure"},     {"source_id", source_id},     {"origin", "execution"},
                   {"receipt_identity", identity}, {"internal", nullptr}};
  Json patch = Json::object();
  patch["plan_identity"] = plan_identity;
  patch["render_identity"] = rendercore::identity::render_identity(params);
  patch["sources"] = Json::array({source});
  patch["execution_receipts"] = Json::array({identity});
  patch["receipts"] = Json::array({facts});
  patch["nodes"] = Json::array({node});
  patch["nodes_truncated"] = false;
  return patch;
}

namespace {

struct Verdict {
  Json manifest;
  std::vector<std::string> blocking;
};

Verdict inspect_one(exportjob::ExportJob& job, const Produced& item, const std::string& backend,
                    const observation::Probe& probe, const Json& profile) {
  Json plan = plan_half(job, item, backend);
  const std::string& mode = job.request.inspection.mode;
  Verdict v;
  try {
    inspector::Options o;
    o.policy = mode;
    o.profile = profile;
    o.probe = probe;
    o.run_id = job.id;
    // The plan is moved in once the file is read (an inspection that fails
    // before that still has it for the uninspected manifest).
    v.manifest = inspector::inspect(*item.tmp_path, item.format, std::move(plan), o);
  } catch (const std::exception& e) {
    std::string text = e.what();
    log::warning("export", "产物检查器异常（%s）：%s", logsafe::known(item.format, exportreq::ENGINE_FORMATS), text);
    v.manifest = inspector::uninspected(*item.tmp_path, item.format, plan, mode, core::utf8_prefix(text, 200), job.id);
  }
  const Json& policy = v.manifest["policy"];
  if (policy["verdict"] == "rejected") {
    for (const auto& c : policy["failed"]) v.blocking.push_back(c.get<std::string>());
    if (mode == "strict" || core::to_lower_ascii(item.format) == "svg")
      for (const auto& c : policy["unknown"]) v.blocking.push_back(c.get<std::string>());
  }
  return v;
}

Produced rejected(const Produced& item, const std::vector<std::string>& blocking, const std::string& mode,
                  const Json& summary) {
  Produced r;
  r.format = item.format;
  r.error_code = "artifact_rejected";
  r.error_params = Json{{"failed", core::join(blocking, ", ")}, {"policy", mode}};
  r.manifest = summary;
  return r;
}

}  // namespace

std::vector<Produced> inspect_produced(exportjob::ExportJob& job, std::vector<Produced> items,
                                       const std::string& backend, const observation::Probe& probe) {
  Json profile = inspection_profile(job.request.inspection);
  const std::string& mode = job.request.inspection.mode;
  std::vector<Produced> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (item.error_code || !item.tmp_path || item.format == "script") {
      out.push_back(std::move(item));
      continue;
    }
    if (item.inspected) {
      // Inspected ahead, with the same inputs, while other files were
      // written; the item it replaces is let go on a kept thread.
      out.push_back(std::move(*item.inspected));
      core::release_on_kept_thread(std::move(item));
      continue;
    }
    if (!item.parts.empty()) {
      // Every distinct part once, in page order; the first refused page
      // in that order supplies the blocking list.
      std::map<std::string, std::vector<std::string>> seen;
      std::vector<std::string> blocking;
      for (size_t n = 0; n < item.parts.size(); ++n) {
        const Produced& part = item.parts[n];
        if (!part.tmp_path) continue;
        std::string key = part.tmp_path->string();
        auto it = seen.find(key);
        if (it == seen.end()) it = seen.emplace(key, inspect_one(job, part, backend, probe, profile).blocking).first;
        if (blocking.empty())
          for (const auto& c : it->second) blocking.push_back("page " + std::to_string(n + 1) + ": " + c);
      }
      if (!blocking.empty()) {
        out.push_back(rejected(item, blocking, mode, nullptr));
        continue;
      }
    }
    Verdict v = inspect_one(job, item, backend, probe, profile);
    Json summary = inspector::summary(std::move(v.manifest));
    if (!v.blocking.empty()) {
      out.push_back(rejected(item, v.blocking, mode, summary));
      continue;
    }
    item.manifest = summary;
    out.push_back(std::move(item));
  }
  return out;
}

bool svg_vector(const fs::path& path) {
  const svg::SVGBudget budget;
  auto doc = svg::parse_svg_file(path, budget);
  bool image = false, vector = false;
  svgmeasure::walk_painted(*doc, [&](size_t, const std::string& tag) {
    if (tag == "line" || tag == "path" || tag == "rect" || tag == "text" || tag == "circle" || tag == "ellipse" ||
        tag == "polygon" || tag == "polyline") {
      vector = true;
      return false;
    }
    if (tag == "image") image = true;
    return true;
  });
  if (vector) return true;
  return !image;
}

void normalize_worker_svg(const fs::path& path, const std::optional<Expected>& expected) {
  const svg::SVGBudget budget;
  std::string data = svg::read_bounded(path, budget.max_bytes);
  if (static_cast<int64_t>(data.size()) > budget.max_bytes) throw svg::SVGError("svg_resource_limit");
  if (expected && (core::sha256_hex(data) != expected->sha256 ||
                   static_cast<int64_t>(data.size()) != expected->size_bytes))
    throw quorvel::Error("export_render_failed", "SVG companion changed", 422,
                         core::Json{{"reason", "source_changed"}});
  std::string normalised = svg::strip_matplotlib_doctype(data);
  svg::parse_svg(normalised, budget);
  if (normalised != data) atomicio::write_bytes(path, normalised);
}

}  // namespace quorvel::artifactinspect
