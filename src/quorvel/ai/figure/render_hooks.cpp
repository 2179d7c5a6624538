#include "quorvel/ai/figure/render_hooks.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "quorvel/ai/tasks/convertrunner.h"
#include "quorvel/capture/previews.h"
#include "quorvel/project/open/project_watch.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/project/runs/runconfig.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/renderauth.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvel::ai_render_hooks {

namespace fs = std::filesystem;

Json after_ai_change(const http::ProjectPtr& ctx, const std::string& script) {
  if (!ctx || http::ProjectTable::instance().get(ctx->id) != ctx)
    throw Error("project_closed", "项目已关闭，AI 修改后的刷新跳过", 409);
  const auto unsettled = project_watch::absorb(ctx->path, {script});
  const bool first =
      !unsettled || std::find(unsettled->begin(), unsettled->end(), script) != unsettled->end();
  if (first) {
    pool::InvalidateOptions o;
    o.figures_dir = ctx->path.string();
    pool::invalidate(script, o);
  }
  http::RefreshArgs args;
  args.reason = "ai";
  args.changed_paths = std::vector<std::string>{script};
  Json result = http::refresh_project(ctx, args);
  std::error_code ec;
  const bool publish = first && fs::exists(ctx->path / script, ec);
  if (publish) http::script_change_handler(ctx, "ai")({script});
  if (!result.is_object()) result = Json::object();
  result["panel_event"] = publish;
  return result;
}

namespace {

std::vector<std::string> stems_of(const http::ProjectPtr& ctx, const std::string& script) {
  auto reg = ctx->registry;
  return reg ? reg->stems_of(script) : std::vector<std::string>{};
}

std::optional<execsetup::RunSelection> selection_of(const fs::path& root, const std::string& script) {
  const auto s = runconfig::default_selection(root, script);
  if (!s) return std::nullopt;
  return execsetup::RunSelection(s->config_id, s->argv, s->sensitive);
}

// How long a baseline waits for a build or render of the session that is
// under way (the page redrawing the figure) before it counts as missing.
constexpr auto BASELINE_WAIT = std::chrono::seconds(120);

// The manifest a stem's usable generation holds when the session's current
// build or a render after it published it; nothing for a stem left from
// before that build (an earlier session's figure) or unreadable.
std::optional<Json> published_since_build(const pool::SessionPtr& w, const std::string& stem) {
  const auto g = previews::usable_preview_generation(w->out_dir, stem);
  if (!g || g->seq <= w->build_publish_floor) return std::nullopt;
  const auto text = atomicio::try_read_file(g->manifest);
  if (!text) return std::nullopt;
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// The manifests the worker published for the script's stems since its
// build; a stem without one is left out.
Json published(const pool::SessionPtr& w, const std::vector<std::string>& stems) {
  Json out = Json::object();
  for (const auto& stem : stems)
    if (auto m = published_since_build(w, stem)) out[stem] = std::move(*m);
  return out;
}

// The figures of the session's current build: the published manifest of
// each stem, or, for a stem the build did not publish (it could not draw
// it), a replay without overrides, which leaves out a stem it cannot draw.
// The caller holds the session's figure lock, so no render that a build
// left a stem to is still to come.
Json current_manifests(const pool::SessionPtr& w, const std::vector<std::string>& stems) {
  Json out = Json::object();
  for (const auto& stem : stems) {
    if (auto m = published_since_build(w, stem)) {
      out[stem] = std::move(*m);
      continue;
    }
    try {
      const Json reply = w->override(stem, Json::array());
      if (reply.contains("manifest") && reply["manifest"].is_object()) out[stem] = reply["manifest"];
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Runs `read` on the live worker of the script when it is built from the
// source now on disk, holding its figure lock, so that a build or render
// under way (the page redrawing) has ended first; none otherwise. Starts,
// reuses and evicts nothing.
Json with_built_from_disk(const http::ProjectPtr& ctx, const std::string& script,
                          const std::function<Json(const pool::SessionPtr&)>& read) {
  std::optional<execsetup::RunSelection> run;
  try {
    run = selection_of(ctx->path, script);
  } catch (const std::exception&) {
    return nullptr;
  }
  auto w = pool::peek(script, ctx->path.string(), run);
  if (!w) return nullptr;
  std::unique_lock<std::recursive_timed_mutex> figure(w->figure_mu, std::defer_lock);
  if (!figure.try_lock_for(BASELINE_WAIT) || !w->built || w->retired) return nullptr;
  const auto bytes = atomicio::try_read_file(ctx->path / script);
  if (!bytes || w->last_build_source_sha256 != core::sha256_hex(*bytes)) return nullptr;
  return read(w);
}

}  // namespace

ai_figure_edit::Hooks task_hooks(const http::ProjectPtr& ctx, const std::string& script, const std::string& entry) {
  ai_figure_edit::Hooks h;
  // The validation run of a candidate: the same runner the conversion
  // uses, answering the manifests and the digest of the source it ran.
  convertrunner::Options ro;
  ro.with_manifests = true;
  ro.entry = entry;
  h.runner = convertrunner::make_runner(ctx, script, ro);
  h.dependency_plan = convertrunner::ensure_hook();
  const std::string root = ctx->path.string();
  h.retire = [root, script] {
    pool::InvalidateOptions o;
    o.figures_dir = root;
    o.force = true;
    pool::invalidate(script, o);
  };
  h.before = [ctx, script]() -> Json {
    return with_built_from_disk(ctx, script, [&](const pool::SessionPtr& w) -> Json {
      Json out = Json::object();
      bool any = false;
      for (const auto& stem : stems_of(ctx, script)) {
        Json m = nullptr;
        try {
          const Json reply = w->override(stem, Json::array());
          if (reply.contains("manifest") && reply["manifest"].is_object()) m = reply["manifest"];
        } catch (const std::exception&) {
        }
        any = any || !m.is_null();
        out[stem] = m;
      }
      return any ? out : Json(nullptr);
    });
  };
  h.check_before = [ctx, script]() -> Json {
    return with_built_from_disk(ctx, script, [&](const pool::SessionPtr& w) -> Json {
      Json out = published(w, stems_of(ctx, script));
      return out.empty() ? Json(nullptr) : out;
    });
  };
  auto last_config = std::make_shared<std::pair<std::mutex, Json>>();
  last_config->second = nullptr;
  h.after = [ctx, script, entry, last_config](const std::string& expected) -> Json {
    const auto run = selection_of(ctx->path, script);
    {
      std::lock_guard<std::mutex> g(last_config->first);
      last_config->second = run ? Json(run->config_id()) : Json(nullptr);
    }
    const auto stems = stems_of(ctx, script);
    renderauth::ResolveArgs a;
    a.project_root = ctx->path.string();
    a.script = script;
    a.entry = entry;
    a.stem = stems.empty() ? "" : stems.front();
    a.run = run;
    auto w = renderauth::resolve(a);
    if (!w) throw std::runtime_error("no session for the committed script");
    // A redraw of the page that is building this session ends first: its
    // build leaves the redrawn stem to the redraw's own render.
    std::lock_guard<std::recursive_timed_mutex> figure(w->figure_mu);
    if (!w->built) w->ensure_built();
    const std::string built = w->last_build_source_sha256.value_or("");
    if (built != expected)
      throw ai_figure_edit::StaleSession("the session executed " + (built.empty() ? std::string("nothing") : built) +
                                         ", not " + expected);
    return current_manifests(w, stems);
  };
  h.run_config = [last_config]() -> Json {
    std::lock_guard<std::mutex> g(last_config->first);
    return last_config->second;
  };
  return h;
}

}  // namespace quorvel::ai_render_hooks
